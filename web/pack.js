// packImage, in a worker of its own: the library's writer (WriteImage), fed
// from File objects read by slices (FileReaderSync). The writer's calls are
// synchronous; where the chosen file can be written only through its
// asynchronous writable stream, two ways lead there:
//  - straight: where the worker is cross-origin isolated, a second worker
//    (sink.js) holds the chosen file's writable stream, and the writer's
//    bytes go to it through shared memory as they are made. The stream
//    writes into a file of the browser's own beside the chosen one, put in
//    its place only by close(): a failed or cancelled run aborts it and
//    leaves the chosen file as it was.
//  - staged: elsewhere, the image is written into a staged file of the
//    origin-private file system through a synchronous access handle, and
//    copied into the chosen file once whole.
// With no file chosen, the staged file itself is handed back as a File.
import { stage, browserCause, readCause } from './out.js';

const COPY_CHUNK = 8 << 20;
// The WASI numbers the glue's file calls return.
const EIO = 29, ENOENT = 44, EPERM = 63;

// ---- the ring between the writer and the sink -----------------------------------------
// `meta` (a SharedArrayBuffer of META_BYTES) holds the counters, a request
// per slot and the cause of a failure; `data` holds SLOTS slots of
// SLOT_BYTES. The writer fills a slot, with writes that follow each other
// joined into one, and publishes it (HEAD); the sink copies it out and
// frees it (TAIL), then carries it out (DONE). A failure the sink meets
// sets FAILED and its cause; the requests after it are freed and dropped.
// STOP is the caller's: STOPPING once it cancels, unless the writer made it
// COMMITTING first (the image is whole and the stream being closed).
export const SLOTS = 4, SLOT_BYTES = 4 << 20;
export const HEAD = 0, TAIL = 1, DONE = 2, FAILED = 3, STOP = 4, CAUSE_LENGTH = 5;
export const STOPPING = 1, COMMITTING = 2;
// Request k: its kind at OP + 2k, its length at OP + 2k + 1 (32-bit words),
// its position at POSITIONS + 8k (bytes, a double).
export const OP = 8, POSITIONS = 256, CAUSE = 512, CAUSE_BYTES = 512, META_BYTES = CAUSE + CAUSE_BYTES;
export const WRITE = 1, TRUNCATE = 2, CLOSE = 3, ABORT = 4;

// The writer's end of the ring: the file calls outFs makes, answered at
// once; the bytes reach the chosen file behind them, and a failure shows
// at the next call (flush waits for everything before it). The size is
// kept here; the image is never read back.
class Straight {
  constructor(meta, data) {
    this.ctl = new Int32Array(meta);
    this.at = new Float64Array(meta, POSITIONS, SLOTS);
    this.cause = new Uint8Array(meta, CAUSE, CAUSE_BYTES);
    this.data = new Uint8Array(data);
    this.head = 0;      // requests published
    this.open = -1;     // the slot being filled, not yet published
    this.from = 0;      // its position and length
    this.filled = 0;
    this.length = 0;    // the file's size
  }

  stopped() { return Atomics.load(this.ctl, STOP) === STOPPING; }

  // True when the run may commit: no cancel came first, and none counts now.
  commit() { return Atomics.compareExchange(this.ctl, STOP, 0, COMMITTING) === 0; }

  // Throws what stops the run: a cancel, or the sink's failure.
  check() {
    if (this.stopped()) throw new DOMException('The operation was cancelled', 'AbortError');
    if (Atomics.load(this.ctl, FAILED) !== 0) {
      const n = Atomics.load(this.ctl, CAUSE_LENGTH);
      throw new Error(new TextDecoder().decode(this.cause.slice(0, n)));
    }
  }

  // A free slot, waited for; a cancel or a failure ends the wait.
  slot() {
    for (;;) {
      this.check();
      const tail = Atomics.load(this.ctl, TAIL);
      if (this.head - tail < SLOTS) return this.head % SLOTS;
      Atomics.wait(this.ctl, TAIL, tail, 100);
    }
  }

  publish(k, op, position, length) {
    this.ctl[OP + 2 * k] = op;
    this.ctl[OP + 2 * k + 1] = length;
    this.at[k] = position;
    Atomics.store(this.ctl, HEAD, ++this.head);
    Atomics.notify(this.ctl, HEAD);
  }

