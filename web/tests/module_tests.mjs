// The module (xdimage.js) against the command-line tools on the same images.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// The CLI's JSON lines of `xdunpack ARGS NAME`, run beside the image.
function cliJson(h, args, image) {
  const r = h.toolStatus('xdunpack', [...args, path.basename(image)], path.dirname(image));
  return r.out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

function firstPart(files) {
  return files.find((f) => /\.1\.[^.]+$/.test(f)) || files[0];
}

// --list --json's damaged objects are the module's problems (with a message).
function asModuleEntries(list) {
  return list.map((e) => (e.type === 'damaged' ? { ...e, type: 'problem' } : e));
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// Every file below dir as {path: sha256}, and every directory as {path/: 'dir'};
// only the names in `names` when given.
function treeOnDisk(dir, prefix = '', out = {}, names = null) {
  for (const name of fs.readdirSync(dir).sort()) {
    if (names && !names.includes(name)) continue;
    const p = path.join(dir, name), rel = prefix ? `${prefix}/${name}` : name;
    if (fs.statSync(p).isDirectory()) {
      out[`${rel}/`] = 'dir';
      treeOnDisk(p, rel, out);
    } else {
      out[rel] = sha256(fs.readFileSync(p));
    }
  }
  return out;
}

// The same of an origin-private folder, in the page (crypto.subtle).
async function treeInOpfs(m, files, name) {
  const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
  const out = {};
  async function walk(dir, prefix) {
    const kids = [];
    for await (const [n, handle] of dir.entries()) kids.push([n, handle]);
    kids.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    for (const [n, handle] of kids) {
      const rel = prefix ? `${prefix}/${n}` : n;
      if (handle.kind === 'directory') {
        out[`${rel}/`] = 'dir';
        await walk(handle, rel);
      } else {
        const file = await handle.getFile();
        out[rel] = hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
      }
    }
  }
  const root = await navigator.storage.getDirectory();
  await walk(await root.getDirectoryHandle(name), '');
  return out;
}

async function freshOpfsDir(m, files, name) {
  const root = await navigator.storage.getDirectory();
  await root.removeEntry(name, { recursive: true }).catch(() => {});
  await root.getDirectoryHandle(name, { create: true });
}

function extractWithCli(h, image, name) {
  const out = path.join(h.o.work, name);
  fs.rmSync(out, { recursive: true, force: true });
  h.toolStatus('xdunpack', ['-q', '--sync=none', path.basename(image), out], path.dirname(image));
  return treeOnDisk(out);
}

export const moduleTests = [
  {
    // Reads at any offset of the image's files: every container, its files
    // lying past the 2 GiB and 4 GiB marks of the files that hold them.
    name: 'images-past-2-and-4-gib',
    async fn(h) {
      const past = h.fixtures.past;
      const disk = treeOnDisk(past.tree, '', {}, past.small);
      for (const [kind, files] of Object.entries(past.images)) {
        const first = firstPart(files);
        const positions = Object.fromEntries(cliJson(h, ['--list', '--json'], first).map((e) => [e.path, e]));
        if (kind === 'plain') assert.ok(positions['f.txt'].sector * 2048 > 2 ** 32, 'f.txt lies past 4 GiB');
        await h.run(null, freshOpfsDir, `past-${kind}`);
        const got = await h.run(files, async (m, files, [small, dir]) => {
          const img = await m.openImage(files);
          const r = { info: await img.info(), entries: await img.entries(), bytes: {} };
          const hex = async (blob) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()))]
            .map((x) => x.toString(16).padStart(2, '0')).join('');
          for (const p of small) r.bytes[p] = await hex(await img.readFile(p));
          r.check = await img.check();
          r.digest = await img.digest();
          const root = await navigator.storage.getDirectory();
          r.extracted = await img.extractTo(await root.getDirectoryHandle(dir), { only: small });
          await img.close();
          return r;
        }, [past.small, `past-${kind}`]);
        assert.deepEqual(got.info, cliJson(h, ['--info', '--json'], first)[0], `${kind}: info`);
        assert.deepEqual(got.entries, asModuleEntries(cliJson(h, ['--list', '--json'], first)), `${kind}: entries`);
        for (const p of past.small) assert.equal(got.bytes[p], disk[p], `${kind}: readFile(${p})`);
        assert.deepEqual(got.check, cliJson(h, ['--check', '--json'], first), `${kind}: check`);
        const cliDigest = h.toolStatus('xdunpack', ['--digest', path.basename(first)], path.dirname(first));
        assert.equal(got.digest, cliDigest.out.split('  ')[0], `${kind}: digest`);
        assert.equal(got.extracted.failures.length, 0, `${kind}: extractTo failures`);
        const opfs = await h.run(null, treeInOpfs, `past-${kind}`);
        for (const p of past.small) assert.equal(opfs[p], disk[p], `${kind}: extractTo ${p}`);
      }
    },
  },
  {
    name: 'info-and-entries',
    async fn(h) {
      for (const [kind, files] of Object.entries(h.fixtures.images)) {
        const got = await h.run(files, async (m, files) => {
          const img = await m.openImage(files);
          const r = { info: await img.info(), entries: await img.entries() };
          await img.close();
          return r;
        });
        const first = firstPart(files);
        assert.deepEqual(got.info, cliJson(h, ['--info', '--json'], first)[0], `${kind}: info`);
        const want = asModuleEntries(cliJson(h, ['--list', '--json'], first));
        const strip = (l) => l.map(({ message, ...rest }) => rest);
        assert.deepEqual(strip(got.entries), want, `${kind}: entries`);
      }
    },
  },
  {
    name: 'check-digest-readfile',
    async fn(h) {
      for (const kind of ['sample', 'split', 'cso']) {
        const files = h.fixtures.images[kind];
        const got = await h.run(files, async (m, files) => {
          const img = await m.openImage(files);
          const list = (await img.entries()).filter((e) => e.type === 'file');
          const blob = await img.readFile(list[0].path);
          const bytes = [...new Uint8Array(await blob.arrayBuffer())];
          const r = { check: await img.check(), digest: await img.digest(), path: list[0].path, bytes };
          let missing = '';
          await img.readFile('no/such/file').catch((e) => { missing = e.message; });
          r.missing = missing;
          await img.close();
          return r;
        });
        const first = firstPart(files);
        assert.deepEqual(got.check, cliJson(h, ['--check', '--json'], first), `${kind}: check`);
        const cliDigest = h.toolStatus('xdunpack', ['--digest', path.basename(first)], path.dirname(first));
        assert.equal(got.digest, cliDigest.out.split('  ')[0], `${kind}: digest`);
        const disk = extractWithCli(h, first, `cli-${kind}`);
        assert.equal(sha256(Buffer.from(got.bytes)), disk[got.path], `${kind}: readFile(${got.path})`);
        assert.equal(got.missing, 'Not found in the image: no/such/file');
      }
    },
  },
  {
    name: 'extract-to-opfs',
    async fn(h) {
      for (const kind of Object.keys(h.fixtures.images)) {
        const files = h.fixtures.images[kind];
        await h.run(null, freshOpfsDir, 'x');
        const r = await h.run(files, async (m, files) => {
          const root = await navigator.storage.getDirectory();
          const img = await m.openImage(files);
          let ticks = 0;
          const r = await img.extractTo(await root.getDirectoryHandle('x'), { onProgress: () => ++ticks });
          await img.close();
          return { ...r, ticks };
        });
        assert.deepEqual(r.failures, [], `${kind}: failures`);
        assert.ok(r.ticks >= 1, `${kind}: progress`);
        const got = await h.run(null, treeInOpfs, 'x');
        assert.deepEqual(got, extractWithCli(h, firstPart(files), `cli-${kind}`), `${kind}: tree`);
      }
      // --only's choice: one folder.
      await h.run(null, freshOpfsDir, 'x');
      const r = await h.run(h.fixtures.images.plain, async (m, files) => {
        const root = await navigator.storage.getDirectory();
        const img = await m.openImage(files);
        return img.extractTo(await root.getDirectoryHandle('x'), { only: ['MEDIA/sounds', 'nothing'] });
      });
      assert.equal(r.files, 2);
      assert.deepEqual(r.failures, [{ path: 'nothing', message: 'Not found in the image: nothing' }]);
      const got = await h.run(null, treeInOpfs, 'x');
      assert.deepEqual(Object.keys(got), ['media/', 'media/sounds/', 'media/sounds/B.wav', 'media/sounds/a.wav']);
    },
  },
  {
    name: 'pack-image',
    async fn(h) {
      const tree = h.fixtures.tree;
      const rel = Object.keys(h.fixtures.treeFiles);
      const created = 1234567890;
      const xdpack = (src, out, format) => {
        execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', `--format=${format}`, src, out],
                     { env: { ...process.env, SOURCE_DATE_EPOCH: String(created) } });
        return sha256(fs.readFileSync(out));
      };
      // A folder (empty directory included) copied into the origin-private
      // file system, packed from its handle.
      await h.run(rel.map((p) => path.join(tree, p)), async (m, files, { rel, created }) => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry('src', { recursive: true }).catch(() => {});
        const src = await root.getDirectoryHandle('src', { create: true });
        for (let i = 0; i < rel.length; ++i) {
          let dir = src;
          const names = rel[i].split('/');
          for (const n of names.slice(0, -1)) dir = await dir.getDirectoryHandle(n, { create: true });
          const w = await (await dir.getFileHandle(names.at(-1), { create: true })).createWritable();
          await w.write(files[i]);
          await w.close();
        }
        await src.getDirectoryHandle('empty', { create: true });
      }, { rel, created });
      for (const format of ['iso', 'cci']) {
        const got = await h.run(null, async (m, files, { format, created }) => {
          const root = await navigator.storage.getDirectory();
          const out = await root.getFileHandle(`packed.${format}`, { create: true });
          const r = await m.packImage(await root.getDirectoryHandle('src'), out, { format, created: new Date(created * 1000) });
          const data = await (await out.getFile()).arrayBuffer();
          const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))]
            .map((x) => x.toString(16).padStart(2, '0')).join('');
          return { r, hex };
        }, { format, created });
        assert.equal(got.hex, xdpack(tree, path.join(h.o.work, `xdpack.${format}`), format), `${format}: bytes`);
      }
      // Files with their paths (no empty directory then).
      const noEmpty = path.join(h.o.work, 'tree-files');
      fs.rmSync(noEmpty, { recursive: true, force: true });
      fs.cpSync(tree, noEmpty, { recursive: true });
      fs.rmdirSync(path.join(noEmpty, 'empty'));
      const got = await h.run(rel.map((p) => path.join(tree, p)), async (m, files, { rel, created }) => {
        const list = [...files].map((f, i) => Object.assign(f, { path: rel[i] }));
        const root = await navigator.storage.getDirectory();
        const out = await root.getFileHandle('files.iso', { create: true });
        await m.packImage(list, out, { format: 'iso', created: new Date(created * 1000) });
        const data = await (await out.getFile()).arrayBuffer();
        return [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))]
          .map((x) => x.toString(16).padStart(2, '0')).join('');
      }, { rel, created });
      assert.equal(got, xdpack(noEmpty, path.join(h.o.work, 'xdpack-files.iso'), 'iso'), 'files: bytes');
    },
  },
  {
    name: 'damaged-sector-fails-that-file-only',
    async fn(h) {
      const image = h.fixtures.damagedCci;
      await h.run(null, freshOpfsDir, 'dmg');
      const r = await h.run([image], async (m, files) => {
        const root = await navigator.storage.getDirectory();
        const img = await m.openImage(files);
        const r = await img.extractTo(await root.getDirectoryHandle('dmg'));
        await img.close();
        return r;
      });
      const out = path.join(h.o.work, 'cli-damaged');
      fs.rmSync(out, { recursive: true, force: true });
      const cli = h.toolStatus('xdunpack', ['-q', '--sync=none', path.basename(image), out], path.dirname(image));
      assert.equal(cli.status, 1);
      const cliErrors = cli.out.split('\n').filter((l) => l.startsWith('ERROR')).map((l) => l.replace(`${out}/`, ''));
      assert.deepEqual(r.failures.map((f) => f.message), cliErrors);
      assert.equal(r.failures[0].path, 'data/Zeta.bin');
      assert.deepEqual(await h.run(null, treeInOpfs, 'dmg'), treeOnDisk(out));
    },
  },
  {
    // The worker reads plain data itself; where the image ends inside a
    // file, that file keeps the bytes there are, and it and the files after
    // the end are the failures.
    name: 'image-cut-inside-a-file',
    async fn(h) {
      const plain = h.fixtures.images.plain[0];
      const list = cliJson(h, ['--list', '--json'], plain).filter((e) => e.type === 'file');
      const big = list.reduce((a, b) => (b.size > a.size ? b : a));
      const image = path.join(h.o.work, 'cut', 'game.iso');
      fs.mkdirSync(path.dirname(image), { recursive: true });
      fs.copyFileSync(plain, image);
      const end = big.sector * 2048 + Math.floor(big.size / 2);
      fs.truncateSync(image, end);
      const cut = list.filter((e) => e.size > 0 && e.sector * 2048 + e.size > end).map((e) => e.path);
      await h.run(null, freshOpfsDir, 'cut');
      const r = await h.run([image], async (m, files) => {
        const root = await navigator.storage.getDirectory();
        const img = await m.openImage(files);
        const r = await img.extractTo(await root.getDirectoryHandle('cut'));
        await img.close();
        return r;
      });
      assert.deepEqual(r.failures.map((f) => f.path), cut);
      assert.ok(cut.includes(big.path));
      for (const f of r.failures) assert.match(f.message, /cut short by the end of the image/);
      assert.deepEqual(await h.run(null, treeInOpfs, 'cut'), extractWithCli(h, image, 'cli-cut'));
    },
  },
  {
    name: 'hostile-images-reject',
    async fn(h) {
      for (const image of Object.values(h.fixtures.hostile)) {
        const message = await h.run([image], async (m, files) => {
          try {
            await m.openImage(files);
            return 'opened';
          } catch (e) {
            return e.message;
          }
        });
        const cli = h.toolStatus('xdunpack', ['--list', path.basename(image)], path.dirname(image));
        assert.notEqual(cli.status, 0);
        assert.equal(message, cli.out.trim().split('\n')[0], path.basename(image));
      }
      // And the next image opens.
      const info = await h.run(h.fixtures.images.sample, async (m, files) => (await m.openImage(files)).info());
      assert.equal(info.image, 'sample.xiso');
    },
  },
  {
    name: 'sparse-4gib-memory',
    async fn(h) {
      const got = await h.run([h.fixtures.sparse], async (m, files) => {
        const img = await m.openImage(files);
        const entries = await img.entries();
        const info = await img.info();
        window.xdSparse = img;
        return { entries, info };
      });
      assert.equal(got.info.files, 1);
      assert.deepEqual(got.entries.map((e) => e.size), [4294967295]);
      const workers = h.page.workers();
      let peak = 0;
      for (const w of workers) {
        const use = await w.evaluate(() => globalThis.xdMemoryUse && globalThis.xdMemoryUse());
        if (use) peak = Math.max(peak, use.wasm + (use.js || 0));
      }
      console.log(`     worker memory after listing the 4 GiB image: ${(peak / 1048576).toFixed(1)} MiB`);
      assert.ok(peak > 0 && peak < 128 * 1048576, `worker memory ${peak}`);
    },
  },
  {
    name: 'cancelled-extraction-leaves-no-partial-file',
    async fn(h) {
      await h.run(null, freshOpfsDir, 'cancel');
      const r = await h.run(null, async () => {
        const root = await navigator.storage.getDirectory();
        const dir = await root.getDirectoryHandle('cancel');
        const controller = new AbortController();
        let seen = 0;
        let error = null;
        try {
          await window.xdSparse.extractTo(dir, {
            signal: controller.signal,
            onProgress: (p) => { seen = p.bytes; if (p.bytes > 0) controller.abort(); },
          });
        } catch (e) {
          error = e.name;
        }
        const names = [];
        for await (const [n] of dir.entries()) names.push(n);
        await window.xdSparse.close();
        return { error, seen, names };
      });
      assert.equal(r.error, 'AbortError');
      assert.ok(r.seen > 0);
      assert.deepEqual(r.names, []);
    },
  },
];
