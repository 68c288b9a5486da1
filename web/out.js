// Where the worker's outputs go: a file the caller chose (a
// FileSystemFileHandle), or, when none is given, a file staged in the
// origin-private file system and handed back as a File that lies on disk, so
// that a download of any size is never held in memory. Staged files are kept
// for an hour (a download made of one reads it until it is done), then
// removed by the next staging.
export const STAGE_DIR = 'xdimage-staged';
const KEEP_MS = 3600 * 1000;

// What the browser says, in words: a DOMException's message is often a
// sentence about permissions where the cause is a file changed on disk.
const causes = {
  NotReadableError: 'it changed or was removed after it was chosen',
  NotFoundError: 'it is no longer there',
  NotAllowedError: 'the browser did not allow it',
  QuotaExceededError: 'the disk, or the space the browser gives this site, is full',
  NoModificationAllowedError: 'another tab or program has it open',
  InvalidStateError: 'it changed while in use',
  SecurityError: 'the browser did not allow it',
};

export function browserCause(e) {
  if (e && causes[e.name]) return causes[e.name];
  return e && e.message ? e.message : String(e);
}

// Why a chosen file could not be read: the browsers say it in several ways
// (Firefox with no name at all), and the cause is nearly always the file
// changed or removed on disk since.
export function readCause(e) {
  return (e && causes[e.name]) || causes.NotReadableError;
}

export async function stageDir() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(STAGE_DIR, { create: true });
}

async function sweep(dir) {
  const now = Date.now();
  const old = [];
  for await (const [name] of dir.entries()) {
    const made = Number(name.split('-')[0]);
    if (!(now - made < KEEP_MS)) old.push(name);
  }
  for (const name of old) await dir.removeEntry(name).catch(() => {});
}

// A new staged file: {dir, name, handle}.
export async function stage() {
  const dir = await stageDir();
  await sweep(dir);
  const name = `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
  return { dir, name, handle: await dir.getFileHandle(name, { create: true }) };
}

// A writer for a file handle: a synchronous access handle where the browser
// gives one (the origin-private file system), else a writable stream, which
// takes writes in order. write(view, at) copies view before it returns
// or before its promise settles. With flush false, close() leaves the data
// for the browser to write out in its own time (a flush per file is a
// round trip to the disk: it doubles the time of an extraction of small
// files).
export async function writerFor(fileHandle, { flush = true } = {}) {
  if (fileHandle.createSyncAccessHandle) {
    try {
      const h = await fileHandle.createSyncAccessHandle();
      if (h.getSize() > 0) h.truncate(0);
      return {
        write: (view, at) => {
          if (h.write(view, { at }) !== view.length) throw new Error('the disk took fewer bytes than written');
        },
        close: async () => {
          if (flush) h.flush();
          h.close();
        },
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

// One output named `name` (of MIME type `type`): into target when given,
// else staged (or, where the browser has no origin-private file system, in
// memory). finish() gives the staged File (null for a target); discard()
// leaves nothing behind.
export async function output(target, name, type = 'application/octet-stream') {
  if (target) {
    const w = await writerFor(target);
    return { write: w.write, finish: async () => { await w.close(); return null; }, discard: w.drop };
  }
  let staged = null;
  try {
    if (navigator.storage && navigator.storage.getDirectory) staged = await stage();
  } catch (e) { /* no origin-private file system (a private window): memory */ }
  if (!staged) {
    const parts = [];
    return {
      write: (view) => { parts.push(view.slice()); },
      finish: async () => new File(parts, name, { type }),
      discard: async () => { parts.length = 0; },
    };
  }
  // A staged file is a download's source, gone within the hour: not
  // flushed to the disk (for a large one, seconds of waiting).
  const w = await writerFor(staged.handle, { flush: false });
  return {
    write: w.write,
    finish: async () => {
      await w.close();
      return new File([await staged.handle.getFile()], name, { type });
    },
    discard: async () => {
      await w.drop().catch(() => {});
      await staged.dir.removeEntry(staged.name).catch(() => {});
    },
  };
}