  send() {
    if (this.open < 0) return;
    this.publish(this.open, WRITE, this.from, this.filled);
    this.open = -1;
  }

  write(given, position) {
    this.check();
    // The glue hands its heap as signed bytes: the same bytes, seen unsigned
    // (a copy between two views of one kind is a plain copy).
    const view = new Uint8Array(given.buffer, given.byteOffset, given.byteLength);
    for (let done = 0; done < view.length;) {
      const at = position + done;
      if (this.open >= 0 && (at !== this.from + this.filled || this.filled === SLOT_BYTES)) this.send();
      if (this.open < 0) {
        this.open = this.slot();
        this.from = at;
        this.filled = 0;
      }
      const n = Math.min(SLOT_BYTES - this.filled, view.length - done);
      this.data.set(view.subarray(done, done + n), this.open * SLOT_BYTES + this.filled);
      this.filled += n;
      done += n;
    }
    this.length = Math.max(this.length, position + view.length);
    return view.length;
  }

  read() {
    throw new Error('an image written straight into the chosen file is not read back');
  }

  size() { return this.length; }

  truncate(size) {
    this.check();
    this.send();
    this.publish(this.slot(), TRUNCATE, size, 0);
    this.length = size;
  }

  // Returns once the sink has carried out every request before.
  flush() {
    this.send();
    for (;;) {
      this.check();
      const done = Atomics.load(this.ctl, DONE);
      if (done === this.head) return;
      Atomics.wait(this.ctl, DONE, done, 100);
    }
  }

  // A file the writer removes: what it wrote is dropped when the run ends.
  drop() {}
}

// A sink worker holding target's writable stream: {straight, stop,
// end(commit)}; null where it cannot start (its script refused, or no
// workers in workers), and then the run is staged. A stream the browser
// does not open is its error.
async function sinkFor(target) {
  const meta = new SharedArrayBuffer(META_BYTES);
  const data = new SharedArrayBuffer(SLOTS * SLOT_BYTES);
  let worker;
  try {
    worker = new Worker(new URL('./sink.js', import.meta.url), { type: 'module' });
  } catch (e) {
    return null;
  }
  // The sink answers twice: once its stream is open, and once it is closed
  // or aborted; a sink that fails to start or dies is `lost`.
  let answer = null, lost = false;
  const answered = () => new Promise((resolve) => {
    answer = resolve;
    if (lost) resolve({ lost });
  });
  worker.onmessage = (event) => answer && answer(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    lost = true;
    if (answer) answer({ lost });
  };
  const first = answered();
  worker.postMessage({ target, meta, data });
  const ready = await first;
  if (ready.lost) {
    worker.terminate();
    return null;
  }
  if (!ready.ok) {
    worker.terminate();
    throw new DOMException(ready.message, ready.name);
  }
  const straight = new Straight(meta, data);
  return {
    straight,
    // STOP alone, for the caller's cancel.
    stop: new Int32Array(meta, STOP * 4, 1),
    // close() (commit) or abort(): the sink's answer, {ok} or {ok: false, name, message}.
    async end(commit) {
      const last = answered();
      straight.open = -1;  // flushed already when committed; else dropped
      // After a failure or a cancel the sink still frees its slots, but one
      // that is gone frees none: the stream then goes with the worker.
      const k = await new Promise((resolve) => {
        const start = Date.now();
        const poll = () => {
          if (straight.head - Atomics.load(straight.ctl, TAIL) < SLOTS) resolve(straight.head % SLOTS);
          else if (Date.now() - start > 10000) resolve(-1);
          else setTimeout(poll, 20);
        };
        poll();
      });
      if (k < 0) {
        worker.terminate();
        return { ok: false, name: 'Error', message: 'the browser stopped answering' };
      }
      straight.publish(k, commit ? CLOSE : ABORT, 0, 0);
      // The sink ends by itself once it has answered.
      const r = await last;
      if (!r.lost) return r;
      worker.terminate();
      return { ok: false, name: 'Error', message: 'the browser stopped answering' };
    },
  };
}

// ---- what to pack -------------------------------------------------------------------

// Every file (and empty directory) below a directory handle, with its path.
async function walk(dir, prefix, out) {
  let any = false;
  for await (const [name, handle] of dir.entries()) {
    any = true;
    const path = prefix ? `${prefix}/${name}` : name;
    if (handle.kind === 'directory') await walk(handle, path, out);
    else out.push({ path, file: await handle.getFile() });
  }
  if (!any && prefix) out.push({ path: prefix, dir: true });
}

