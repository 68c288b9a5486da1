// packImage, in a worker of its own: the library's writer (WriteImage), fed
// from File objects read by slices (FileReaderSync), writing the image into
// a staged file of the origin-private file system through a synchronous
// access handle (the writer's calls are synchronous). Once whole, the image
// is copied into the chosen file, or, with none chosen, handed back as the
// staged File. A failed or cancelled run leaves the chosen file as it was.
import { stage, browserCause, readCause } from './out.js';

const COPY_CHUNK = 8 << 20;
// The WASI numbers the glue's file calls return.
const EIO = 29, ENOENT = 44, EPERM = 63;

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

// ---- the output: the one file the writer makes in /out is the staged file -------
// The writer makes a temporary file beside the image, writes it, flushes it
// and renames it into place: all of that lands in one synchronous access
// handle. A second file (a split image's next part) has no handle to go to:
// it is refused, and refused() says why. A write the browser refuses (the
// disk or the site's storage full) is EIO, its cause kept for the message.
function outFs(FS, handle) {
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
        size: FS.isDir(node.mode) ? 4096 : handle.getSize(),
        atime: new Date(node.timestamp), mtime: new Date(node.timestamp), ctime: new Date(node.timestamp),
        blksize: 4096, blocks: 0,
      }),
      setattr(node, attr) {
        if (attr.mode !== undefined) node.mode = attr.mode;
        if (attr.size !== undefined) io(() => handle.truncate(attr.size));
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
          handle.truncate(0);
        }
      },
      readdir: (node) => ['.', '..', ...Object.keys(node.contents || {})],
    },
    streamOps: {
      read: (stream, buffer, offset, length, position) =>
        io(() => handle.read(buffer.subarray(offset, offset + length), { at: position })),
      write: (stream, buffer, offset, length, position) =>
        io(() => handle.write(buffer.subarray(offset, offset + length), { at: position })),
      llseek(stream, offset, whence) {
        const base = whence === 1 ? stream.position : whence === 2 ? handle.getSize() : 0;
        return base + offset;
      },
      fsync: () => { io(() => handle.flush()); return 0; },
    },
  };
  return fs;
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
// is kept for the message.
function feed(list, progress, total) {
  const reader = new FileReaderSync();
  let last = 0;
  const state = { problem: null };
  globalThis.xdPackRead = (index, offset, view) => {
    const e = list[index];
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

export async function pack(core, a, progress) {
  const list = await sources(a);
  const total = { files: 0, bytes: 0, filesTotal: 0, bytesTotal: 0 };
  for (const e of list) if (!e.dir) { total.filesTotal++; total.bytesTotal += e.file.size; }
  const entries = list.map((e) => ({ path: e.path, dir: !!e.dir, size: e.dir ? 0 : e.file.size }));
  const staged = await stage();
  progress({ ...total, phase: 'start', staging: staged.name });
  const sync = await staged.handle.createSyncAccessHandle();
  let keep = false;
  try {
    const fs = outFs(core.FS, sync);
    core.FS.mkdir('/out');
    core.FS.mount(fs, {}, '/out');
    const reads = feed(list, progress, total);
    const name = a.name || 'image';
    const message = core.pack(JSON.stringify(entries), `/out/${name}`, a.format === 'cci', a.created);
    if (message) {
      const why = fs.refused() || reads.problem;
      throw new Error(why ? `${message} (${why})` : message);
    }
    sync.flush();
    const size = sync.getSize();
    progress({ ...total, phase: 'pack' });
    if (!a.target) {
      sync.close();
      keep = true;
      const file = new File([await staged.handle.getFile()], name, { type: 'application/octet-stream' });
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
