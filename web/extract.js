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
// The worker's own reads go along one stream of each File (read.js), into
// buffers used again once the pieces read into them are written.
import { writerFor, browserCause } from './out.js';
import { Reader, Feed } from './read.js';

const CHUNK = 16 << 20;
// What the worker reads of a File at once, at least.
const WINDOW = 4 << 20;
// Files written at a time by the image's worker itself.
const LANES = 4;
// Lanes: workers of their own that write files whose bytes lie as they are
// in the image's files (lane.js).
const LANE_WORKERS = 4;
// What a lane is given at once: up to BATCH_FILES files of BATCH_BYTES.
const BATCH_FILES = 64;
const BATCH_BYTES = 32 << 20;

// Lets the messages waiting for this worker in (a "cancel"): a message to
// itself, which, unlike a timer, a browser does not hold back in a
// background tab.
const turn = new MessageChannel();
const turnWaiting = [];
turn.port1.onmessage = () => turnWaiting.shift()();
export function letMessagesIn() {
  return new Promise((resolve) => {
    turnWaiting.push(resolve);
    turn.port2.postMessage(0);
  });
}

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
export function dirAt(root, path, cache) {
  if (path === '') return Promise.resolve(root);
  if (cache.has(path)) return cache.get(path);
  const slash = path.lastIndexOf('/');
  const made = dirAt(root, slash < 0 ? '' : path.slice(0, slash), cache)
    .then((parent) => parent.getDirectoryHandle(path.slice(slash + 1), { create: true }));
  cache.set(path, made);
  made.catch(() => cache.delete(path));
  return made;
}

// Windows of the image's Files, the few last kept: a piece of data found
// whole in one is taken from it. A window's buffer is read into again once
// it is no longer kept and every piece given out of it has been handed back
// (done): a buffer faulted in anew for each read costs the worker more than
// reading it.
const POOLED = 8;  // buffers kept for reuse, of each size

class Windows {
  constructor(files, feed) {
    this.kept = [];
    this.feed = feed ? new Feed(files) : null;
    this.readers = files.map((f, i) => (!(f instanceof Blob) ? null : this.feed ? this.feed.reader(i) : new Reader(f)));
    this.sizes = files.map((f) => f.size);
    this.pool = new Map();     // buffer size -> ArrayBuffers free to read into
    this.from = new WeakMap();  // a piece given out -> its window
  }

  fetch(part, at, n, size) {
    const w = { part, at, n, refs: 0, kept: true };
    const free = this.pool.get(size);
    w.bytes = this.readers[part].read(at, n, (free && free.pop()) || new ArrayBuffer(size));
    return w;
  }

  window(part, at) {
    const w = this.fetch(part, at, Math.min(WINDOW, this.sizes[part] - at), WINDOW);
    this.kept.unshift(w);
    if (this.kept.length > LANES) this.let(this.kept.pop());
    return w;
  }

  read(part, at, n) {
    let w = this.kept.find((k) => k.part === part && k.at <= at && at + n <= k.at + k.n);
    if (!w && n >= WINDOW) {
      // A piece as large as a window is read alone and not kept, so that
      // the memory held stays a few windows.
      w = this.fetch(part, at, n, Math.max(n, CHUNK));
      w.kept = false;
    }
    if (!w) {
      // A piece that begins in a window kept and runs past its end: the
      // next window starts where that one ends, so that the File's stream
      // reads on instead of starting again behind, and the piece is put
      // together from the two.
      const last = this.kept.find((k) => k.part === part && k.at <= at && at < k.at + k.n);
      if (!last) return this.give(this.window(part, at), at, n);
      if (last.at + last.n >= this.sizes[part]) return this.give(last, at, n);  // the File ends there
      last.refs++;
      const next = this.window(part, last.at + last.n);
      next.refs++;
      const joined = Promise.all([last.bytes, next.bytes]).then(([a, b]) => {
        const head = a.subarray(Math.min(a.length, at - last.at));
        const tail = head.length === last.at + last.n - at ? b.subarray(0, Math.min(b.length, n - head.length)) : b.subarray(0, 0);
        const whole = new Uint8Array(head.length + tail.length);
        whole.set(head);
        whole.set(tail, head.length);
        return whole;
      });
      const letGo = () => {
        last.refs--;
        next.refs--;
        this.reuse(last);
        this.reuse(next);
      };
      joined.then(letGo, letGo);
      return joined;
    }
    return this.give(w, at, n);
  }

