// The worker behind xdimage.js: it holds the library (xdimage-core.wasm) and
// one open image, and answers the module's calls. Images come in as File
// objects mounted on WORKERFS, which reads them by slices; nothing is read
// whole. Every failure goes back as the library's message.
import createXdimageCore from './xdimage-core.js';
import { createSHA256, createSHA1, createMD5 } from './hash-wasm.js';
import { extractTo } from './extract.js';
import { pack } from './pack.js';

// ---- digests: hash-wasm, handed to lib/host/hash_web.cpp -------------------------
// A few hashers of each kind (in HashAlg's order: SHA-256, SHA-1, MD5) are
// made ahead, since making one takes a promise and the library asks for one
// synchronously; no run holds more than two at once.
const makers = [createSHA256, createSHA1, createMD5];
const pools = [[], [], []];
const live = new Map();
let nextHasher = 1;

async function fillPools() {
  for (let alg = 0; alg < makers.length; ++alg)
    for (let i = 0; i < 3; ++i) pools[alg].push(await makers[alg]());
}

globalThis.xdHashes = {
  take(alg) {
    const h = pools[alg] && pools[alg].pop();
    if (!h) return -1;
    h.init();
    const id = nextHasher++;
    live.set(id, { h, alg });
    return id;
  },
  update(id, bytes) { live.get(id).h.update(bytes); },
  finish(id) {
    const { h, alg } = live.get(id);
    live.delete(id);
    const hex = h.digest('hex');
    pools[alg].push(h);
    return hex;
  },
  drop(id) {
    const e = live.get(id);
    if (!e) return;
    live.delete(id);
    pools[e.alg].push(e.h);
  },
};

// ---- the library --------------------------------------------------------------------
let printed = [];  // what the library printed during the call in hand
const ready = (async () => {
  await fillPools();
  return createXdimageCore({
    print: (line) => printed.push(line),
    printErr: (line) => printed.push(line),
    locateFile: (name) => new URL(name, import.meta.url).href,
  });
})();

let core = null;
let mounted = null;  // the directory the image's files are mounted on
let mounts = 0;
let cancelled = false;

function unmount() {
  if (!mounted) return;
  core.closeImage();
  core.FS.chdir('/');
  try { core.FS.unmount(mounted); core.FS.rmdir(mounted); } catch (e) { /* already gone */ }
  mounted = null;
}

// The file to open of those given: a split set's first part (NAME.1.EXT,
// or the lowest number there is), else the only one.
function firstPart(files) {
  if (files.length === 1) return files[0].name;
  const numbered = files
    .map((f) => ({ name: f.name, m: /\.(\d+)\.[^.]*$/.exec(f.name) }))
    .filter((x) => x.m)
    .sort((a, b) => Number(a.m[1]) - Number(b.m[1]));
  return numbered.length ? numbered[0].name : files[0].name;
}

function open(files) {
  unmount();
  if (!files || files.length === 0) throw new Error('no file given');
  mounted = `/image${++mounts}`;
  core.FS.mkdir(mounted);
  core.FS.mount(core.FS.filesystems.WORKERFS, { files }, mounted);
  core.FS.chdir(mounted);
  const message = core.openImage(firstPart(files));
  if (message) {
    unmount();
    throw new Error(message);
  }
  return null;
}

function needImage() {
  if (!mounted) throw new Error('no image is open');
}

function digest() {
  needImage();
  printed = [];
  const status = core.digest();
  const lines = printed;
  printed = [];
  if (status !== 0 || lines.length === 0) throw new Error(lines.join('\n') || 'no digest');
  return lines[lines.length - 1].split('  ')[0];
}

// A file's bytes as a Blob, read 4 MiB at a time.
function readFile(path) {
  needImage();
  const text = core.find(String(path));
  if (!text) throw new Error(core.lastError());
  const e = JSON.parse(text);
  if (e.type === 'dir') throw new Error(`${path} is a directory`);
  const parts = [];
  const chunk = 4 << 20;
  const buf = core._malloc(chunk);
  try {
    for (let at = 0; at < e.size;) {
      const got = core.readFile(e.path, e.sector, e.size, at, buf, chunk);
      if (got < 0) throw new Error(core.lastError());
      if (got === 0) {
        throw new Error(`Data of ${e.path} is cut short by the end of the image: ${at} of ${e.size} bytes extracted`);
      }
      parts.push(core.HEAPU8.slice(buf, buf + got));
      at += got;
    }
  } finally {
    core._free(buf);
  }
  return new Blob(parts);
}

const calls = {
  open: (a) => open(a.files),
  info: () => (needImage(), JSON.parse(core.info())),
  entries: () => (needImage(), JSON.parse(core.entries())),
  check: () => (needImage(), JSON.parse(core.check())),
  digest,
  readFile: (a) => readFile(a.path),
  extractTo: (a, progress) => (needImage(), extractTo(core, a.dir, a.only, progress, () => cancelled)),
  pack: (a, progress) => pack(core, a, progress),
  close: () => (unmount(), null),
};

// One call at a time; "cancel" arrives between the steps of a long one.
let queue = Promise.resolve();
self.onmessage = (event) => {
  const { id, op, args } = event.data;
  if (op === 'cancel') {
    cancelled = true;
    return;
  }
  queue = queue.then(async () => {
    cancelled = false;
    const progress = (p) => self.postMessage({ id, progress: p });
    try {
      core = core || await ready;
      const value = await calls[op](args || {}, progress);
      self.postMessage({ id, ok: true, value });
    } catch (e) {
      const name = e && e.name === 'AbortError' ? 'AbortError' : 'Error';
      self.postMessage({ id, ok: false, name, message: e && e.message ? e.message : String(e) });
    }
  });
};
