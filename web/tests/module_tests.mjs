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
export function treeOnDisk(dir, prefix = '', out = {}, names = null) {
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

// A staged File's bytes, in node (base64 on the way).
export async function stagedBytes(h, expr) {
  return Buffer.from(await h.run(null, async (m, files, expr) => {
    const blob = await (new Function(`return ${expr}`))();
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }, expr), 'base64');
}

// A ZIP's entries as {name: sha256, or 'dir' for a folder} (python's zipfile,
// which reads ZIP64), with room for a listing of tens of thousands of names.
export function zipTree(zipPath) {
  const script = [
    'import hashlib, json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(json.dumps({i.filename: "dir" if i.is_dir() else hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}))',
  ].join('\n');
  return JSON.parse(execFileSync('python3', ['-c', script, zipPath], { encoding: 'utf8', maxBuffer: 1 << 28 }));
}

// A page of the site served without cross-origin isolation.
async function pageWithoutIsolation(h) {
  const page = await h.newPage();
  await page.goto(`${h.server.url}?isolation=off`);
  return page;
}

// The harness, running in another page.
const inPage = (h, page) => Object.assign(Object.create(h), { page });

export const moduleTests = [
  {
    // The verdicts of the command line: opens (xdunpack --info's status),
    // a walk's problems, check's findings and the digest, on six files.
    name: 'verdicts',
    async fn(h) {
      const want = {
        good: { opens: true, problems: false, findings: false, digest: true },
        'signature-damaged': { opens: true, problems: false, findings: true, digest: true },
        'closing-signature-damaged': { opens: true, problems: false, findings: true, digest: true },
        garbage: { opens: false },
        'table-cut': { opens: true, problems: true, findings: true, digest: false },
        'full-disc': { opens: true, problems: false, findings: false, digest: true },
      };
      for (const [name, file] of Object.entries(h.fixtures.verdicts)) {
        const got = await h.run([file], async (m, files) => {
          let img;
          try {
            img = await m.openImage(files);
          } catch (e) {
            return { opens: false, message: e.message };
          }
          const r = { opens: true, entries: await img.entries(), check: await img.check() };
          r.digest = await img.digest().catch((e) => ({ failed: e.message }));
          await img.close();
          return r;
        });
        const w = want[name];
        const cliInfo = h.toolStatus('xdunpack', ['--info', path.basename(file)], path.dirname(file));
        assert.equal(got.opens, w.opens, `${name}: opens`);
        assert.equal(cliInfo.status === 0, w.opens, `${name}: xdunpack --info's status`);
        if (!w.opens) {
          assert.match(got.message, /holds no XDVDFS filesystem/, name);
          continue;
        }
        assert.equal(got.entries.some((e) => e.type === 'problem'), w.problems, `${name}: problems`);
        assert.equal(got.check.some((l) => l.type === 'finding'), w.findings, `${name}: findings`);
        assert.deepEqual(got.check, cliJson(h, ['--check', '--json'], file), `${name}: check`);
        const cliDigest = h.toolStatus('xdunpack', ['--digest', path.basename(file)], path.dirname(file));
        if (w.digest) {
          assert.equal(typeof got.digest, 'string', `${name}: digest ${JSON.stringify(got.digest)}`);
          assert.equal(got.digest, cliDigest.out.split('  ')[0], `${name}: digest`);
        } else {
          assert.ok(got.digest.failed, `${name}: digest fails`);
          assert.notEqual(cliDigest.status, 0, `${name}: xdunpack --digest fails`);
        }
      }
    },
  },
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
      // Into the chosen file: straight where the page is cross-origin
      // isolated, else staged and copied in once whole.
      const plain = await pageWithoutIsolation(h);
      try {
        for (const [way, page] of [['straight', h.page], ['staged', plain]]) {
          for (const format of ['iso', 'cci']) {
            const got = await inPage(h, page).run(null, async (m, files, { format, created }) => {
              const root = await navigator.storage.getDirectory();
              const out = await root.getFileHandle(`packed.${format}`, { create: true });
              let copied = false;
              const r = await m.packImage(await root.getDirectoryHandle('src'), out, {
                format, created: new Date(created * 1000), onProgress: (p) => { copied ||= p.phase === 'copy'; },
              });
              const data = await (await out.getFile()).arrayBuffer();
              const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))]
                .map((x) => x.toString(16).padStart(2, '0')).join('');
              return { r, hex, copied, isolated: self.crossOriginIsolated };
            }, { format, created });
            assert.equal(got.isolated, way === 'straight', `${way}: the page's isolation`);
            assert.equal(got.copied, way === 'staged', `${way} ${format}: a copy phase`);
            assert.equal(got.hex, xdpack(tree, path.join(h.o.work, `xdpack.${format}`), format), `${way} ${format}: bytes`);
          }
        }
      } finally {
        await plain.close();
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
    // A split set's later parts, alone or together, without the first: the
    // message names the first part, as the command line does for a part
    // alone.
    name: 'later-parts-name-the-first',
    async fn(h) {
      const split = h.fixtures.images.split;
      const later = split.filter((f) => !/\.1\.iso$/.test(f));
      const second = split.find((f) => /\.2\.iso$/.test(f));
      assert.ok(later.length >= 2, 'the split set has three parts or more');
      const cases = [
        [later, 'Error opening game.1.iso: game.1.iso is missing: it is the first part of the set'],
        [[second], 'game.2.iso holds no XDVDFS filesystem: it looks like part 2 of a split set, which opens by ' +
          'its first part, game.1.iso'],
      ];
      for (const [files, want] of cases) {
        const message = await h.run(files, async (m, files) => {
          try {
            await (await m.openImage(files)).close();
            return 'opened';
          } catch (e) {
            return e.message;
          }
        });
        assert.equal(message, want, files.map((f) => path.basename(f)).join(', '));
      }
      const cli = h.toolStatus('xdunpack', ['--list', path.basename(second)], path.dirname(second));
      assert.equal(cli.out.trim(), cases[1][1]);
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
      const use = await h.run(null, () => window.xdSparse.channel.call('memoryUse'));
      const peak = use.wasm + (use.js || 0);
      console.log(`     worker memory after listing the 4 GiB image: ${(peak / 1048576).toFixed(1)} MiB`);
      assert.ok(peak > 0 && peak < 128 * 1048576, `worker memory ${peak}`);
      await h.run(null, () => window.xdSparse.close());
    },
  },
  {
    // An extraction stopped by its signal or by closing the image mid-way
    // ends with an AbortError and leaves no file behind, cut or empty.
    name: 'stopped-extraction-leaves-no-file',
    async fn(h) {
      for (const how of ['signal', 'close']) {
        await h.run(null, freshOpfsDir, 'stop');
        const r = await h.run([h.fixtures.sparse], async (m, files, how) => {
          const root = await navigator.storage.getDirectory();
          const dir = await root.getDirectoryHandle('stop');
          const img = await m.openImage(files);
          const controller = new AbortController();
          let seen = 0, error = null, closed = null;
          try {
            await img.extractTo(dir, {
              signal: controller.signal,
              onProgress: (p) => {
                seen = p.bytes;
                if (p.bytes === 0) return;
                if (how === 'signal') controller.abort();
                else closed = closed || img.close();
              },
            });
          } catch (e) {
            error = e.name;
          }
          await closed;
          const names = [];
          for await (const [n] of dir.entries()) names.push(n);
          await img.close();
          return { error, seen, names };
        }, how);
        assert.equal(r.error, 'AbortError', how);
        assert.ok(r.seen > 0, how);
        assert.deepEqual(r.names, [], `${how}: files left`);
      }
      // A stopped archive leaves no staged file, and the site's files can
      // be written straight after.
      const z = await h.run([h.fixtures.sparse], async (m, files) => {
        const staged = async () => {
          const names = [];
          const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('xdimage-staged', { create: true });
          for await (const [n] of dir.entries()) names.push(n);
          return names.sort().join();
        };
        const before = await staged();
        const img = await m.openImage(files);
        const controller = new AbortController();
        const error = await img.zip({ signal: controller.signal, onProgress: (p) => { if (p.bytes > 0) controller.abort(); } })
          .then(() => null, (e) => e.name);
        await img.close();
        const after = await staged();
        const root = await navigator.storage.getDirectory();
        const w = await (await root.getFileHandle('after-stop.bin', { create: true })).createWritable();
        await w.write('written');
        await w.close();
        await root.removeEntry('after-stop.bin');
        return { error, same: before === after };
      });
      assert.deepEqual(z, { error: 'AbortError', same: true });
    },
  },
  {
    // The tree as a ZIP, staged and into a chosen file: the same entries and
    // bytes as xdunpack extracts, folders included.
    name: 'zip-of-the-tree',
    async fn(h) {
      for (const kind of ['plain', 'split', 'cso']) {
        const files = h.fixtures.images[kind];
        const r = await h.run(files, async (m, files) => {
          const img = await m.openImage(files);
          let ticks = 0;
          const staged = await img.zip({ name: 'tree.zip', onProgress: () => ++ticks });
          window.xdZip = staged.file;
          const root = await navigator.storage.getDirectory();
          const target = await root.getFileHandle('chosen.zip', { create: true });
          const chosen = await img.zip({ target });
          const a = new Uint8Array(await staged.file.arrayBuffer());
          const b = new Uint8Array(await (await target.getFile()).arrayBuffer());
          await img.close();
          return { ...staged, file: staged.file.name, ticks, chosen: { ...chosen, file: chosen.file },
                   same: a.length === b.length && a.every((x, i) => x === b[i]) };
        });
        assert.deepEqual(r.failures, [], `${kind}: failures`);
        assert.equal(r.file, 'tree.zip');
        assert.ok(r.ticks >= 1, `${kind}: progress`);
        assert.equal(r.chosen.file, null, `${kind}: a chosen file hands no File back`);
        assert.ok(r.same, `${kind}: the staged and the chosen archive differ`);
        const zip = path.join(h.o.work, `tree-${kind}.zip`);
        fs.writeFileSync(zip, await stagedBytes(h, 'window.xdZip'));
        assert.equal(fs.statSync(zip).size, r.size);
        assert.deepEqual(zipTree(zip), extractWithCli(h, firstPart(files), `cli-zip-${kind}`), `${kind}: entries`);
      }
      // A damaged file keeps its bytes before the damage and is reported.
      const r = await h.run([h.fixtures.damagedCci], async (m, files) => {
        const img = await m.openImage(files);
        const z = await img.zip();
        window.xdZip = z.file;
        await img.close();
        return z.failures;
      });
      assert.deepEqual(r.map((f) => f.path), ['data/Zeta.bin']);
      const zip = path.join(h.o.work, 'damaged.zip');
      fs.writeFileSync(zip, await stagedBytes(h, 'window.xdZip'));
      const out = path.join(h.o.work, 'cli-damaged-zip');
      fs.rmSync(out, { recursive: true, force: true });
      h.toolStatus('xdunpack', ['-q', '--sync=none', h.fixtures.damagedCci, out]);
      assert.deepEqual(zipTree(zip), treeOnDisk(out));
    },
  },
  {
    // Many small files read in windows of the image: files that run across
    // a window's end come out whole, in the archive and in an extraction;
    // and enough of them that an extraction's lanes each take several
    // batches, the next one's bytes asked for while one is written.
    name: 'small-files-across-reading-windows',
    async fn(h) {
      const src = path.join(h.o.work, 'windows-src');
      fs.rmSync(src, { recursive: true, force: true });
      fs.mkdirSync(path.join(src, 'd'), { recursive: true });
      fs.mkdirSync(path.join(src, 'e'), { recursive: true });
      for (let i = 0; i < 90; ++i) fs.writeFileSync(path.join(src, 'd', `f${i}.bin`), crypto.randomBytes(90000 + 997 * i));
      for (let i = 0; i < 600; ++i) fs.writeFileSync(path.join(src, 'e', `g${i}.bin`), crypto.randomBytes(20000 + 37 * i));
      const dir = path.join(h.o.work, 'windows');
      fs.rmSync(dir, { recursive: true, force: true });
      fs.mkdirSync(dir);
      const plain = path.join(dir, 'many.iso');
      execFileSync(path.join(h.o.tools, 'xdmkimage'), [src, plain]);
      const want = extractWithCli(h, plain, 'cli-windows');
      await h.run(null, freshOpfsDir, 'x');
      const r = await h.run([plain], async (m, files) => {
        const img = await m.openImage(files);
        const root = await navigator.storage.getDirectory();
        const x = await img.extractTo(await root.getDirectoryHandle('x'));
        const z = await img.zip();
        window.xdZip = z.file;
        await img.close();
        return [x.failures, z.failures];
      });
      assert.deepEqual(r, [[], []]);
      assert.deepEqual(await h.run(null, treeInOpfs, 'x'), want, 'extraction');
      const zip = path.join(h.o.work, 'windows.zip');
      fs.writeFileSync(zip, await stagedBytes(h, 'window.xdZip'));
      assert.deepEqual(zipTree(zip), want, 'archive');
    },
  },
  {
    // packImage's faults: a file changed after it was chosen is named with
    // the cause; a cancelled run is an AbortError and leaves no staged file;
    // with no file to write to, the image comes back as a File.
    name: 'pack-faults-and-staged-result',
    async fn(h) {
      const src = path.join(h.o.work, 'pack-src');
      fs.rmSync(src, { recursive: true, force: true });
      fs.mkdirSync(src);
      fs.writeFileSync(path.join(src, 'a.bin'), Buffer.alloc(300000, 1));
      fs.writeFileSync(path.join(src, 'b.bin'), Buffer.alloc(5000, 2));
      await h.pick([path.join(src, 'a.bin'), path.join(src, 'b.bin')]);
      const made = await h.run(null, async (m, files) => {
        const r = await m.packImage([...files], null, { name: 'made.iso', created: new Date(1234567890000) });
        window.xdMade = r.file;
        return { files: r.files, bytes: r.bytes, name: r.file.name, size: r.file.size };
      });
      assert.deepEqual(made, { files: 2, bytes: made.size, name: 'made.iso', size: made.size });
      const image = await stagedBytes(h, 'window.xdMade');
      const cli = path.join(h.o.work, 'pack-src.iso');
      execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', src, cli], { env: { ...process.env, SOURCE_DATE_EPOCH: '1234567890' } });
      assert.equal(sha256(image), sha256(fs.readFileSync(cli)), 'staged image: bytes');

      const cancelled = await h.run(null, async (m, files) => {
        const controller = new AbortController();
        const big = new File([new Uint8Array(64 << 20)], 'big.bin');
        const list = [Object.assign(big, { path: 'big.bin' })];
        const error = await m.packImage(list, null, {
          signal: controller.signal, onProgress: (p) => { if (p.bytes > 0) controller.abort(); },
        }).then(() => null, (e) => `${e.name}: ${e.message}`);
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('xdimage-staged');
        const left = [];
        for await (const [n, handle] of dir.entries()) if ((await handle.getFile()).size > 60 << 20) left.push(n);
        return { error, left };
      });
      assert.match(cancelled.error, /^AbortError/);
      assert.deepEqual(cancelled.left, [], 'a cancelled run leaves no staged file');

      fs.writeFileSync(path.join(src, 'a.bin'), Buffer.alloc(1000, 3));
      const changed = await h.run(null, async (m, files) =>
        m.packImage([...files], null, {}).then(() => 'written', (e) => e.message));
      assert.match(changed, /a\.bin could not be read: it changed or was removed after it was chosen/);
    },
  },
  {
    // Where the page is cross-origin isolated, packImage writes the image
    // into the chosen file as it is made: xdpack's bytes, several times the
    // shared memory between the writer and the file's stream, and no staged
    // file. A run cancelled or failed midway leaves the chosen file as it
    // was, and lets go of it.
    name: 'pack-straight-into-the-chosen-file',
    async fn(h) {
      const src = path.join(h.o.work, 'pack-straight');
      fs.rmSync(src, { recursive: true, force: true });
      fs.mkdirSync(path.join(src, 'data'), { recursive: true });
      const tree = { 'data/random.bin': crypto.randomBytes(24 << 20), 'data/zeros.bin': Buffer.alloc(8 << 20),
                     'readme.txt': Buffer.from('packed straight into the chosen file\n') };
      for (const [p, data] of Object.entries(tree)) fs.writeFileSync(path.join(src, p), data);
      const rel = Object.keys(tree);
      await h.pick(rel.map((p) => path.join(src, p)));
      // Runs packImage of the picked files (or of one File of `big` MiB of
      // zeros) into OPFS file `name`, holding `before` first (when given);
      // cancelled once `cancelAt` bytes are read.
      const run = (arg) => h.run(null, async (m, files, { rel, name, format, before, big, cancelAt }) => {
        const root = await navigator.storage.getDirectory();
        const staged = await root.getDirectoryHandle('xdimage-staged', { create: true });
        const names = async () => {
          const list = [];
          for await (const [n] of staged.entries()) list.push(n);
          return list.sort().join();
        };
        const target = await root.getFileHandle(name, { create: true });
        if (before !== null) {
          const w = await target.createWritable();
          await w.write(before);
          await w.close();
        }
        const stagedBefore = await names();
        const controller = new AbortController();
        let copied = false, cancelled = 0;
        const list = big ? [Object.assign(new File([new Uint8Array(big << 20)], 'big.bin'), { path: 'big.bin' })]
          : [...files].map((f, i) => Object.assign(f, { path: rel[i] }));
        const outcome = await m.packImage(list, target, {
          format, created: new Date(1234567890000), signal: controller.signal,
          onProgress: (p) => {
            copied ||= p.phase === 'copy';
            if (cancelAt && p.bytes >= cancelAt && !cancelled) {
              cancelled = performance.now();
              controller.abort();
            }
          },
        }).then((r) => r.bytes, (e) => `${e.name}: ${e.message}`);
        const ended = cancelled && performance.now() - cancelled;
        const file = await target.getFile();
        const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()))]
          .map((x) => x.toString(16).padStart(2, '0')).join('');
        return { outcome, ended, copied, size: file.size, hex, text: file.size < 100 ? await file.text() : null,
                 stagedLeft: (await names()) !== stagedBefore, isolated: self.crossOriginIsolated };
      }, { rel, before: null, big: 0, cancelAt: 0, ...arg });

      for (const format of ['iso', 'cci']) {
        const cli = path.join(h.o.work, `pack-straight.${format}`);
        execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', `--format=${format}`, src, cli],
                     { env: { ...process.env, SOURCE_DATE_EPOCH: '1234567890' } });
        const got = await run({ name: `straight.${format}`, format });
        assert.ok(got.isolated, 'the page is cross-origin isolated');
        assert.equal(got.outcome, fs.statSync(cli).size, `${format}: the size reported`);
        assert.equal(got.hex, sha256(fs.readFileSync(cli)), `${format}: bytes`);
        assert.equal(got.copied, false, `${format}: no copy phase`);
        assert.equal(got.stagedLeft, false, `${format}: no staged file`);
      }

      // The chosen file holds an earlier image; each run ends midway (a
      // cancel when a tenth of 160 MiB is read, well before the end).
      const before = 'what the chosen file held before';
      const cases = [
        { how: 'cancelled', format: 'iso', big: 160, cancelAt: 16 << 20, want: /^AbortError: / },
        { how: 'cancelled', format: 'cci', big: 160, cancelAt: 16 << 20, want: /^AbortError: / },
        { how: 'a file changed', format: 'iso', change: true,
          want: /^Error: .*readme\.txt could not be read: it changed or was removed after it was chosen/ },
      ];
      for (const c of cases) {
        if (c.change) fs.writeFileSync(path.join(src, 'readme.txt'), 'changed since it was chosen\n');
        const got = await run({ name: 'kept.bin', format: c.format, before, big: c.big || 0, cancelAt: c.cancelAt || 0 });
        const what = `${c.how} (${c.format})`;
        assert.match(String(got.outcome), c.want, what);
        assert.equal(got.text, before, `${what}: the chosen file's content`);
        assert.equal(got.stagedLeft, false, `${what}: no staged file`);
        if (c.cancelAt) assert.ok(got.ended < 10000, `${what}: ended ${got.ended} ms after the cancel`);
      }
      // The file is free again: the next image goes into it.
      const next = await h.run(null, async (m) => {
        const target = await (await navigator.storage.getDirectory()).getFileHandle('kept.bin');
        const r = await m.packImage([Object.assign(new File(['next'], 'n.txt'), { path: 'n.txt' })], target, {});
        return { bytes: r.bytes, size: (await target.getFile()).size };
      });
      assert.ok(next.bytes > 0 && next.size === next.bytes, `the next image: ${JSON.stringify(next)}`);
    },
  },
];
