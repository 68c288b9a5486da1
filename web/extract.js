// extractTo, in the worker: the library's walk and reads, written into a
// FileSystemDirectoryHandle. The rules are the command line's: entries the
// walk refuses (unsafe names, loops, cut tables) are reported and left out; a
// file whose data cannot be read keeps the bytes before the damage and is
// reported; every other file is written whole. A cancelled run removes the
// file it was writing, so no partial file is left.
const CHUNK = 4 << 20;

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
function choose(list, only, failures) {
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

// The directory handle at path below root, made as needed.
async function dirAt(root, path, cache) {
  if (path === '') return root;
  if (cache.has(path)) return cache.get(path);
  const slash = path.lastIndexOf('/');
  const parent = await dirAt(root, slash < 0 ? '' : path.slice(0, slash), cache);
  const handle = await parent.getDirectoryHandle(path.slice(slash + 1), { create: true });
  cache.set(path, handle);
  return handle;
}

// A writer for a new file: a synchronous access handle where the browser
// gives one (the origin-private file system), else a writable stream.
async function openWriter(fileHandle) {
  if (fileHandle.createSyncAccessHandle) {
    try {
      const h = await fileHandle.createSyncAccessHandle();
      h.truncate(0);
      return {
        write: (view, at) => { h.write(view, { at }); },
        close: async () => { h.flush(); h.close(); },
        drop: async () => { h.close(); },
      };
    } catch (e) { /* not in the origin-private file system: a stream */ }
  }
  const w = await fileHandle.createWritable({ keepExistingData: false });
  return {
    write: (view) => w.write(view.slice()),
    close: () => w.close(),
    drop: () => w.abort(),
  };
}

class Run {
  constructor(core, root, list, progress, isCancelled) {
    Object.assign(this, { core, root, progress, isCancelled });
    this.failures = [];
    this.cache = new Map();
    this.done = { files: 0, bytes: 0 };
    this.total = { files: 0, bytes: 0 };
    for (const e of list) if (e.type === 'file') { this.total.files++; this.total.bytes += e.size; }
    this.lastTick = 0;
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

  async entry(e) {
    if (e.type === 'problem') {
      this.failures.push({ path: e.path, message: e.message });
      return;
    }
    const path = e.path;
    if (e.type === 'dir') {
      try { await dirAt(this.root, path, this.cache); } catch (err) { this.cannotCreate(path + '/', err); }
      return;
    }
    const slash = path.lastIndexOf('/');
    let dir, fileHandle;
    try {
      dir = await dirAt(this.root, slash < 0 ? '' : path.slice(0, slash), this.cache);
      fileHandle = await dir.getFileHandle(path.slice(slash + 1), { create: true });
    } catch (err) {
      this.cannotCreate(path, err);
      return;
    }
    await this.file(e, dir, path.slice(slash + 1), await openWriter(fileHandle));
  }

  cannotCreate(path, err) {
    this.failures.push({ path, message: `ERROR 139: Could not create ${path}` + (err && err.message ? ` (${err.message})` : '') });
  }

  async file(e, dir, name, writer) {
    const { core } = this;
    const buf = core._malloc(CHUNK);
    try {
      for (let at = 0; at < e.size;) {
        await this.pause();
        const got = core.readFile(e.path, e.sector, e.size, at, buf, CHUNK);
        if (got <= 0) {
          this.failures.push({ path: e.path, message: got < 0 ? core.lastError()
            : `Data of ${e.path} is cut short by the end of the image: ${at} of ${e.size} bytes extracted` });
          break;
        }
        await writer.write(core.HEAPU8.subarray(buf, buf + got), at);
        at += got;
        this.done.bytes += got;
      }
      await writer.close();
      this.done.files++;
    } catch (err) {
      await writer.drop();
      await dir.removeEntry(name).catch(() => {});
      throw err;
    } finally {
      core._free(buf);
    }
  }
}

export async function extractTo(core, root, only, progress, isCancelled) {
  if (!root || typeof root.getDirectoryHandle !== 'function') throw new Error('extractTo needs a FileSystemDirectoryHandle');
  const failures = [];
  const list = choose(JSON.parse(core.entries()), only, failures);
  const run = new Run(core, root, list, progress, isCancelled);
  run.failures = failures;
  run.tell(true);
  for (const e of list) {
    await run.pause();
    await run.entry(e);
  }
  run.tell(true);
  return { files: run.done.files, bytes: run.done.bytes, failures: run.failures };
}