async function sources(a) {
  if (a.dir) {
    const out = [];
    await walk(a.dir, '', out);
    return out;
  }
  return a.files;
}

// ---- the output: the one file the writer makes in /out --------------------------------
// The writer makes a temporary file beside the image, writes it, flushes it
// and renames it into place: all of that lands in one file, `file` (the
// staged file's synchronous access handle, or the straight way's ring). A
// second file (a split image's next part) has nowhere to go: it is
// refused, and refused() says why. A write the browser refuses (the disk or
// the site's storage full) is EIO, its cause kept for the message.
function outFs(FS, file) {
  let made = null, refusal = null;
  const io = (what) => {
    try {
      return what();
    } catch (e) {
      refusal = refusal || `writing the image failed: ${browserCause(e)}`;
      throw new FS.ErrnoError(EIO);
    }
  };
  const fs = {
    refused: () => refusal,
    mount: () => fs.node(null, '/', 0o40777),
    node(parent, name, mode) {
      if (parent && !FS.isDir(mode) && made) {
        refusal = `packImage writes one file; the writer asked for a second one (${name})`;
        throw new FS.ErrnoError(EPERM);
      }
      const node = FS.createNode(parent, name, mode, 0);
      node.node_ops = fs.nodeOps;
      node.stream_ops = fs.streamOps;
      node.timestamp = Date.now();
      if (FS.isDir(mode)) node.contents = {};
      else if (parent) {
        parent.contents[name] = node;
        made = node;
      }
      return node;
    },
    nodeOps: {
      getattr: (node) => ({
        dev: 7, ino: node.id, mode: node.mode, nlink: 1, uid: 0, gid: 0, rdev: 0,
        size: FS.isDir(node.mode) ? 4096 : file.size(),
        atime: new Date(node.timestamp), mtime: new Date(node.timestamp), ctime: new Date(node.timestamp),
        blksize: 4096, blocks: 0,
      }),
      setattr(node, attr) {
        if (attr.mode !== undefined) node.mode = attr.mode;
        if (attr.size !== undefined) io(() => file.truncate(attr.size));
      },
      lookup() { throw new FS.ErrnoError(ENOENT); },
      mknod: (parent, name, mode) => fs.node(parent, name, mode),
      rename(node, newDir, newName) {
        delete node.parent.contents[node.name];
        node.name = newName;
        node.parent = newDir;
        newDir.contents[newName] = node;
      },
      unlink(parent, name) {
        const node = parent.contents[name];
        delete parent.contents[name];
        if (node === made) {
          made = null;
          file.drop();
        }
      },
      readdir: (node) => ['.', '..', ...Object.keys(node.contents || {})],
    },
    streamOps: {
      read: (stream, buffer, offset, length, position) =>
        io(() => file.read(buffer.subarray(offset, offset + length), position)),
      write: (stream, buffer, offset, length, position) =>
        io(() => file.write(buffer.subarray(offset, offset + length), position)),
      llseek(stream, offset, whence) {
        const base = whence === 1 ? stream.position : whence === 2 ? file.size() : 0;
        return base + offset;
      },
      fsync: () => { io(() => file.flush()); return 0; },
    },
  };
  return fs;
}

// A staged file's synchronous access handle, as outFs takes a file.
function stagedFile(sync) {
  return {
    read: (view, at) => sync.read(view, { at }),
    write: (view, at) => sync.write(view, { at }),
    size: () => sync.getSize(),
    truncate: (size) => sync.truncate(size),
    flush: () => sync.flush(),
    drop: () => sync.truncate(0),
  };
}

// ---- the run -------------------------------------------------------------------------

async function copyInto(sync, target, progress, total) {
  const w = await target.createWritable({ keepExistingData: false });
  try {
    const size = sync.getSize();
    const buf = new Uint8Array(COPY_CHUNK);
    for (let at = 0; at < size;) {
      const n = sync.read(buf, { at });
      if (n <= 0) throw new Error('reading the staged image failed');
      await w.write(buf.slice(0, n));
      at += n;
      progress({ ...total, phase: 'copy', copied: at, copiedTotal: size });
    }
    await w.close();
  } catch (e) {
    await w.abort().catch(() => {});
    throw e;
  }
}

