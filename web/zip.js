// The tree as a ZIP archive, in the worker: stored entries (the data is
// mostly compressed already), ZIP64 where sizes or the count call for it,
// written by client-zip as a stream straight into the output, a piece at a
// time, never whole in memory. The rules are extractTo's: entries the walk
// refuses are reported and left out; a file whose data cannot be read keeps
// the bytes before the damage and is reported.
import { makeZip } from './client-zip.js';
import { choose, helpersCan, Run } from './extract.js';
import { output } from './out.js';

const CHUNK = 16 << 20;
// How far ahead of the archive the image is read.
const AHEAD = 48 << 20;

// The time every entry carries: the image's creation time, else 1 January
// 2001 (the archive's format has no time before 1980).
function entryTime(info) {
  const t = info.created ? Date.parse(info.created.replace(' ', 'T') + (/Z|[+-]\d\d:?\d\d$/.test(info.created) ? '' : 'Z')) : NaN;
  return new Date(Number.isFinite(t) && t >= Date.UTC(1980, 0, 2) ? t : Date.UTC(2001, 0, 1));
}

// client-zip writes the ZIP64 end records only where a size or an offset
// passes 4 GiB; an archive of 65,535 entries or more needs them for its count
// too (the classic end record holds at most 65,535, and 0xFFFF there sends
// readers to the ZIP64 record). Given the archive's bytes before its classic
// end record (their last ZIP64_END in tail), that record, the count and
// where the record starts: the ZIP64 end record and its locator to put
// before it, or null when none is needed or client-zip wrote them.
const ZIP64_END = 56 + 20;

function zip64EndFor(tail, classic, count, at) {
  if (count < 0xffff || classic.length !== 22) return null;
  const c = new DataView(classic.buffer, classic.byteOffset, 22);
  if (c.getUint32(0, true) !== 0x06054b50) return null;
  const locator = tail.length >= 20 ? new DataView(tail.buffer, tail.byteOffset + tail.length - 20, 4) : null;
  if (locator && locator.getUint32(0, true) === 0x07064b50) return null;
  const z = new DataView(new ArrayBuffer(ZIP64_END));
  z.setUint32(0, 0x06064b50, true);                        // the ZIP64 end record
  z.setBigUint64(4, BigInt(56 - 12), true);                // its size after this field
  z.setUint16(12, 45, true);                               // made by, and needed: 4.5
  z.setUint16(14, 45, true);
  z.setBigUint64(24, BigInt(count), true);                 // entries here, and in all
  z.setBigUint64(32, BigInt(count), true);
  z.setBigUint64(40, BigInt(c.getUint32(12, true)), true); // the directory's size
  z.setBigUint64(48, BigInt(c.getUint32(16, true)), true); // and where it starts
  z.setUint32(56, 0x07064b50, true);                       // the locator
  z.setBigUint64(64, BigInt(at), true);                    // where the ZIP64 record is
  z.setUint32(72, 1, true);                                // disks
  return new Uint8Array(z.buffer);
}

