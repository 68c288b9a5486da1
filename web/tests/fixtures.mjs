// The browser tests' images, made by the project's own makers: a tree of
// files written here, its image by the tests' image writer (xdmkimage),
// that image as a full-disc dump, a split set and a CSO (xdmkcontainer) and
// a CCI (xdpack), the bundled sample, and hostile and damaged files.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Bytes from a fixed seed, so that every run makes the same tree.
function bytes(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; ++i) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

function makeTree(root) {
  fs.rmSync(root, { recursive: true, force: true });
  const files = {
    'readme.txt': Buffer.from('An image made for the browser tests.\n'),
    'media/intro.bin': bytes(200000, 7),  // crosses the split set's parts
    'media/sounds/a.wav': bytes(5000, 11),
    'media/sounds/B.wav': bytes(0, 1),
    'data/level1/map.dat': bytes(70000, 13),
    'data/Zeta.bin': Buffer.alloc(9000),
  };
  for (const [p, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, p)), { recursive: true });
    fs.writeFileSync(path.join(root, p), data);
  }
  fs.mkdirSync(path.join(root, 'empty'), { recursive: true });
  return files;
}

export function makeFixtures(o) {
  const w = o.work;
  const tool = (name, ...args) => execFileSync(path.join(o.tools, name), args, { stdio: 'pipe' });
  const tree = path.join(w, 'tree');
  const treeFiles = makeTree(tree);
  const dir = (name) => {
    const d = path.join(w, name);
    fs.rmSync(d, { recursive: true, force: true });
    fs.mkdirSync(d, { recursive: true });
    return d;
  };
  const plain = path.join(dir('plain'), 'game.iso');
  tool('xdmkimage', tree, plain);
  const dump = path.join(dir('dump'), 'dump.iso');
  tool('xdmkcontainer', 'dump', plain, dump);
  const splitDir = dir('split');
  tool('xdmkcontainer', 'split', plain, path.join(splitDir, 'game.1.iso'));
  const split = fs.readdirSync(splitDir).map((n) => path.join(splitDir, n)).sort().reverse();
  const cci = path.join(dir('cci'), 'game.cci');
  tool('xdpack', '-q', plain, cci);
  const cso = path.join(dir('cso'), 'game.cso');
  tool('xdmkcontainer', 'cso', plain, cso);
  const sampleDir = dir('sample');
  const sample = path.join(sampleDir, 'sample.xiso');
  fs.copyFileSync(path.join(o.tools, 'sample.xiso'), sample);

  // Hostile: too short; a CCI whose header claims another block size.
  const hostile = dir('hostile');
  const short = path.join(hostile, 'short.iso');
  fs.writeFileSync(short, bytes(3000, 3));
  const badCci = path.join(hostile, 'bad.cci');
  const c = fs.readFileSync(cci);
  c.writeUInt32LE(4096, 24);
  fs.writeFileSync(badCci, c);
  // A CCI with one damaged block: the first compressed sector of
  // data/Zeta.bin (zeros) turned to junk.
  const damagedCci = path.join(hostile, 'damaged.cci');
  const d = fs.readFileSync(cci);
  const zeta = JSON.parse(execFileSync(path.join(o.tools, 'xdunpack'), ['--list', '--json', cci], { encoding: 'utf8' })
    .split('\n').filter(Boolean).find((l) => l.includes('Zeta.bin')));
  const index = Number(d.readBigUInt64LE(16));
  const entry = d.readUInt32LE(index + 4 * zeta.sector);
  if (!(entry & 0x80000000)) throw new Error('data/Zeta.bin should be compressed');
  d.fill(0xff, (entry & 0x7fffffff) * 4 + 1, (entry & 0x7fffffff) * 4 + 40);
  fs.writeFileSync(damagedCci, d);
  // An image whose readme.txt claims 3.75 GiB of data at sector 0xD3000000:
  // a trimmed size of terabytes in a file of a few hundred KiB.
  const damagedSizes = path.join(hostile, 'far-sector.iso');
  const p = fs.readFileSync(plain);
  const root = p.readUInt32LE(0x10014) * 2048;
  const name = p.indexOf(Buffer.from('\x0areadme.txt', 'latin1'), root);
  if (name < 0 || name > root + p.readUInt32LE(0x10018)) throw new Error('readme.txt should be in the root table');
  p.writeUInt32LE(0xd3000000, name - 9);
  p.writeUInt32LE(0xf0000000, name - 5);
  fs.writeFileSync(damagedSizes, p);

  // A 4 GiB image, one file of 4 GiB - 1 bytes, sparse (the memory test's).
  const big = dir('big');
  tool('xdmemimages', big);
  fs.rmSync(path.join(big, 'wide-60000.xiso'), { force: true });

  return {
    tree, treeFiles, sparse: path.join(big, 'sparse-4g.xiso'),
    past: pastMarks(o, tool),
    verdicts: verdicts(o, tree),
    images: { plain: [plain], dump: [dump], split, cci: [cci], cso: [cso], sample: [sample] },
    hostile: { short, badCci },
    damagedCci,
    damagedSizes,
  };
}