// The writer's reads of the files to pack; a file the browser cannot read
// any more (changed or removed since it was chosen) is EIO, and the reason
// is kept for the message. A run cancelled (stopped() true) reads no more.
function feed(list, progress, total, stopped = () => false) {
  const reader = new FileReaderSync();
  let last = 0;
  const state = { problem: null };
  globalThis.xdPackRead = (index, offset, view) => {
    const e = list[index];
    if (stopped()) return EIO;
    try {
      const bytes = new Uint8Array(reader.readAsArrayBuffer(e.file.slice(offset, offset + view.length)));
      if (bytes.length !== view.length) {
        state.problem = `${e.path} could not be read: it changed after it was chosen (now ${e.file.size} bytes)`;
        return EIO;
      }
      view.set(bytes);
      total.bytes += bytes.length;
      if (offset + view.length >= e.file.size) total.files++;
      const now = Date.now();
      if (now - last > 100) { last = now; progress({ ...total, phase: 'pack' }); }
      return 0;
    } catch (err) {
      state.problem = `${e.path} could not be read: ${readCause(err)}`;
      return EIO;
    }
  };
  return state;
}

// Runs the writer into /out/NAME on file; throws its message (with the
// cause kept by the file calls or the reads) when it fails.
function write(core, a, entries, file, reads) {
  const fs = outFs(core.FS, file);
  core.FS.mkdir('/out');
  core.FS.mount(fs, {}, '/out');
  const message = core.pack(JSON.stringify(entries), `/out/${a.name || 'image'}`, a.format === 'cci', a.created);
  if (message) {
    const why = fs.refused() || reads.problem;
    throw new Error(why ? `${message} (${why})` : message);
  }
}

// Straight into the chosen file. The caller's cancel sets STOP (handed
// over with the 'start' progress): the writer fails at its next call, the
// stream is aborted and the run ends with an AbortError. Once the image is
// whole and flushed, a cancel comes too late: the stream is closed.
async function packStraight(core, a, sink, list, entries, total, progress) {
  const { straight } = sink;
  progress({ ...total, phase: 'start', stop: sink.stop });
  let committed = false;
  try {
    const reads = feed(list, progress, total, () => straight.stopped());
    try {
      write(core, a, entries, straight, reads);
      straight.flush();
    } catch (e) {
      if (straight.stopped()) throw new DOMException('The operation was cancelled', 'AbortError');
      throw e;
    }
    if (!straight.commit()) throw new DOMException('The operation was cancelled', 'AbortError');
    progress({ ...total, phase: 'pack' });
    committed = true;
    const r = await sink.end(true);
    if (!r.ok) throw new DOMException(r.message, r.name);
    return { files: total.filesTotal, bytes: straight.size() };
  } finally {
    if (!committed) await sink.end(false);
  }
}

export async function pack(core, a, progress) {
  const list = await sources(a);
  const total = { files: 0, bytes: 0, filesTotal: 0, bytesTotal: 0 };
  for (const e of list) if (!e.dir) { total.filesTotal++; total.bytesTotal += e.file.size; }
  const entries = list.map((e) => ({ path: e.path, dir: !!e.dir, size: e.dir ? 0 : e.file.size }));
  if (a.target && self.crossOriginIsolated && typeof a.target.createWritable === 'function') {
    const sink = await sinkFor(a.target);
    if (sink) return packStraight(core, a, sink, list, entries, total, progress);
  }
  const staged = await stage();
  progress({ ...total, phase: 'start', staging: staged.name });
  const sync = await staged.handle.createSyncAccessHandle();
  let keep = false;
  try {
    write(core, a, entries, stagedFile(sync), feed(list, progress, total));
    sync.flush();
    const size = sync.getSize();
    progress({ ...total, phase: 'pack' });
    if (!a.target) {
      sync.close();
      keep = true;
      const file = new File([await staged.handle.getFile()], a.name || 'image', { type: 'application/octet-stream' });
      return { files: total.filesTotal, bytes: size, file };
    }
    await copyInto(sync, a.target, progress, total);
    return { files: total.filesTotal, bytes: size };
  } finally {
    if (!keep) {
      sync.close();
      await staged.dir.removeEntry(staged.name).catch(() => {});
    }
  }
}
