// The worker behind xdimage.js: it holds the library (xdimage-core.wasm) and
// one open image, and answers the module's calls. Images come in as File
// objects that the library reads by slices (xdReadPart), at any offset;
// nothing is read whole. Every failure goes back as the library's message.
import createXdimageCore from './xdimage-core.js';
import { createSHA256, createSHA1, createMD5 } from './hash-wasm.js';
import { extractTo } from './extract.js';
import { pack } from './pack.js';
import { zipTo } from './zip.js';
import { output, browserCause, readCause } from './out.js';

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
const ready = (async () => {
  await fillPools();
  return createXdimageCore({
    print: (line) => console.log(line),
    printErr: (line) => console.warn(line),
    locateFile: (name) => new URL(name, import.meta.url).href,
  });
})();

let core = null;
let files = null;  // the open image's Files, as given
let cancelled = false;

// The library reads the image's Files through this, synchronously, at any
// offset: the bytes read into dest, or -1 when the browser refuses (a file
// changed or removed since it was chosen: readProblem says so, and a call
// that fails says it after the library's message).
const reader = typeof FileReaderSync === 'function' ? new FileReaderSync() : null;
let readProblem = null;
globalThis.xdReadPart = (part, offset, dest) => {
  const file = files && files[part];
  if (!file || !reader) return -1;
  try {
    const bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, offset + dest.length)));
    dest.set(bytes);
    return bytes.length;
  } catch (e) {
    readProblem = readProblem || `${file.name} could not be read: ${readCause(e)}`;
    return -1;
  }
};

function unmount() {
  if (!files) return;
  core.closeImage();
  files = null;
  listed = null;
}

// The open image's entries, walked once: the walk of a large image takes
// seconds in a browser (each of its tables is a read of its own), and a
// listing, an extraction and an archive all start from it.
let listed = null;
function entries() {
  needImage();
  if (!listed) listed = JSON.parse(core.entries());
  return listed;
}

function open(given) {
  unmount();
  if (!given || given.length === 0) throw new Error('no file given');
  files = Array.from(given);
  const message = core.openImage(files.map((f) => ({ name: f.name, size: f.size })));
  if (message) {
    unmount();
    throw new Error(message);
  }
  return null;
}

function needImage() {
  if (!files) throw new Error('no image is open');
}

function digest() {
  needImage();
  const hex = core.digest();
  if (!hex) throw new Error(core.lastError());
  return hex;
}

function entryAt(path) {
  needImage();
  const text = core.find(String(path));
  if (!text) throw new Error(core.lastError());
  const e = JSON.parse(text);
  if (e.type === 'dir') throw new Error(`${path} is a directory`);
  return e;
}

// A file's bytes, read 16 MiB at a time into target (a file handle), or
// into a staged file handed back as a File on disk.
async function readFile(path, target) {
  const e = entryAt(path);
  const out = await output(target, e.path.slice(e.path.lastIndexOf('/') + 1));
  const chunk = 16 << 20;  // see extract.js: large reads are the fast ones
  const buf = core._malloc(chunk);
  try {
    for (let at = 0; at < e.size;) {
      const got = core.readFile(e.path, e.sector, e.size, at, buf, chunk);
      if (got < 0) throw new Error(core.lastError());
      if (got === 0) {
        throw new Error(`Data of ${e.path} is cut short by the end of the image: ${at} of ${e.size} bytes extracted`);
      }
      await out.write(core.HEAPU8.subarray(buf, buf + got), at);
      at += got;
    }
    return await out.finish();
  } catch (err) {
    await out.discard();
    throw err;
  } finally {
    core._free(buf);
  }
}

const calls = {
  open: (a) => open(a.files),
  info: () => (needImage(), JSON.parse(core.info())),
  entries,
  check: () => (needImage(), JSON.parse(core.check())),
  digest,
  readFile: (a) => readFile(a.path, a.target),
  zip: (a, progress) => (needImage(),
    zipTo(core, files, entries(), a.target, a.name || 'image.zip', a.only, progress, () => cancelled)),
  extractTo: (a, progress) => (needImage(), extractTo(core, files, entries(), a.dir, a.only, progress, () => cancelled)),
  pack: (a, progress) => pack(core, a, progress),
  close: () => (unmount(), null),
  // For the tests: the bytes the worker's WebAssembly memory has grown to
  // (it never shrinks, so this is its peak) and the JavaScript heap in use
  // where the browser tells it.
  memoryUse: () => ({
    wasm: core ? core.HEAPU8.buffer.byteLength : 0,
    js: self.performance && performance.memory ? performance.memory.usedJSHeapSize : null,
  }),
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
    readProblem = null;
    const progress = (p) => self.postMessage({ id, progress: p });
    try {
      core = core || await ready;
      const value = await calls[op](args || {}, progress);
      self.postMessage({ id, ok: true, value });
    } catch (e) {
      const name = e && e.name === 'AbortError' ? 'AbortError' : 'Error';
      let message = e instanceof Error && !(e instanceof DOMException) ? e.message : browserCause(e);
      if (readProblem && name !== 'AbortError' && !message.includes(readProblem)) message += ` (${readProblem})`;
      self.postMessage({ id, ok: false, name, message });
    }
  });
};