// Images whose files lie past the 2 GiB and 4 GiB marks of the files that
// hold them: 2.3 GiB of random bytes first (stored as they are even in a CCI
// or a CSO), then sparse zeros, then small files. In the plain image
// (4.6 GB) b.txt lies at 2.4 GB and f.txt past 4 GiB; in the CCI and the
// CSO both lie past 2 GiB; the split set's parts are over 2 GiB, its first
// holding b.txt past its 2 GiB mark. Made once and kept: they take a minute.
function pastMarks(o, tool) {
  const w = path.join(o.work, 'past-marks');
  const stamp = path.join(w, 'made');
  const made = {
    tree: path.join(w, 'tree'),
    images: {
      plain: [path.join(w, 'plain', 'big.iso')],
      cci: [path.join(w, 'cci', 'big.cci')],
      cso: [path.join(w, 'cso', 'big.cso')],
      split: [path.join(w, 'split', 'big.2.iso'), path.join(w, 'split', 'big.1.iso')],
    },
    small: ['b.txt', 'e.txt', 'f.txt', 'z.txt'],
  };
  if (fs.existsSync(stamp)) return made;
  fs.rmSync(w, { recursive: true, force: true });
  for (const d of ['tree', 'plain', 'cci', 'cso', 'split']) fs.mkdirSync(path.join(w, d), { recursive: true });
  const t = (name) => path.join(made.tree, name);
  const random = fs.openSync(t('d.bin'), 'w');
  execFileSync('head', ['-c', '2300M', '/dev/urandom'], { stdio: ['ignore', random, 'inherit'] });
  fs.closeSync(random);
  for (const [name, mib] of [['a.bin', 1100], ['c.bin', 1000]]) {
    fs.writeFileSync(t(name), '');
    fs.truncateSync(t(name), mib * 2 ** 20);
  }
  fs.writeFileSync(t('b.txt'), 'lies past the 2 GiB mark\n');
  fs.writeFileSync(t('e.txt'), bytes(70000, 5));
  fs.writeFileSync(t('f.txt'), 'lies past the 4 GiB mark of the plain image\n');
  fs.writeFileSync(t('z.txt'), 'z');
  const plain = made.images.plain[0];
  tool('xdpack', '-q', made.tree, plain);
  tool('xdpack', '-q', '--level=1', plain, made.images.cci[0]);
  tool('xdmkcontainer', 'cso', plain, made.images.cso[0]);
  tool('xdpack', '-q', '--split', plain, path.join(w, 'split', 'big.iso'));
  fs.writeFileSync(stamp, '');
  return made;
}

// Six files for the verdicts, from an image xdpack makes of the tree: sound;
// its first or its closing signature zeroed; no image at all (random bytes
// of the same size); the root table cut in its middle; the image placed as
// a full-disc dump places it.
function verdicts(o, tree) {
  const w = path.join(o.work, 'verdicts');
  fs.rmSync(w, { recursive: true, force: true });
  fs.mkdirSync(w, { recursive: true });
  const at = (name) => path.join(w, name);
  execFileSync(path.join(o.tools, 'xdpack'), ['-q', tree, at('good.iso')],
               { env: { ...process.env, SOURCE_DATE_EPOCH: '1234567890' } });
  const good = fs.readFileSync(at('good.iso'));
  const zeroed = (offset) => Buffer.concat([good.subarray(0, offset), Buffer.alloc(20), good.subarray(offset + 20)]);
  fs.writeFileSync(at('signature-damaged.iso'), zeroed(0x10000));
  fs.writeFileSync(at('closing-signature-damaged.iso'), zeroed(0x107ec));
  fs.writeFileSync(at('garbage.iso'), bytes(good.length, 99));
  const root = good.readUInt32LE(0x10014);
  fs.writeFileSync(at('table-cut.iso'), good.subarray(0, root * 2048 + 1024));
  const disc = fs.openSync(at('full-disc.iso'), 'w');
  fs.writeSync(disc, good, 0, good.length, 0x18300000);
  fs.closeSync(disc);
  return Object.fromEntries(['good', 'signature-damaged', 'closing-signature-damaged', 'garbage', 'table-cut',
    'full-disc'].map((n) => [n, at(`${n}.iso`)]));
}
