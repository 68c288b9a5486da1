// make bench-web: in the same browser run, listing a 7 GiB CCI (two files of
// 3.5 GiB of zeros, compressed by xdpack) and extractTo into the
// origin-private file system against `xdunpack --sync=none` on the same
// image (a tree of pseudo-random files made here), medians of three rounds.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const ROUNDS = 3;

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

export const benchTests = [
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
