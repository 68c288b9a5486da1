// Reading the image's Files in a worker. What costs is not the bytes but how
// they are asked for: each read of a File's slice (FileReaderSync,
// arrayBuffer(), or a slice's stream) is a new request to the browser, and
// each lands in a new buffer the worker must fault in. A Reader keeps one
// byte stream of its File open and reads it forward into the caller's own
// buffers (a "byob" reader), so that reading a whole image costs the browser
// about a third of the work of reading it by slices. Reads at increasing
// offsets go on along the stream, the bytes between read through; a read
// behind it, or far ahead, opens a new stream there.
// In a worker, one stream is open at a time (Chromium was seen to crash with
// two read at once), and reads run one after another, in the order asked.
// Where a browser's File stream takes no such reader, slices are read with
// arrayBuffer().

let byob = typeof ReadableStreamBYOBReader === 'function';
// A gap up to SKIP bytes is read through rather than opening a new stream
// (in Chromium a new stream costs about what reading a few MiB does).
const SKIP = 4 << 20;
const SCRATCH = 1 << 20;

let turn = Promise.resolve();
let open = null;

export class Reader {
  constructor(blob) {
    this.blob = blob;
    this.reader = null;
    this.pos = 0;
    this.scratch = null;
  }

  // The n bytes from at: a Uint8Array, shorter than n only where the File
  // ends. They are read into buffer when it is given and large enough (an
  // ArrayBuffer: it is handed to the stream, and comes back as the returned
  // view's buffer, which a caller that reads again passes in its place).
  // Rejects as the browser does when the File cannot be read (changed or
  // removed on disk).
  read(at, n, buffer = null) {
    const p = turn.then(() => this.take(at, n, buffer));
    turn = p.catch(() => {});
    return p;
  }

  // Lets the stream go; resolves once it is gone.
  close() {
    if (!this.reader) return Promise.resolve();
    const gone = this.reader.cancel().catch(() => {});
    this.reader = null;
    if (open === this) open = null;
    return gone;
  }

  // Lets the stream go for good: reads asked after, or still waiting for
  // their turn, fail instead of opening another.
  end() {
    this.ended = true;
    return this.close();
  }

  async take(at, n, buffer) {
    if (this.ended) throw new Error('the reader was closed');
    if (!byob) return new Uint8Array(await this.blob.slice(at, at + n).arrayBuffer());
    if (this.reader && (at < this.pos || at - this.pos > SKIP)) this.close();
    if (!this.reader) {
      if (open) open.close();
      try {
        this.reader = this.blob.slice(at).stream().getReader({ mode: 'byob' });
      } catch (e) {
        byob = false;  // a File stream that is not a byte stream
        return this.take(at, n, buffer);
      }
      this.pos = at;
      open = this;
    }
    try {
      while (this.pos < at) {
        if (!this.scratch) this.scratch = new ArrayBuffer(SCRATCH);
        const { done, value } = await this.reader.read(new Uint8Array(this.scratch, 0, Math.min(SCRATCH, at - this.pos)));
        this.scratch = value ? value.buffer : null;
        if (done) {
          this.close();
          return new Uint8Array(0);
        }
        this.pos += value.byteLength;
      }
      let buf = buffer && buffer.byteLength >= n ? buffer : new ArrayBuffer(Math.max(n, 1));
      let got = 0;
      while (got < n) {
        const { done, value } = await this.reader.read(new Uint8Array(buf, got, n - got));
        if (value) buf = value.buffer;
        if (done) {
          this.close();
          break;
        }
        got += value.byteLength;
        this.pos += value.byteLength;
      }
      return new Uint8Array(buf, 0, got);
    } catch (err) {
      this.close();
      throw err;
    }
  }
}

// The Files read by a feed (feed.js), for a thread that sums or writes
// while the reads go on. reader(part) reads as a Reader does; close() lets
// every stream go. A feed that cannot start, or fails, leaves the reads to
// Readers here.
export class Feed {
  constructor(files) {
    this.local = files.map((f) => (f instanceof Blob ? new Reader(f) : null));
    this.asked = new Map();
    this.next = 0;
    try {
      this.worker = new Worker(new URL('./feed.js', import.meta.url), { type: 'module' });
    } catch (e) {
      this.worker = null;  // no workers of a worker here
      return;
    }
    this.worker.onmessage = ({ data: m }) => {
      const key = m.closed !== undefined ? `c${m.closed}` : m.id;
      const p = this.asked.get(key);
      if (!p) return;
      this.asked.delete(key);
      if (m.error) {
        const e = new Error(m.error.message);
        e.name = m.error.name || 'Error';
        p.reject(e);
      } else {
        p.resolve(m.view);
      }
    };
    this.worker.onerror = (e) => {
      e.preventDefault();
      this.fail(new Error(`the image's reader failed: ${e.message || 'it could not start'}`));
    };
    this.worker.postMessage({ files });
  }

  fail(err) {
    if (!this.worker) return;
    this.worker.terminate();
    this.worker = null;
    for (const [key, p] of this.asked) (String(key).startsWith('c') ? p.resolve : p.reject)(err);
    this.asked.clear();
  }

  ask(key, message, transfer) {
    return new Promise((resolve, reject) => {
      this.asked.set(key, { resolve, reject });
      this.worker.postMessage(message, transfer);
    });
  }

  reader(part) {
    if (!this.local[part]) return null;
    return {
      read: (at, n, buffer = null) => {
        if (!this.worker) return this.local[part].read(at, n, buffer);
        const buf = buffer && buffer.byteLength >= n ? buffer : new ArrayBuffer(Math.max(n, 1));
        const id = this.next++;
        return this.ask(id, { id, part, at, n, buffer: buf }, [buf]);
      },
    };
  }

  // Lets every stream go, here and in the feed, and ends the feed.
  async close() {
    await Promise.all(this.local.map((r) => r && r.end()));
    if (!this.worker) return;
    const id = this.next++;
    await this.ask(`c${id}`, { close: id });
    this.fail(new Error('the image was closed'));
  }
}
