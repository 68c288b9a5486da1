// The sink of packImage's straight way (pack.js): a worker of its own that
// holds the chosen file's writable stream and carries out, in order, the
// requests the writer publishes in the shared ring: writes (at their
// position), truncations, and at the end close() or abort(). The writer
// blocks on the ring, never on the stream; this worker awaits the stream,
// and blocks on the ring only when it has nothing in flight.
//
// In:  {target, meta, data} (a FileSystemFileHandle and the ring's two
//      SharedArrayBuffers).
// Out: {ok: true} once the stream is open, or {ok: false, name, message};
//      then the same once it is closed or aborted.
import { SLOTS, SLOT_BYTES, HEAD, TAIL, DONE, FAILED, CAUSE_LENGTH, OP, POSITIONS, CAUSE, CAUSE_BYTES,
         WRITE, TRUNCATE, CLOSE, ABORT } from './pack.js';
import { browserCause } from './out.js';

// Writes handed to the stream and not yet done, at most: with one waiting
// behind the one being written, the stream goes on without this worker.
const IN_FLIGHT = 2;

const failure = (e) => ({ ok: false, name: (e && e.name) || 'Error', message: (e && e.message) || String(e) });

async function run(target, meta, data) {
  const ctl = new Int32Array(meta);
  const at = new Float64Array(meta, POSITIONS, SLOTS);
  const bytes = new Uint8Array(data);
  let stream;
  try {
    stream = await target.createWritable({ keepExistingData: false });
  } catch (e) {
    return failure(e);
  }
  self.postMessage({ ok: true });
  let taken = 0, failed = false, cause = '';
  // Writes handed to the stream and not yet done, oldest first: [the
  // request's number, its outcome (null, or what it failed with)].
  const pending = [];
  const fail = (e) => {
    if (failed) return;
    failed = true;
    cause = browserCause(e);
    const text = new TextEncoder().encode(cause).subarray(0, CAUSE_BYTES);
    new Uint8Array(meta, CAUSE, CAUSE_BYTES).set(text);
    Atomics.store(ctl, CAUSE_LENGTH, text.length);
    Atomics.store(ctl, FAILED, 1);
  };
  const done = (n) => {
    Atomics.store(ctl, DONE, n);
    Atomics.notify(ctl, DONE);
  };
  const settle = async () => {
    const [n, outcome] = pending.shift();
    const e = await outcome;
    if (e) fail(e);
    done(n);
  };
  for (;;) {
    if (Atomics.load(ctl, HEAD) === taken) {
      // Nothing new: a write in flight is waited for, or, with none, the ring.
      if (pending.length > 0) await settle();
      else Atomics.wait(ctl, HEAD, taken);
      continue;
    }
    const k = taken % SLOTS;
    const op = ctl[OP + 2 * k], length = ctl[OP + 2 * k + 1], position = at[k];
    // A copy: the stream takes no shared memory, and the slot is free at once.
    const chunk = op === WRITE && !failed ? bytes.slice(k * SLOT_BYTES, k * SLOT_BYTES + length) : null;
    Atomics.store(ctl, TAIL, ++taken);
    Atomics.notify(ctl, TAIL);
    if (op === WRITE) {
      const outcome = chunk ? stream.write({ type: 'write', position, data: chunk }).then(() => null, (e) => e) : null;
      pending.push([taken, outcome]);
      if (pending.length >= IN_FLIGHT) await settle();
      continue;
    }
    if (op === ABORT) {
      await stream.abort().catch(() => {});
      return { ok: true };
    }
    while (pending.length > 0) await settle();
    if (op === CLOSE) {
      try {
        if (failed) throw new Error(cause);
        await stream.close();
        return { ok: true };
      } catch (e) {
        await stream.abort().catch(() => {});
        return failure(e);
      }
    }
    if (op === TRUNCATE && !failed) await stream.truncate(position).catch(fail);
    done(taken);
  }
}

self.onmessage = async ({ data: { target, meta, data } }) => {
  self.postMessage(await run(target, meta, data));
  self.close();
};
