// xdimage.js: Xbox disc images (XDVDFS) in the browser, on libxdimage
// compiled to WebAssembly. Every call runs in a Web Worker
// (xdimage-worker.js, beside this file); every failure is a rejected promise
// carrying the library's message. The objects are those the command line's
// --json prints (xdunpack --info/--list/--check --json).
const workerUrl = new URL('./xdimage-worker.js', import.meta.url);

function abortError(message) {
  return new DOMException(message || 'The operation was cancelled', 'AbortError');
}

// One worker and the calls in flight to it.
class Channel {
  constructor() {
    this.worker = new Worker(workerUrl, { type: 'module' });
    this.pending = new Map();
    this.next = 1;
    this.worker.onmessage = (event) => this.receive(event.data);
    this.worker.onerror = (event) => this.failAll(new Error(event.message || 'the worker failed to start'));
  }

  receive(msg) {
    const call = this.pending.get(msg.id);
    if (!call) return;
    if (msg.progress) {
      call.progress(msg.progress);
      return;
    }
    this.pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value);
    else call.reject(msg.name === 'AbortError' ? abortError(msg.message) : new Error(msg.message));
  }

  failAll(error) {
    for (const call of this.pending.values()) call.reject(error);
    this.pending.clear();
  }

  call(op, args, { onProgress, signal, onAbort } = {}) {
    if (!this.worker || this.closing) return Promise.reject(new Error('the image is closed'));
    if (signal && signal.aborted) return Promise.reject(abortError());
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const stop = () => (onAbort ? onAbort(id, reject) : this.worker.postMessage({ id, op: 'cancel' }));
      const done = () => signal && signal.removeEventListener('abort', stop);
      this.pending.set(id, {
        resolve: (v) => { done(); resolve(v); },
        reject: (e) => { done(); reject(e); },
        progress: (p) => onProgress && onProgress(p),
      });
      if (signal) signal.addEventListener('abort', stop);
      this.worker.postMessage({ id, op, args });
    });
  }

  // Ends the worker. A call in flight is cancelled first and given a few
  // seconds to end by itself, so that an extraction removes the file it was
  // writing rather than leave it cut.
  async close() {
    if (!this.worker) return;
    if (this.pending.size > 0 && !this.closing) {
      this.closing = true;
      const ended = new Promise((resolve) => {
        const wrap = (call) => {
          const { resolve: ok, reject: fail } = call;
          call.resolve = (v) => { ok(v); if (this.pending.size === 0) resolve(); };
          call.reject = (e) => { fail(e); if (this.pending.size === 0) resolve(); };
        };
        for (const call of this.pending.values()) wrap(call);
      });
      this.worker.postMessage({ op: 'cancel' });
      await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
    }
    this.end();
  }

  // Ends the worker at once.
  end(error = new Error('the image was closed')) {
    if (!this.worker) return;
    this.worker.terminate();
    this.worker = null;
    this.failAll(error);
  }
}

function publicProgress(p) {
  const out = { files: p.files, filesTotal: p.filesTotal, bytes: p.bytes, bytesTotal: p.bytesTotal };
  if (p.phase === 'copy') Object.assign(out, { phase: 'copy', copied: p.copied, copiedTotal: p.copiedTotal });
  return out;
}

class XdImage {
  constructor(channel) { this.channel = channel; }
  info() { return this.channel.call('info'); }
  entries() { return this.channel.call('entries'); }
  check() { return this.channel.call('check'); }
  digest() { return this.channel.call('digest'); }
  readFile(path) { return this.channel.call('readFile', { path }); }
  saveFile(path, fileHandle) {
    if (!fileHandle || typeof fileHandle.createWritable !== 'function') {
      return Promise.reject(new Error('saveFile needs a FileSystemFileHandle to write to'));
    }
    return this.channel.call('readFile', { path, target: fileHandle }).then(() => undefined);
  }
  extractTo(dir, { only, onProgress, signal } = {}) {
    const report = onProgress && ((p) => onProgress(publicProgress(p)));
    return this.channel.call('extractTo', { dir, only: only ? [...only] : null }, { onProgress: report, signal });
  }
  zip({ target, name, only, onProgress, signal } = {}) {
    const report = onProgress && ((p) => onProgress(publicProgress(p)));
    const args = { target: target || null, name: name || (target && target.name) || 'image.zip', only: only ? [...only] : null };
    return this.channel.call('zip', args, { onProgress: report, signal });
  }
  close() {
    return this.channel.close();
  }
}

