// The browser tests' images, made by the project's own makers: a tree of
// files written here, its image by the tests' image writer (xdmkimage),
// that image as a full-disc dump, a split set and a CSO (xdmkcontainer) and
// a CCI (xdpack), the bundled sample, and hostile files.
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

  return {
    tree, treeFiles,
    images: { plain: [plain], dump: [dump], split, cci: [cci], cso: [cso], sample: [sample] },
    hostile: { short, badCci },
  };
}
