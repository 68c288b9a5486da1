// The tree as a ZIP archive, in the worker: stored entries (the data is
// mostly compressed already), ZIP64 where sizes or the count call for it,
// written by client-zip as a stream straight into the output, a piece at a
// time, never whole in memory. The rules are extractTo's: entries the walk
// refuses are reported and left out; a file whose data cannot be read keeps
// the bytes before the damage and is reported.
import { makeZip } from './client-zip.js';
import { choose, Run } from './extract.js';
import { output } from './out.js';

const CHUNK = 16 << 20;

// The time every entry carries: the image's creation time, else 1 January
// 2001 (the archive's format has no time before 1980).
function entryTime(info) {
  const t = info.created ? Date.parse(info.created.replace(' ', 'T') + (/Z|[+-]\d\d:?\d\d$/.test(info.created) ? '' : 'Z')) : NaN;
  return new Date(Number.isFinite(t) && t >= Date.UTC(1980, 0, 2) ? t : Date.UTC(2001, 0, 1));
}

export async function zipTo(core, files, target, name, only, progress, isCancelled) {
  const failures = [];
  const list = choose(JSON.parse(core.entries()), only, failures);
  const when = entryTime(JSON.parse(core.info()));
  const run = new Run(core, files, null, list, progress, isCancelled);
  run.tell(true);

  // A file's bytes as a stream, a piece at a time as the archive asks.
  const bytesOf = (e) => {
    let at = 0;
    return new ReadableStream({
      async pull(c) {
        if (at >= e.size) {
          run.done.files++;
          c.close();
          return;
        }
        await run.pause();
        const bytes = await run.piece(e, at);
        if (!(bytes instanceof Uint8Array)) {
          failures.push({ path: e.path, message: bytes !== 0 ? bytes
            : `Data of ${e.path} is cut short by the end of the image: ${at} of ${e.size} bytes extracted` });
          c.close();
          return;
        }
        c.enqueue(bytes);
        at += bytes.length;
        run.done.bytes += bytes.length;
      },
    }, { highWaterMark: 0 });
  };
  async function* inputs() {
    for (const e of list) {
      if (e.type === 'problem') failures.push({ path: e.path, message: e.message });
      else if (e.type === 'dir') yield { name: `${e.path}/`, lastModified: when };
      else yield { name: e.path, lastModified: when, input: bytesOf(e) };
    }
  }

  const out = await output(target, name, 'application/zip');
  let file = null, written = 0;
  try {
    const reader = makeZip(inputs()).getReader();
    // client-zip hands small pieces (headers, then the data as it comes):
    // they are gathered into writes of about CHUNK bytes.
    let pending = [], size = 0;
    const flush = async () => {
      if (size === 0) return;
      const whole = pending.length === 1 ? pending[0] : new Uint8Array(size);
      if (pending.length > 1) {
        let to = 0;
        for (const p of pending) { whole.set(p, to); to += p.length; }
      }
      await out.write(whole, written);
      written += size;
      pending = [];
      size = 0;
    };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending.push(value);
      size += value.length;
      if (size >= CHUNK) await flush();
    }
    await flush();
    file = await out.finish();
  } catch (err) {
    await out.discard();
    throw err;
  } finally {
    if (run.buffer) core._free(run.buffer);
  }
  run.tell(true);
  return { files: run.done.files, bytes: run.done.bytes, size: written, failures, file };
}
