// A feed: a worker of its own that reads the image's Files for a thread
// with other work to do (the archive, which sums and writes what it is
// given). Its reads go on while that thread works, instead of waiting for
// its turn between the thread's tasks. Reads run in the order asked, along
// one stream per File (read.js); each buffer comes back filled, handed over
// and not copied.
//
// In:  {files}, then {id, part, at, n, buffer}, and {close: id}.
// Out: {id, view} (view: a Uint8Array over the buffer given, shorter than n
//      only where the File ends), {id, error: {name, message}}, {closed: id}
//      once every stream is let go.
import { Reader } from './read.js';

let readers = [];

self.onmessage = async ({ data: m }) => {
  if (m.files) {
    readers = m.files.map((f) => (f instanceof Blob ? new Reader(f) : null));
    return;
  }
  if (m.close !== undefined) {
    await Promise.all(readers.map((r) => r && r.end()));
    self.postMessage({ closed: m.close });
    return;
  }
  try {
    const view = await readers[m.part].read(m.at, m.n, m.buffer);
    self.postMessage({ id: m.id, view }, [view.buffer]);
  } catch (err) {
    self.postMessage({ id: m.id, error: { name: err && err.name, message: err && err.message ? err.message : String(err) } });
  }
};