  give(w, at, n) {
    w.refs++;
    return w.bytes.then((b) => {
      const piece = b.subarray(at - w.at, at - w.at + Math.min(n, b.length - (at - w.at)));
      this.from.set(piece, w);
      return piece;
    });
  }

  // A piece given out by read() is done with: nothing holds its bytes.
  done(piece) {
    const w = this.from.get(piece);
    if (!w) return;
    this.from.delete(piece);
    w.refs--;
    this.reuse(w);
  }

  let(w) {
    w.kept = false;
    this.reuse(w);
  }

  reuse(w) {
    if (w.kept || w.refs > 0 || w.reused) return;
    w.reused = true;
    w.bytes.then((b) => {
      const size = b.buffer.byteLength;
      if (!this.pool.has(size)) this.pool.set(size, []);
      const free = this.pool.get(size);
      if (free.length < POOLED) free.push(b.buffer);
    }, () => {});
  }

  close() {
    this.pool.clear();
    if (this.feed) return this.feed.close();
    return Promise.all(this.readers.map((r) => r && r.end()));
  }
}

export function cannotCreateText(path, err) {
  return `ERROR 139: Could not create ${path} (${browserCause(err)})`;
}

export class Run {
  constructor(core, files, root, list, progress, isCancelled, { feed = false } = {}) {
    Object.assign(this, { core, files, root, progress, isCancelled });
    this.cache = new Map();
    this.done = { files: 0, bytes: 0 };
    this.total = { files: 0, bytes: 0 };
    for (const e of list) if (e.type === 'file') { this.total.files++; this.total.bytes += e.size; }
    this.lastTick = 0;
    this.windows = new Windows(files, feed);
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
    if (this.tell(false)) await letMessagesIn();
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
    // Not flushed file by file, as the lanes' files are not: in Firefox,
    // where every file is written here, each flush is one more wait for
    // the disk.
    let writer;
    try {
      writer = await writerFor(fileHandle, { flush: false });
    } catch (err) {
      await dir.removeEntry(path.slice(slash + 1)).catch(() => {});
      this.cannotCreate(failures, path, err);
      return;
    }
    await this.file(e, dir, path.slice(slash + 1), writer, failures);
  }

  // Lets go what the run holds: the library's buffer, the Files' streams
  // (a File's stream left open when the worker ends was seen to stall the
  // browser's file system for the whole page).
  async close() {
    if (this.buffer) this.core._free(this.buffer);
    this.buffer = 0;
    await this.windows.close();
  }

  cannotCreate(failures, path, err) {
    failures.push({ path, message: cannotCreateText(path, err) });
  }

