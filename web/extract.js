// extractTo, in the worker: the library's walk and reads, written into a
// FileSystemDirectoryHandle. The rules are the command line's: entries the
// walk refuses (unsafe names, loops, cut tables) are reported and left out; a
// file whose data cannot be read keeps the bytes before the damage and is
// reported; every other file is written whole. A cancelled run removes the
// files it was writing, so no partial file is left.
// The bytes are read by the worker itself wherever the library says they lie
// as they are in one of the image's files (see Run.piece), in windows of the
// File that serve many small files at once; several files are written at a
// time, since each file the browser makes, opens and closes costs a round
// trip to it, longer than writing a small file's bytes.
// Large reads: each read of a File through the library (FileReaderSync)
// costs a round trip to the browser, so that 16 MiB reads run several times
// as fast as 4 MiB ones.
import { writerFor, browserCause } from './out.js';

const CHUNK = 16 << 20;
// What the worker reads of a File at once, at least.
const WINDOW = 4 << 20;
// Files written at a time.
const LANES = 4;

function abortError() {
  const e = new Error('The extraction was cancelled');
  e.name = 'AbortError';
  return e;
}

function normal(path) {
  return String(path).replace(/\\/g, '/').replace(/\/+/g, '/').replace(/^\/|\/$/g, '');
}

// --only's choice: the entries at or below each path, ASCII case ignored as
// the console ignores it; paths that name nothing are failures.
export function choose(list, only, failures) {
  if (!only || only.length === 0) return list;
  const wanted = only.map((p) => normal(p).toUpperCase());
  const hit = new Set();
  const chosen = list.filter((e) => {
    const p = String(e.path).toUpperCase();
    const i = wanted.findIndex((w) => p === w || p.startsWith(w + '/'));
    if (i >= 0) hit.add(i);
    return i >= 0;
  });
  wanted.forEach((w, i) => {
    if (!hit.has(i)) failures.push({ path: only[i], message: `Not found in the image: ${only[i]}` });
  });
  return chosen;
}

// The directory handle at path below root, made as needed (each once, when
// several files ask for it at the same time; a failure is tried again).
function dirAt(root, path, cache) {
  if (path === '') return Promise.resolve(root);
  if (cache.has(path)) return cache.get(path);
  const slash = path.lastIndexOf('/');
  const made = dirAt(root, slash < 0 ? '' : path.slice(0, slash), cache)
    .then((parent) => parent.getDirectoryHandle(path.slice(slash + 1), { create: true }));
  cache.set(path, made);
  made.catch(() => cache.delete(path));
  return made;
}

// Windows of the image's Files read asynchronously, the few last kept: a
// piece of data found whole in one is taken from it.
class Windows {
  constructor() { this.kept = []; }

  read(file, at, n) {
    let w = this.kept.find((k) => k.file === file && k.at <= at && at + n <= k.at + k.n);
    if (!w) {
      // A piece as large as a window is read alone and not kept, so that
      // the memory held stays a few windows.
      if (n >= WINDOW) return file.slice(at, at + n).arrayBuffer().then((b) => new Uint8Array(b));
      w = { file, at, n: Math.min(WINDOW, file.size - at) };
      w.bytes = file.slice(at, at + w.n).arrayBuffer();
      this.kept.unshift(w);
      if (this.kept.length > LANES) this.kept.pop();
    }
    return w.bytes.then((b) => new Uint8Array(b, at - w.at, Math.min(n, b.byteLength - (at - w.at))));
  }
}

export class Run {
  constructor(core, files, root, list, progress, isCancelled) {
    Object.assign(this, { core, files, root, progress, isCancelled });
    this.cache = new Map();
    this.done = { files: 0, bytes: 0 };
    this.total = { files: 0, bytes: 0 };
    for (const e of list) if (e.type === 'file') { this.total.files++; this.total.bytes += e.size; }
    this.lastTick = 0;
    this.windows = new Windows();
    this.buffer = 0;  // the library's reads land here, and are copied out at once
  }

  tell(force) {
    const now = Date.now();
    if (!force && now - this.lastTick < 100) return false;
    this.lastTick = now;
    this.progress({ files: this.done.files, filesTotal: this.total.files,
                    bytes: this.done.bytes, bytesTotal: this.total.bytes });
    return true;
  }

  // Lets the "cancel" message in, now and then, and stops on it.
  async pause() {
    if (this.tell(false)) await new Promise((r) => setTimeout(r, 0));
    if (this.isCancelled()) throw abortError();
  }

  async entry(e, failures) {
    if (e.type === 'problem') {
      failures.push({ path: e.path, message: e.message });
      return;
    }
    const path = e.path;
    if (e.type === 'dir') {
      try { await dirAt(this.root, path, this.cache); } catch (err) { this.cannotCreate(failures, path + '/', err); }
      return;
    }
    const slash = path.lastIndexOf('/');
    let dir, fileHandle;
    try {
      dir = await dirAt(this.root, slash < 0 ? '' : path.slice(0, slash), this.cache);
      fileHandle = await dir.getFileHandle(path.slice(slash + 1), { create: true });
    } catch (err) {
      this.cannotCreate(failures, path, err);
      return;
    }
    let writer;
    try {
      writer = await writerFor(fileHandle);
    } catch (err) {
      await dir.removeEntry(path.slice(slash + 1)).catch(() => {});
      this.cannotCreate(failures, path, err);
      return;
    }
    await this.file(e, dir, path.slice(slash + 1), writer, failures);
  }