export async function zipTo(core, files, listed, target, name, only, progress, isCancelled) {
  const failures = [];
  const list = choose(listed, only, failures);
  const when = entryTime(JSON.parse(core.info()));
  // The image is read by a feed of its own where workers can be made here,
  // so that reading goes on while the archive sums and writes (where it
  // cannot, the archive still runs well under the floor).
  const run = new Run(core, files, null, list, progress, isCancelled, { feed: helpersCan() });
  run.tell(true);

  // Pieces are asked for ahead, up to AHEAD bytes, in the archive's order,
  // so that reading the image goes on while the archive takes its bytes.
  const plan = [];
  const first = new Map();  // entry -> the index of its first piece in plan
  for (const e of list) {
    if (e.type !== 'file') continue;
    first.set(e, plan.length);
    for (let at = 0; at < e.size; at += CHUNK) plan.push({ e, at, n: Math.min(CHUNK, e.size - at) });
  }
  const ahead = new Map();
  let asked = 0, aheadBytes = 0;
  const pieceAt = (k) => {
    while (asked < plan.length && (asked <= k || aheadBytes + plan[asked].n <= AHEAD)) {
      const p = plan[asked];
      if (asked >= k) {
        ahead.set(asked, run.piece(p.e, p.at));
        aheadBytes += p.n;
      }
      asked++;
    }
    const got = ahead.get(k);
    ahead.delete(k);
    aheadBytes -= plan[k].n;
    return got;
  };
  // What was asked for ahead of a file that stopped short is let go.
  const dropAfter = (k, e) => {
    for (let j = k + 1; j < plan.length && plan[j].e === e; ++j) {
      if (ahead.delete(j)) aheadBytes -= plan[j].n;
    }
  };

  // A file's bytes as a stream, a piece at a time as the archive asks.
  const bytesOf = (e) => {
    let at = 0, k = first.get(e);
    return new ReadableStream({
      async pull(c) {
        if (at >= e.size) {
          run.done.files++;
          c.close();
          return;
        }
        await run.pause();
        const bytes = await pieceAt(k);
        if (!(bytes instanceof Uint8Array) || bytes.length !== plan[k].n) {
          dropAfter(k, e);
          failures.push({ path: e.path, message: bytes !== 0 && !(bytes instanceof Uint8Array) ? bytes
            : `Data of ${e.path} is cut short by the end of the image: ${at + (bytes ? bytes.length : 0)} of ${e.size} bytes extracted` });
          if (bytes instanceof Uint8Array && bytes.length) {
            c.enqueue(bytes);
            run.done.bytes += bytes.length;
          }
          c.close();
          return;
        }
        c.enqueue(bytes);
        at += bytes.length;
        k++;
        run.done.bytes += bytes.length;
      },
    }, { highWaterMark: 0 });
  };
  let entries = 0;
  async function* inputs() {
    for (const e of list) {
      if (e.type === 'problem') {
        failures.push({ path: e.path, message: e.message });
        continue;
      }
      entries++;
      if (e.type === 'dir') yield { name: `${e.path}/`, lastModified: when };
      else yield { name: e.path, lastModified: when, input: bytesOf(e) };
    }
  }

  const out = await output(target, name, 'application/zip');
  let file = null, written = 0;
  try {
    const reader = makeZip(inputs()).getReader();
    // client-zip hands small pieces (headers, then the data as it comes):
    // they are gathered into writes of about CHUNK bytes.
    // One buffer gathers them for the whole run (a write copies what it is
    // given before it is done).
    let pending = [], size = 0, gather = null;
    const flush = async () => {
      if (size === 0) return;
      let whole = pending[0];
      if (pending.length > 1) {
        if (!gather || gather.length < size) gather = new Uint8Array(Math.max(size, 2 * CHUNK));
        whole = gather.subarray(0, size);
        let to = 0;
        for (const p of pending) { whole.set(p, to); to += p.length; }
      }
      await out.write(whole, written);
      for (const p of pending) run.windows.done(p);
      written += size;
      pending = [];
      size = 0;
    };
    // The archive's last piece (its end record) is held back until the end;
    // tail keeps the last bytes before it, which say whether ZIP64 records
    // are there.
    let last = null, tail = new Uint8Array(0);
    const add = (piece) => {
      pending.push(piece);
      size += piece.length;
      const t = new Uint8Array(Math.min(ZIP64_END, tail.length + piece.length));
      t.set(piece.subarray(Math.max(0, piece.length - t.length)), Math.max(0, t.length - piece.length));
      if (piece.length < t.length) t.set(tail.subarray(tail.length - (t.length - piece.length)), 0);
      tail = t;
    };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (last) add(last);
      last = value;
      if (size >= CHUNK) await flush();
    }
    if (last) {
      const head = last.subarray(0, Math.max(0, last.length - 22));
      const classic = last.subarray(head.length);
      if (head.length) add(head);
      const extra = zip64EndFor(tail, classic, entries, written + size);
      if (extra) add(extra);
      add(classic);
    }
    await flush();
    file = await out.finish();
  } catch (err) {
    await out.discard();
    throw err;
  } finally {
    await run.close();
  }
  run.tell(true);
  return { files: run.done.files, bytes: run.done.bytes, size: written, failures, file };
}
