// A lane of extractTo: a worker of its own that writes whole files of the
// image into the chosen folder, reading their bytes itself from the image's
// Files where the library has said they lie as they are (spans). The image's
// worker hands out batches of files and keeps for itself what a lane cannot
// do: files it must decode, names given twice, and any file whose bytes a
// lane could not read (it reads them again through the library, which says
// why). Several lanes run at once: each file the browser makes, fills and
// closes costs time in its own threads, which lanes in several workers
// overlap, and one lane reads while another writes.
//
// In:  {op: 'start', files, root}, then {op: 'batch', id, items: [{i, path, size, spans: [[part, at, n], ...]}]},
//      {op: 'cancel'}.
// Out: {progress: {files, bytes}} (what was done since the last),
//      {batch: id, failures: [[i, {path, message}]], again: [i, ...]},
//      {fatal: {name, message}}, and after a cancel, once nothing is in hand, {stopped: true}.
import { writerFor } from './out.js';
import { dirAt, cannotCreateText, letMessagesIn } from './extract.js';
import { Reader } from './read.js';

let files = null, root = null, cancelled = false;
const dirs = new Map();
let done = { files: 0, bytes: 0 }, lastTick = 0;
let queue = Promise.resolve();

// Tells what was done, now and then, and then lets a "cancel" in.
async function tell(force) {
  const now = Date.now();
  if (!force && now - lastTick < 50) return;
  lastTick = now;
  if (done.files || done.bytes) self.postMessage({ progress: done });
  done = { files: 0, bytes: 0 };
  if (!force) await letMessagesIn();
}

// The image's bytes a batch needs, in the order its files are written:
// each file's pieces (up to WINDOW bytes) fall in windows of up to WINDOW
// bytes of one part, each read at once, so that one read serves many small
// files. A Reader per part goes on along its stream from window to window
// and from batch to batch (a lane is given batches that follow one another
// in the image). The window after the one in hand is asked for while its
// files are written; a window done with lends its buffer to the next.
const WINDOW = 16 << 20;
let readers = null;
const spare = [];
// The reads of the batches given and not yet begun, in the order given.
const waitingReads = [];

class Reads {
  constructor(items) {
    this.windows = [];
    this.current = -1;
    let w = null;
    for (const item of items) {
      item.pieces = [];
      for (const [part, at, n] of item.spans) {
        for (let off = 0; off < n; off += WINDOW) {
          const p = { part, at: at + off, n: Math.min(WINDOW, n - off) };
          if (!w || w.part !== part || p.at < w.at || p.at + p.n - w.at > WINDOW) {
            w = { part, at: p.at, end: p.at };
            this.windows.push(w);
          }
          w.end = Math.max(w.end, p.at + p.n);
          p.w = this.windows.length - 1;
          item.pieces.push(p);
        }
      }
    }
  }

  // Asks for window k; past the last window, for the first of the batch
  // waiting next, so that a lane does not wait for its first bytes at
  // each batch.
  start(k) {
    const w = this.windows[k];
    if (!w && k === this.windows.length && waitingReads[0]) waitingReads[0].start(0);
    if (!w || w.reading) return;
    w.reading = readers[w.part].read(w.at, w.end - w.at, spare.pop() || new ArrayBuffer(WINDOW));
    w.reading.catch(() => {});  // told when its bytes are asked for
  }

  // The bytes of piece p (a view, good until the next window is asked
  // for); throws when they cannot be read.
  async bytes(p) {
    if (p.w !== this.current) {
      this.let(this.windows[this.current]);
      this.current = p.w;
    }
    this.start(p.w);
    this.start(p.w + 1);
    const w = this.windows[p.w];
    if (!w.view) {
      const view = await w.reading;
      if (view.length !== w.end - w.at) throw new Error('short read');
      w.view = view;
    }
    return w.view.subarray(p.at - w.at, p.at - w.at + p.n);
  }

  // A window done with: its buffer, once read, is lent to the next read
  // (each buffer once: one lent twice would come to a read already handed
  // to the stream).
  let(w) {
    if (!w || !w.reading) return;
    if (w.view) {
      if (spare.length < 2) spare.push(w.view.buffer);
    } else {
      w.reading.then((view) => { if (spare.length < 2) spare.push(view.buffer); }, () => {});
    }
    w.view = w.reading = null;
  }

