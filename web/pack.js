// packImage, in a worker of its own: the library's writer (WriteImage), fed
// from File objects read by slices (FileReaderSync), writing the image into
// a staging file of the origin-private file system through a synchronous
// access handle; once whole, the image is copied into the chosen file. A
// failed or cancelled run leaves the chosen file as it was.
const COPY_CHUNK = 8 << 20;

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

// ---- the output: every file the writer makes in /out is the staging file ----------
// The writer makes a temporary file beside the image, writes it in order,
// flushes it and renames it into place; here all of that lands in one
// synchronous access handle.
function outFs(FS, handle) {
  const ENOENT = 44;
  const fs = {
    mount: () => fs.node(null, '/', 0o40777),
    node(parent, name, mode) {
      const node = FS.createNode(parent, name, mode, 0);
      node.node_ops = fs.nodeOps;
      node.stream_ops = fs.streamOps;
      node.timestamp = Date.now();
      if (FS.isDir(mode)) node.contents = {};
      else if (parent) parent.contents[name] = node;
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
        if (attr.size !== undefined) handle.truncate(attr.size);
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
        delete parent.contents[name];
        handle.truncate(0);
      },
      readdir: (node) => ['.', '..', ...Object.keys(node.contents || {})],
    },
    streamOps: {
      read: (stream, buffer, offset, length, position) =>
        handle.read(buffer.subarray(offset, offset + length), { at: position }),
      write: (stream, buffer, offset, length, position) =>
        handle.write(buffer.subarray(offset, offset + length), { at: position }),
      llseek(stream, offset, whence) {
        const base = whence === 1 ? stream.position : whence === 2 ? handle.getSize() : 0;
        return base + offset;
      },
      fsync: () => { handle.flush(); return 0; },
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

function feed(list, progress, total) {
  const reader = new FileReaderSync();
  let last = 0;
  globalThis.xdPackRead = (index, offset, view) => {
    try {
      const f = list[index].file;
      const bytes = new Uint8Array(reader.readAsArrayBuffer(f.slice(offset, offset + view.length)));
      if (bytes.length !== view.length) return 5;  // EIO: the file changed
      view.set(bytes);
      total.bytes += bytes.length;
      if (offset + view.length >= f.size) total.files++;
      const now = Date.now();
      if (now - last > 100) { last = now; progress({ ...total, phase: 'pack' }); }
      return 0;
    } catch (e) {
      return 5;
    }
  };
}

export async function pack(core, a, progress) {
  const list = await sources(a);
  const total = { files: 0, bytes: 0, filesTotal: 0, bytesTotal: 0 };
  for (const e of list) if (!e.dir) { total.filesTotal++; total.bytesTotal += e.file.size; }
  const entries = list.map((e) => ({ path: e.path, dir: !!e.dir, size: e.dir ? 0 : e.file.size }));
  const opfs = await navigator.storage.getDirectory();
  const staging = `.xdpack-staging-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  progress({ ...total, phase: 'start', staging });
  const stagingHandle = await opfs.getFileHandle(staging, { create: true });
  const sync = await stagingHandle.createSyncAccessHandle();
  try {
    core.FS.mkdir('/out');
    core.FS.mount(outFs(core.FS, sync), {}, '/out');
    feed(list, progress, total);
    const name = a.name || 'image';
    const message = core.pack(JSON.stringify(entries), `/out/${name}`, a.format === 'cci', a.created);
    if (message) throw new Error(message);
    sync.flush();
    progress({ ...total, phase: 'pack' });
    await copyInto(sync, a.target, progress, total);
    return { files: total.filesTotal, bytes: sync.getSize() };
  } finally {
    sync.close();
    await opfs.removeEntry(staging).catch(() => {});
  }
}
