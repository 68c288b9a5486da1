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
    if (!this.worker) return Promise.reject(new Error('the image is closed'));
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

  close() {
    if (!this.worker) return;
    this.worker.terminate();
    this.worker = null;
    this.failAll(new Error('the image was closed'));
  }
}

function publicProgress(p) {
  return { files: p.files, filesTotal: p.filesTotal, bytes: p.bytes, bytesTotal: p.bytesTotal };
}

class XdImage {
  constructor(channel) { this.channel = channel; }
  info() { return this.channel.call('info'); }
  entries() { return this.channel.call('entries'); }
  check() { return this.channel.call('check'); }
  digest() { return this.channel.call('digest'); }
  readFile(path) { return this.channel.call('readFile', { path }); }
  extractTo(dir, { only, onProgress, signal } = {}) {
    const report = onProgress && ((p) => onProgress(publicProgress(p)));
    return this.channel.call('extractTo', { dir, only: only ? [...only] : null }, { onProgress: report, signal });
  }
  close() {
    this.channel.close();
    return Promise.resolve();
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
    channel.close();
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
 * with their paths, written to a FileSystemFileHandle: the same bytes xdpack
 * writes with SOURCE_DATE_EPOCH set to `created`.
 */
export async function packImage(source, fileHandle, { format = 'iso', created, onProgress, signal } = {}) {
  if (format !== 'iso' && format !== 'cci') throw new Error(`unknown format ${format}: iso or cci`);
  if (!fileHandle || typeof fileHandle.createWritable !== 'function') {
    throw new Error('packImage needs a FileSystemFileHandle to write to');
  }
  const when = created instanceof Date ? created : new Date();
  const args = { target: fileHandle, format, name: fileHandle.name, created: Math.floor(when.getTime() / 1000) };
  if (source && source.kind === 'directory') args.dir = source;
  else args.files = [...source].map((file) => ({ path: pathOf(file), file }));
  const channel = new Channel();
  let staging = null;
  // Cancelling ends the worker at once (the writer does not stop midway by
  // itself), then removes its staging file.
  const onAbort = async (id, reject) => {
    channel.close();
    if (staging) await removeStaging(staging);
    reject(abortError());
  };
  const report = (p) => {
    if (p.staging) staging = p.staging;
    if (onProgress && p.phase !== 'start') onProgress(publicProgress(p));
  };
  try {
    return await channel.call('pack', args, { onProgress: report, signal, onAbort });
  } finally {
    channel.close();
  }
}

async function removeStaging(name) {
  const root = await navigator.storage.getDirectory();
  for (let i = 0; i < 20; ++i) {
    try {
      await root.removeEntry(name);
      return;
    } catch (e) {
      if (e && e.name === 'NotFoundError') return;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}
