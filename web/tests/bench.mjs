// make bench-web: in the same browser run, listing a 7 GiB CCI (two files of
// 3.5 GiB of zeros, compressed by xdpack); extractTo and zip against the
// browser's own floor (below); and extractTo into the origin-private file
// system against `xdunpack --sync=none` on the same image (a tree of
// pseudo-random files made here), medians of three rounds.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const ROUNDS = 3;

// Before each timed step: what the step before left for the disk written
// out, and a moment for the browser's own work after it (files removed,
// streams closed), so that no step pays for the one before it.
async function settle() {
  execFileSync('sync');
  await new Promise((resolve) => setTimeout(resolve, 1000));
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function bigCci(h) {
  const dir = path.join(h.o.work, 'cci7');
  const cci = path.join(dir, 'game.cci');
  if (fs.existsSync(cci)) return cci;
  const src = path.join(dir, 'src');
  fs.mkdirSync(src, { recursive: true });
  for (const n of ['a.bin', 'b.bin']) execFileSync('truncate', ['-s', '3758096384', path.join(src, n)]);
  execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', '-j', '2', '--format=cci', src, cci]);
  return cci;
}

// About 265 MiB: 12 files of 4-37 MiB and 600 of 1-64 KiB, random bytes.
// XD_WEB_BENCH_MIB=N scales the large files for an image of about N MiB
// (quicker rounds while working on the speed).
function speedImage(h) {
  const mib = Number(process.env.XD_WEB_BENCH_MIB) || 265;
  const scale = Math.max(0, mib - 19) / 246;
  const dir = path.join(h.o.work, mib === 265 ? 'speed' : `speed-${mib}`);
  const image = path.join(dir, 'speed.iso');
  if (fs.existsSync(image)) return image;
  const src = path.join(dir, 'src');
  fs.mkdirSync(path.join(src, 'big'), { recursive: true });
  for (let i = 0; i < 12; ++i) fs.writeFileSync(path.join(src, 'big', `f${i}.bin`), crypto.randomBytes(Math.round(((4 + 3 * i) << 20) * scale)));
  for (let d = 0; d < 6; ++d) {
    fs.mkdirSync(path.join(src, `small${d}`), { recursive: true });
    for (let i = 0; i < 100; ++i) fs.writeFileSync(path.join(src, `small${d}`, `s${i}.dat`), crypto.randomBytes(1024 + ((i * 7919) % 64) * 1024));
  }
  execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', src, image]);
  fs.rmSync(src, { recursive: true, force: true });
  return image;
}

async function extractInBrowser(h) {
  return h.run(null, async () => {
    const root = await navigator.storage.getDirectory();
    await root.removeEntry('bench', { recursive: true }).catch(() => {});
    const dir = await root.getDirectoryHandle('bench', { create: true });
    const t = performance.now();
    const r = await window.xdBench.extractTo(dir);
    const ms = performance.now() - t;
    await root.removeEntry('bench', { recursive: true });
    return { ms, bytes: r.bytes, failures: r.failures.length };
  });
}

function extractWithCli(h, image) {
  const out = path.join(h.o.work, 'speed-out');
  fs.rmSync(out, { recursive: true, force: true });
  const t = process.hrtime.bigint();
  h.tool('xdunpack', ['-q', '--sync=none', image, out]);
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  fs.rmSync(out, { recursive: true, force: true });
  return ms;
}

// The speed of extraction against the browser's own floor: a minimal worker
// that writes the same files (same paths and sizes, bytes from one buffer)
// into the origin-private file system through synchronous access handles,
// the best of a few ways of running it in parallel. Two images of random
// bytes: 2,001 files of about 280 KB (558 MB) and 20,001 files of about
// 4 KB (85 MB). Medians of ROUNDS rounds, each way in turn.
const FLOOR_ROUNDS = Number(process.env.XD_WEB_BENCH_ROUNDS) || 3;

// The floor's worker, made from this text in the page (a Blob URL).
const FLOOR_WORKER = `
self.onmessage = async (event) => {
  const { dir, files, lanes } = event.data;
  const root = await (await navigator.storage.getDirectory()).getDirectoryHandle(dir, { create: true });
  // Filled by doubling what is there: a callback per byte took each
  // worker about 0.3 s, counted in the floor's time.
  const bytes = new Uint8Array(16 << 20);
  for (let i = 0; i < 4096; ++i) bytes[i] = i * 31;
  for (let n = 4096; n < bytes.length; n *= 2) bytes.copyWithin(n, 0, n);
  const dirs = new Map();
  const dirAt = (p) => {
    if (p === '') return Promise.resolve(root);
    if (!dirs.has(p)) {
      const s = p.lastIndexOf('/');
      dirs.set(p, dirAt(s < 0 ? '' : p.slice(0, s)).then((d) => d.getDirectoryHandle(p.slice(s + 1), { create: true })));
    }
    return dirs.get(p);
  };
  let next = 0;
  const lane = async () => {
    while (next < files.length) {
      const f = files[next++];
      const s = f.path.lastIndexOf('/');
      const d = await dirAt(s < 0 ? '' : f.path.slice(0, s));
      const h = await (await d.getFileHandle(f.path.slice(s + 1), { create: true })).createSyncAccessHandle();
      for (let at = 0; at < f.size;) {
        const n = Math.min(bytes.length, f.size - at);
        at += h.write(bytes.subarray(0, n), { at });
      }
      h.close();
    }
  };
  await Promise.all(Array.from({ length: lanes }, lane));
  self.postMessage('done');
};`;

// An image of count files of about size bytes each (random bytes, sizes
// varied by up to a quarter either way), 100 to a folder, and one more file
// at the top.
function treeImage(h, name, count, size) {
  const dir = path.join(h.o.work, name);
  const image = path.join(dir, `${name}.iso`);
  if (fs.existsSync(image)) return image;
  const src = path.join(dir, 'src');
  fs.rmSync(src, { recursive: true, force: true });
  fs.mkdirSync(src, { recursive: true });
  const pool = crypto.randomBytes(size * 2);
  for (let i = 0; i < count; ++i) {
    const folder = path.join(src, `d${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) fs.mkdirSync(folder);
    const n = Math.round(size * (0.75 + 0.5 * (((i * 7919) % 1000) / 1000)));
    const at = (i * 4099) % size;
    fs.writeFileSync(path.join(folder, `f${i}.bin`), pool.subarray(at, at + n));
  }
  fs.writeFileSync(path.join(src, 'default.xbe'), crypto.randomBytes(size));
  execFileSync(path.join(h.o.tools, 'xdpack'), ['-q', src, image]);
  fs.rmSync(src, { recursive: true, force: true });
  return image;
}

// The floor's time for the open image's files (window.xdBench), with
// workers workers of lanes lanes each: ms.
async function floorInBrowser(h, workers, lanes) {
  return h.run(null, async (m, files, arg) => {
    const list = (await window.xdBench.entries()).filter((e) => e.type === 'file').map((e) => ({ path: e.path, size: e.size }));
    const root = await navigator.storage.getDirectory();
    await root.removeEntry('floor', { recursive: true }).catch(() => {});
    const url = URL.createObjectURL(new Blob([arg.text], { type: 'text/javascript' }));
    const t = performance.now();
    await Promise.all(Array.from({ length: arg.workers }, (_, w) => new Promise((resolve, reject) => {
      const worker = new Worker(url);
      worker.onmessage = () => { worker.terminate(); resolve(); };
      worker.onerror = (e) => reject(new Error(e.message));
      const share = list.filter((_, i) => Math.floor(i * arg.workers / list.length) === w);
      worker.postMessage({ dir: 'floor', files: share, lanes: arg.lanes });
    })));
    const ms = performance.now() - t;
    URL.revokeObjectURL(url);
    await root.removeEntry('floor', { recursive: true });
    return ms;
  }, { text: FLOOR_WORKER, workers, lanes });
}

// Reading the image's file alone, by workers workers in 16 MiB pieces, as
// the page reads it (a byte stream read into one buffer, else
// arrayBuffer()): ms.
const READ_WORKER = `
self.onmessage = async (event) => {
  const { file, from, to } = event.data;
  let buf = new ArrayBuffer(16 << 20);
  for (let at = from; at < to; at += 16 << 20) {
    const slice = file.slice(at, Math.min(to, at + (16 << 20)));
    if (typeof ReadableStreamBYOBReader !== 'function') { await slice.arrayBuffer(); continue; }
    const reader = slice.stream().getReader({ mode: 'byob' });
    for (let got = 0; got < slice.size;) {
      const { done, value } = await reader.read(new Uint8Array(buf, got, slice.size - got));
      if (done) break;
      buf = value.buffer;
      got += value.byteLength;
    }
    await reader.cancel();
  }
  self.postMessage('done');
};`;

async function readInBrowser(h, workers) {
  return h.run(null, async (m, files, arg) => {
    const file = files[0];
    const url = URL.createObjectURL(new Blob([arg.text], { type: 'text/javascript' }));
    const t = performance.now();
    const step = Math.ceil(file.size / arg.workers / (16 << 20)) * (16 << 20);
    await Promise.all(Array.from({ length: arg.workers }, (_, w) => new Promise((resolve, reject) => {
      const worker = new Worker(url);
      worker.onmessage = () => { worker.terminate(); resolve(); };
      worker.onerror = (e) => reject(new Error(e.message));
      worker.postMessage({ file, from: w * step, to: Math.min(file.size, (w + 1) * step) });
    })));
    URL.revokeObjectURL(url);
    return performance.now() - t;
  }, { text: READ_WORKER, workers });
}

async function zipInBrowser(h) {
  return h.run(null, async () => {
    const t = performance.now();
    const r = await window.xdBench.zip({ name: 'bench.zip' });
    const ms = performance.now() - t;
    if (r.failures.length) throw new Error(`${r.failures.length} failures`);
    await (await navigator.storage.getDirectory()).removeEntry('xdimage-staged', { recursive: true }).catch(() => {});
    return ms;
  });
}

// Workers x lanes; XD_WEB_BENCH_FLOOR=4x1,8x1 tries only those.
const FLOOR_WAYS = (process.env.XD_WEB_BENCH_FLOOR || '1x4,4x1,4x4,8x1').split(',').map((w) => w.split('x').map(Number));

// The floor's medians by way, the best of them and its way.
function bestWay(floor) {
  const ways = floor.map(median);
  const best = Math.min(...ways);
  return { ways, best, way: FLOOR_WAYS[ways.indexOf(best)] };
}

async function againstFloor(h, name, count, size) {
  const image = treeImage(h, name, count, size);
  await h.run([image], async (m, files) => { window.xdBench = await m.openImage(files); });
  const floor = FLOOR_WAYS.map(() => []), extract = [], zip = [], read1 = [], read4 = [], both = [];
  for (let i = 0; i < FLOOR_ROUNDS; ++i) {
    await settle();
    read1.push(await readInBrowser(h, 1));
    await settle();
    read4.push(await readInBrowser(h, 4));
    if (process.env.XD_WEB_BENCH_TRACE) console.log('     read', read1, read4);
    for (let k = 0; k < FLOOR_WAYS.length; ++k) {
      await settle();
      floor[k].push(await floorInBrowser(h, ...FLOOR_WAYS[k]));
    }
    if (process.env.XD_WEB_BENCH_TRACE) console.log('     floor', floor.map((f) => f[f.length - 1]));
    // The floor's best way so far while the image is read at the same
    // time: what an extraction, which must do both, could come down to.
    await settle();
    both.push(Math.max(...await Promise.all([floorInBrowser(h, ...bestWay(floor).way), readInBrowser(h, 4)])));
    await settle();
    const r = await extractInBrowser(h);
    if (r.failures) throw new Error(`${r.failures} failures`);
    extract.push(r.ms);
    if (process.env.XD_WEB_BENCH_TRACE) console.log('     extractTo', r.ms);
    await settle();
    zip.push(await zipInBrowser(h));
  }
  await h.run(null, async () => window.xdBench.close());
  const { ways, best, way } = bestWay(floor);
  const e = median(extract), z = median(zip);
  console.log(`     ${h.browserName} ${count + 1} files, ${(fs.statSync(image).size / 1e6).toFixed(0)} MB image: floor ` +
              FLOOR_WAYS.map((w, k) => `${w[0]}x${w[1]} ${ways[k].toFixed(0)}`).join(', ') + ' ms; ' +
              `reading the image alone: ${median(read1).toFixed(0)} ms, 4 workers ${median(read4).toFixed(0)} ms; ` +
              `the floor while the image is read (4 workers): ${median(both).toFixed(0)} ms = ${(median(both) / best).toFixed(2)}x`);
  console.log(`     ${h.browserName} ${count + 1} files: extractTo ${e.toFixed(0)} ms = ${(e / best).toFixed(2)}x the floor ` +
              `(${way[0]} workers x ${way[1]} lanes, ${best.toFixed(0)} ms; target 1.0); ` +
              `zip ${z.toFixed(0)} ms = ${(z / best).toFixed(2)}x (target 1.2)`);
}

export const benchTests = [
  {
    name: 'extract-vs-floor-large-files',
    fn: (h) => againstFloor(h, 'floor-2001', 2000, 279000),
  },
  {
    name: 'extract-vs-floor-small-files',
    fn: (h) => againstFloor(h, 'floor-20001', 20000, 4250),
  },
  {
    name: 'list-7gib-cci',
    async fn(h) {
      const cci = bigCci(h);
      const r = await h.run([cci], async (m, files) => {
        const t = performance.now();
        const img = await m.openImage(files);
        const entries = await img.entries();
        const ms = performance.now() - t;
        const info = await img.info();
        await img.close();
        return { ms, entries: entries.length, size: info.file_size };
      });
      console.log(`     7 GiB CCI (${r.size} bytes): open + entries in ${r.ms.toFixed(0)} ms (${r.entries} entries); target 2000 ms`);
      if (r.ms > 2000) throw new Error(`listing took ${r.ms.toFixed(0)} ms`);
    },
  },
  {
    name: 'extract-to-opfs-vs-xdunpack',
    async fn(h) {
      const image = speedImage(h);
      await h.run([image], async (m, files) => { window.xdBench = await m.openImage(files); });
      const browser = [], cli = [];
      let bytes = 0;
      for (let i = 0; i < ROUNDS; ++i) {
        const r = await extractInBrowser(h);
        if (r.failures) throw new Error(`${r.failures} failures`);
        bytes = r.bytes;
        browser.push(r.ms);
        cli.push(extractWithCli(h, image));
      }
      const b = median(browser), c = median(cli);
      const mib = bytes / 1048576;
      console.log(`     ${mib.toFixed(0)} MiB: extractTo OPFS ${b.toFixed(0)} ms (${(mib / b * 1000).toFixed(0)} MiB/s), ` +
                  `xdunpack --sync=none ${c.toFixed(0)} ms (${(mib / c * 1000).toFixed(0)} MiB/s)`);
      console.log(`     speed ratio extractTo / xdunpack: ${(c / b).toFixed(2)} (target at least 0.5)`);
      await h.run(null, async () => window.xdBench.close());
    },
  },
];