  cannotCreate(failures, path, err) {
    failures.push({ path, message: `ERROR 139: Could not create ${path}` + ` (${browserCause(err)})` });
  }

  // The next piece of a file's data, from at (the library's pieces: CHUNK
  // bytes, short only at the end of what the image holds): a view of its
  // bytes, or 0 at the end of what the image holds, or the library's message
  // when it cannot be read. Where the library says the whole piece lies as it is in the
  // image's files, the worker reads it itself: large asynchronous reads of
  // the Files, which run several times as fast as the library's synchronous
  // synchronous reads. Else (a container's sectors to decode, the end of
  // the image, or a read that fails) the library reads the piece, and says
  // why it cannot, so that a file keeps the same bytes before a damage.
  async piece(e, at) {
    const direct = await this.directPiece(e, at, Math.min(CHUNK, e.size - at));
    if (direct) return direct;
    const { core } = this;
    if (!this.buffer) this.buffer = core._malloc(CHUNK);
    const got = core.readFile(e.path, e.sector, e.size, at, this.buffer, CHUNK);
    if (got < 0) return core.lastError();
    return got === 0 ? 0 : core.HEAPU8.slice(this.buffer, this.buffer + got);
  }

  // The n bytes from at read from the spans the library gives, or null.
  async directPiece(e, at, n) {
    const { core } = this;
    const reads = [];
    for (let got = 0; got < n;) {
      const spot = core.direct(e.sector, e.size, at + got, n - got);
      if (spot.length !== 3) return null;
      const file = this.files[spot[0]];
      if (!(file instanceof Blob)) return null;
      reads.push(this.windows.read(file, spot[1], spot[2]));
      got += spot[2];
    }
    let parts;
    try {
      parts = await Promise.all(reads);
    } catch (err) {
      return null;
    }
    if (parts.reduce((sum, p) => sum + p.length, 0) !== n) return null;
    if (parts.length === 1) return parts[0];
    const whole = new Uint8Array(n);
    let to = 0;
    for (const p of parts) { whole.set(p, to); to += p.length; }
    return whole;
  }

  async file(e, dir, name, writer, failures) {
    try {
      // Each piece is asked for before the one in hand is written, so that
      // reading the image and writing the file go on at the same time.
      let ahead = e.size > 0 ? this.piece(e, 0) : null;
      for (let at = 0; at < e.size;) {
        await this.pause();
        const bytes = await ahead;
        const failed = !(bytes instanceof Uint8Array);
        const after = failed ? e.size : at + bytes.length;
        ahead = after < e.size ? this.piece(e, after) : null;
        if (failed) {
          failures.push({ path: e.path, message: bytes !== 0 ? bytes
            : `Data of ${e.path} is cut short by the end of the image: ${at} of ${e.size} bytes extracted` });
          break;
        }
        await writer.write(bytes, at);
        at += bytes.length;
        this.done.bytes += bytes.length;
      }
      await writer.close();
      this.done.files++;
    } catch (err) {
      await writer.drop();
      await dir.removeEntry(name).catch(() => {});
      throw err;
    }
  }
}

export async function extractTo(core, files, root, only, progress, isCancelled) {
  if (!root || typeof root.getDirectoryHandle !== 'function') throw new Error('extractTo needs a FileSystemDirectoryHandle');
  const failures = [];
  const list = choose(JSON.parse(core.entries()), only, failures);
  const run = new Run(core, files, root, list, progress, isCancelled);
  // Each entry's failures, in the walk's order whatever order they come in.
  const found = list.map(() => []);
  run.tell(true);
  // An entry whose path another lane is writing (an image naming a file
  // twice) waits for it, so that the later one is what is left, as in order.
  const busy = new Map();
  let next = 0, stop = null;
  async function lane() {
    while (next < list.length && !stop) {
      const i = next++;
      const key = list[i].path;
      const before = busy.get(key);
      const done = (async () => {
        if (before) await before;
        await run.pause();
        await run.entry(list[i], found[i]);
      })();
      const mine = done.catch(() => {});
      busy.set(key, mine);
      try {
        await done;
      } catch (err) {
        stop = stop || err;
      } finally {
        if (busy.get(key) === mine) busy.delete(key);
      }
    }
  }
  try {
    await Promise.all(Array.from({ length: LANES }, lane));
  } finally {
    if (run.buffer) core._free(run.buffer);
  }
  if (stop) throw stop;
  run.tell(true);
  return { files: run.done.files, bytes: run.done.bytes, failures: failures.concat(...found) };
}