/**
 * Opens an image: one File, or every part of a split set in any order.
 * @param {File|File[]|FileList} files
 */
export async function openImage(files) {
  const list = files instanceof Blob ? [files] : [...files];
  const channel = new Channel();
  try {
    await channel.call('open', { files: list });
  } catch (e) {
    channel.end();
    throw e;
  }
  return new XdImage(channel);
}

// A File's path below the root of what was picked: its `path`, or its
// webkitRelativePath less the picked folder's own name.
function pathOf(file) {
  if (typeof file.path === 'string' && file.path) return file.path.replace(/^\/+/, '');
  const rel = file.webkitRelativePath || '';
  return rel.includes('/') ? rel.slice(rel.indexOf('/') + 1) : rel || file.name;
}

/**
 * Makes an image of a folder (a FileSystemDirectoryHandle) or of Files
 * with their paths, written to a FileSystemFileHandle, or, with none given,
 * handed back as a File in the origin-private file system (result.file):
 * the same bytes xdpack writes with SOURCE_DATE_EPOCH set to `created`.
 * Where the page is cross-origin isolated the image goes straight into the
 * file handle as it is made; elsewhere it is staged and copied in once
 * whole. Either way a failed or cancelled run leaves the file as it was.
 */
export async function packImage(source, fileHandle, { format = 'iso', name, created, onProgress, signal } = {}) {
  if (format !== 'iso' && format !== 'cci') throw new Error(`unknown format ${format}: iso or cci`);
  if (fileHandle && typeof fileHandle.createWritable !== 'function') {
    throw new Error('packImage writes to a FileSystemFileHandle, or to a new File when given none');
  }
  const when = created instanceof Date ? created : new Date();
  const args = { target: fileHandle || null, format, name: fileHandle ? fileHandle.name : name || `image.${format}`,
                 created: Math.floor(when.getTime() / 1000) };
  if (source && source.kind === 'directory') args.dir = source;
  else args.files = [...source].map((file) => ({ path: pathOf(file), file }));
  const channel = new Channel();
  let staging = null, stop = null, late = null;
  // Staged, cancelling ends the worker at once (the writer does not stop
  // midway by itself); the call ends once its staged file is removed.
  // Written straight into fileHandle, the worker is told through the flag
  // it handed over (0 running, 1 cancelled, 2 the image whole and being
  // put in place, too late to cancel): the writer fails at its next step,
  // the browser drops what was written, and the call ends with an
  // AbortError; a worker that does not end so within a while is ended.
  const onAbort = () => {
    if (!stop) channel.end(abortError());
    else if (Atomics.compareExchange(stop, 0, 0, 1) === 0) late = setTimeout(() => channel.end(abortError()), 20000);
  };
  const report = (p) => {
    if (p.staging) staging = p.staging;
    if (p.stop) stop = p.stop;
    if (onProgress && p.phase !== 'start') onProgress(publicProgress(p));
  };
  try {
    return await channel.call('pack', args, { onProgress: report, signal, onAbort });
  } catch (e) {
    if (e.name === 'AbortError' && staging) await removeStaging(staging);
    throw e;
  } finally {
    clearTimeout(late);
    channel.end();
  }
}

async function removeStaging(name) {
  const root = await navigator.storage.getDirectory();
  const dir = await root.getDirectoryHandle('xdimage-staged');
  // The ended worker's handle on it lets go within a few seconds.
  for (let wait = 50; wait < 20000; wait *= 1.5) {
    try {
      await dir.removeEntry(name);
      return;
    } catch (e) {
      if (e && e.name === 'NotFoundError') return;
      await new Promise((r) => setTimeout(r, wait));
    }
  }
}