  // Where a file's bytes lie as they are in the image's files:
  // [[part, at, n], ...] covering it whole, or null (bytes to decode, a
  // part that is not a File, or the end of what the image holds).
  spans(e) {
    const out = [];
    for (let got = 0; got < e.size;) {
      const spot = this.core.direct(e.sector, e.size, got, e.size - got);
      if (spot.length !== 3 || !(this.files[spot[0]] instanceof Blob) || spot[2] <= 0) return null;
      out.push([spot[0], spot[1], spot[2]]);
      got += spot[2];
    }
    return out;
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
      reads.push(this.windows.read(spot[0], spot[1], spot[2]));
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
        this.windows.done(bytes);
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

// Whether this worker can start workers of its own that read the picked
// files (the lanes, the archive's feed). Not in Firefox: its content
// process was seen to go down now and then with such workers (lanes
// reading and writing files at once; a feed reading for an archive made
// after a stopped one); there this worker does their work itself.
export function helpersCan() {
  return typeof Worker === 'function' && !/Firefox\//.test(navigator.userAgent);
}

// Lane workers, started before the run knows what they will write, so
// that their start overlaps its own.
function startLanes(run, count) {
  return Array.from({ length: count }, () => {
    const lane = new Worker(new URL('./lane.js', import.meta.url), { type: 'module' });
    // One that fails before the run takes it is told then (laneRun).
    lane.onerror = (e) => {
      e.preventDefault();
      lane.failed = e.message || 'it could not start';
    };
    lane.postMessage({ op: 'start', files: run.files, root: run.root });
    return lane;
  });
}

// The lanes: the workers started, given batches of the files in want (walk
// order: [index, entry, spans]) as they finish the ones in hand. Their
// failures go to found; the files they could not read come back in again.
// Resolves when every batch is done, or, once stop() is called or a lane
// fails, when every lane has stopped: then it rejects.
function laneRun(run, started, want, found, again) {
  // Batches follow the files' places in the image; each lane starts on a
  // share of its own, in order, so that it reads one stream along it, and
  // once its share is done takes the last batch of the largest share left.
  const place = ([, , spans]) => spans[0] || [0, 0];  // an empty file has none
  want.sort((a, b) => place(a)[0] - place(b)[0] || place(a)[1] - place(b)[1]);
  const batches = [];
  for (let k = 0; k < want.length;) {
    const items = [];
    let bytes = 0;
    while (k < want.length && items.length < BATCH_FILES && (items.length === 0 || bytes + want[k][1].size <= BATCH_BYTES)) {
      const [i, e, spans] = want[k++];
      items.push({ i, path: e.path, size: e.size, spans });
      bytes += e.size;
    }
    batches.push({ id: batches.length, items, bytes });
  }
  const count = Math.min(started.length, batches.length);
  for (const lane of started.splice(count)) lane.terminate();
  const shares = Array.from({ length: count }, () => []);
  const total = batches.reduce((sum, b) => sum + b.bytes + 1, 0);
  let sum = 0;
  for (const b of batches) {
    shares[Math.min(count - 1, Math.floor(sum * count / total))].push(b);
    sum += b.bytes + 1;
  }
  const left = (share) => share.reduce((n, b) => n + b.bytes + 1, 0);
  const nextFor = (k) => {
    if (shares[k].length) return shares[k].shift();
    let most = null;
    for (const share of shares) if (share.length && (!most || left(share) > left(most))) most = share;
    return most ? most.pop() : null;
  };
  const lanes = [];
  let open = 0, stopping = null;
  const stopped = new Set();
  let settle;
  const finished = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const end = () => {
    for (const l of lanes) l.terminate();
    if (stopping) settle.reject(stopping);
    else settle.resolve();
  };
  const give = (lane) => {
    const b = stopping ? null : nextFor(lanes.indexOf(lane));
    if (!b) return false;
    lane.postMessage({ op: 'batch', id: b.id, items: b.items });
    open++;
    return true;
  };
  const stop = (why) => {
    if (stopping) return;
    stopping = why;
    for (const l of lanes) l.postMessage({ op: 'cancel' });
  };
  // A lane that fails (one that cannot start) says nothing more: it counts
  // as stopped.
  const failed = (lane, why) => {
    stop(new Error(`a lane of the extraction failed: ${why}`));
    stopped.add(lane);
    if (stopped.size === lanes.length) end();
  };
  if (count === 0) return { finished: Promise.resolve(), stop: () => {} };
  for (const lane of started) {
    lanes.push(lane);
    lane.onmessage = ({ data: m }) => {
      if (m.progress) {
        run.done.files += m.progress.files;
        run.done.bytes += m.progress.bytes;
        run.tell(false);
      } else if (m.batch !== undefined) {
        open--;
        for (const [i, f] of m.failures) found[i].push(f);
        again.push(...m.again);
        if (!give(lane) && open === 0 && !stopping) end();
      } else if (m.fatal) {
        stop(new Error(browserCause(m.fatal)));
      } else if (m.stopped) {
        stopped.add(lane);
        if (stopped.size === lanes.length) end();
      }
    };
    lane.onerror = (e) => {
      e.preventDefault();
      failed(lane, e.message || 'it could not start');
    };
  }
  for (const lane of lanes) if (lane.failed) failed(lane, lane.failed);
  // Two batches to each lane, so that none waits between them.
  for (let round = 0; round < 2; ++round) for (const lane of lanes) give(lane);
  return { finished, stop };
}

// The entries at the indexes in which, written here, LANES at a time. An
// entry whose path another is writing (an image naming a file twice) waits
// for it, so that the later one is what is left, as in order.
async function ownRun(run, list, which, found) {
  const busy = new Map();
  let next = 0, stop = null;
  async function lane() {
    while (next < which.length && !stop) {
      const i = which[next++];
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
  await Promise.all(Array.from({ length: LANES }, lane));
  if (stop) throw stop;
}

export async function extractTo(core, files, entries, root, only, progress, isCancelled) {
  if (!root || typeof root.getDirectoryHandle !== 'function') throw new Error('extractTo needs a FileSystemDirectoryHandle');
  const failures = [];
  const list = choose(entries, only, failures);
  const run = new Run(core, files, root, list, progress, isCancelled);
  // Each entry's failures, in the walk's order whatever order they come in.
  const found = list.map(() => []);
  run.tell(true);
  // What the lanes write: files whose bytes lie as they are in the image's
  // files, under a name no other entry has. The rest is written here, in
  // the walk's order, at the same time: directories first, so that the
  // lanes find them made.
  const named = new Map();
  for (const e of list) if (e.type !== 'problem') named.set(e.path, (named.get(e.path) || 0) + 1);
  const want = [];
  const own = [];
  const lanesCan = helpersCan();
  const fileCount = list.reduce((n, e) => n + (e.type === 'file'), 0);
  const started = lanesCan ? startLanes(run, Math.min(LANE_WORKERS, Math.ceil(fileCount / BATCH_FILES))) : [];
  const again = [];
  let lanes = null, stop = null;
  try {
    list.forEach((e, i) => {
      const spans = lanesCan && e.type === 'file' && named.get(e.path) === 1 ? run.spans(e) : null;
      if (spans) want.push([i, e, spans]);
      else own.push(i);
    });
    for (const i of own) if (list[i].type === 'dir') await run.entry(list[i], found[i]);
    await run.pause();
    lanes = laneRun(run, started, want, found, again);
    const watch = setInterval(() => { if (isCancelled()) lanes.stop(abortError()); }, 50);
    const mine = ownRun(run, list, own.filter((i) => list[i].type !== 'dir'), found);
    try {
      await Promise.all([mine.catch((err) => { lanes.stop(err); throw err; }), lanes.finished]);
    } catch (err) {
      // Whichever failed first is what is told; the other side stops.
      await Promise.allSettled([mine, lanes.finished]);
      stop = err;
    } finally {
      clearInterval(watch);
    }
    // Files a lane could not read: read through the library, which says why.
    again.sort((a, b) => a - b);
    for (const i of stop ? [] : again) {
      await run.pause();
      await run.entry(list[i], found[i]);
    }
  } finally {
    if (!lanes) for (const lane of started) lane.terminate();
    await run.close();
  }
  if (stop) throw stop;
  run.tell(true);
  return { files: run.done.files, bytes: run.done.bytes, failures: failures.concat(...found) };
}