  // The batch is done: buffers read ahead come back.
  end() {
    for (const w of this.windows) this.let(w);
  }
}

// The streams are let go whenever the lane has nothing in hand: a File's
// stream left open when the worker ends was seen to stall the browser's
// file system for the whole page.
let waiting = 0;

function letStreamsGo() {
  return readers ? Promise.all(readers.map((r) => r.close())) : null;
}

class Fatal extends Error {}
class Cancelled extends Error {}

// Makes a file of the batch and opens it for writing: {dir, name, writer},
// or {dir, name, failure} when it cannot be made.
async function make(item) {
  const slash = item.path.lastIndexOf('/');
  const name = item.path.slice(slash + 1);
  let dir = null, handle = null;
  try {
    dir = await dirAt(root, slash < 0 ? '' : item.path.slice(0, slash), dirs);
    handle = await dir.getFileHandle(name, { create: true });
    return { dir, name, writer: await writerFor(handle, { flush: false }) };
  } catch (err) {
    // A file made but not opened is removed; whatever stood in the way of
    // making it (a folder of that name) is left alone.
    if (handle) await dir.removeEntry(name).catch(() => {});
    return { dir, name, failure: cannotCreateText(item.path, err) };
  }
}

// Writes one file, made: true when written whole, false when its bytes
// could not be read (nothing of it is left).
async function fill(item, made, reads) {
  const { dir, name, writer } = made;
  let wrote = 0;
  try {
    for (const p of item.pieces) {
      if (cancelled) throw new Cancelled();
      let bytes;
      try {
        bytes = await reads.bytes(p);
      } catch (err) {
        await writer.drop();
        await dir.removeEntry(name).catch(() => {});
        return false;
      }
      try {
        await writer.write(bytes, wrote);
      } catch (err) {
        throw new Fatal(err && err.message, { cause: err });
      }
      wrote += p.n;
      done.bytes += p.n;
      await tell(false);
    }
    await writer.close();
  } catch (err) {
    await writer.drop().catch(() => {});
    await dir.removeEntry(name).catch(() => {});
    throw err;
  }
  done.files++;
  await tell(false);
  return true;
}

// A batch: each file is made while the ones before it are read and
// written (making a file is a round trip to the browser, reading the
// image's bytes is not), AHEAD files at a time.
const AHEAD = 3;

async function batch(id, items, reads) {
  const failures = [], again = [];
  const making = [];
  const ask = (k) => {
    if (k < items.length && !making[k]) making[k] = make(items[k]);
  };
  try {
    for (let k = 0; k < items.length; ++k) {
      for (let j = k; j <= k + AHEAD; ++j) ask(j);
      const made = await making[k];
      making[k] = null;
      if (made.failure) {
        failures.push([items[k].i, { path: items[k].path, message: made.failure }]);
        continue;
      }
      if (cancelled) {
        await made.writer.drop();
        await made.dir.removeEntry(made.name).catch(() => {});
        throw new Cancelled();
      }
      if (!(await fill(items[k], made, reads))) again.push(items[k].i);
    }
  } finally {
    reads.end();
    // Files made ahead and not written are removed.
    for (const p of making) {
      if (!p) continue;
      const made = await p;
      if (made.writer) {
        await made.writer.drop().catch(() => {});
        await made.dir.removeEntry(made.name).catch(() => {});
      }
    }
  }
  await tell(true);
  if (--waiting === 0) await letStreamsGo();
  self.postMessage({ batch: id, failures, again });
}

self.onmessage = (event) => {
  const m = event.data;
  if (m.op === 'cancel') {
    cancelled = true;
    queue = queue.then(async () => {
      await letStreamsGo();
      self.postMessage({ stopped: true });
    });
    return;
  }
  if (m.op === 'start') {
    ({ files, root } = m);
    readers = files.map((f) => new Reader(f));
    return;
  }
  waiting++;
  const reads = new Reads(m.items);
  waitingReads.push(reads);
  queue = queue.then(() => {
    waitingReads.shift();
    return cancelled ? null : batch(m.id, m.items, reads);
  }).catch(async (err) => {
    await letStreamsGo();
    if (err instanceof Cancelled) return;
    cancelled = true;
    const cause = err instanceof Fatal ? err.cause : err;
    self.postMessage({ fatal: { name: cause && cause.name, message: cause && cause.message ? cause.message : String(cause) } });
  });
};
