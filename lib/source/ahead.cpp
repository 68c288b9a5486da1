// Decoding ahead: a copy out of a CCI or CSO on several threads. The copy
// is cut into the same steps as the one-thread copy (a run the kernel can
// copy, or up to 1 MiB of decoded sectors). Two decoder threads take the
// next step in turn and decode it into its slot of a fixed ring; the calling
// thread writes the slots out in order as they become ready. The bytes
// written, where they stop on a failure and what is reported are those of
// the one-thread copy; only the decoding of the next steps overlaps the
// writing of this one, and each other.
#include "ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "blocks.h"
#include "format.h"

namespace xd {

namespace {

// Steps queued at most: the ring holds this many decoded MiB.
constexpr size_t kRingSteps = 8;
// Threads decoding at once.
constexpr size_t kDecoders = 2;

struct Step {
  enum Kind { Direct, Data, Error, End } kind = End;
  bool ready = false;  // decoded (or nothing to decode)
  HostHandle h = kNoHandle;
  uint64_t fileOffset = 0;
  uint64_t from = 0;    // Data: the image offset it decodes
  uint64_t length = 0;  // Direct: bytes to copy; Data, Error: bytes in the buffer
  int error = 0;
  uint64_t failedSector = kNoSector;
  size_t at = 0;  // where its kDecodeChunk bytes lie in the ring's memory
};

struct Ring {
  Ring(BlockSource& s, HostStaging& m, uint64_t offset, uint64_t count)
      : source(s), memory(m), next(offset), end(offset + count) {}
  BlockSource& source;
  HostStaging& memory;
  std::mutex lock;
  std::condition_variable changed;
  Step steps[kRingSteps];
  size_t head = 0, queued = 0;  // the oldest step, and how many are taken
  uint64_t next, end;            // the image range not yet taken
  bool planned = false;          // the last step is taken
  bool stop = false;             // the writer wants no more
};

// Takes the next step of the copy (under ring.lock): what it is, and for
// Data, the range to decode. A Direct step or the End is ready as it is.
void Plan(Ring& ring, Step& step) {
  const size_t at = step.at;
  step = Step{};
  step.at = at;
  step.ready = true;
  const uint64_t from = ring.next, left = ring.end - ring.next;
  if (left == 0 || from >= ring.source.size) {
    ring.planned = true;  // the end, or the source ends early: the copy stops
    return;
  }
  if (const uint64_t run = ring.source.Direct(from, step.h, step.fileOffset); run > 0) {
    step.kind = Step::Direct;
    step.length = std::min(run, left);
  } else {
    step.kind = Step::Data;
    step.ready = false;
    step.from = from;
    step.length = std::min<uint64_t>({left, kDecodeChunk, ring.source.size - from});
  }
  ring.next += step.length;
}

// Decodes a Data step into its slot (without ring.lock).
void DecodeStep(Ring& ring, RawWindow& window, Step& step) {
  uint8_t* out = ring.memory.Data() + step.at;
  if (int err = ring.source.DecodeRange(window, out, static_cast<size_t>(step.length), step.from,
                                        &step.failedSector);
      err != 0) {
    step.kind = Step::Error;
    step.error = err;
    // The sectors before the one that failed are decoded: they still go out.
    step.length = GoodBytes(step.from, step.length, step.failedSector);
  }
}

// A decoder thread: takes steps in turn and decodes them.
void Decode(Ring& ring, RawWindow& window) {
  std::unique_lock<std::mutex> hold(ring.lock);
  for (;;) {
    ring.changed.wait(hold, [&] { return ring.stop || ring.planned || ring.queued < kRingSteps; });
    if (ring.stop || ring.planned) return;
    Step& step = ring.steps[(ring.head + ring.queued) % kRingSteps];
    Plan(ring, step);
    ++ring.queued;
    if (step.ready) {
      ring.changed.notify_all();
      continue;
    }
    hold.unlock();
    DecodeStep(ring, window, step);
    hold.lock();
    step.ready = true;
    // A failed step ends the copy: nothing after it is wanted.
    if (step.kind != Step::Data) ring.planned = true;
    ring.changed.notify_all();
  }
}

// The writer's side of one step; false when the copy ends with it.
bool WriteStep(const Step& step, HostStaging& memory, HostHandle out, std::string& buffer, bool paceWriteback,
               CopyTick tick, void* tickContext, CopyResult& r) {
  switch (step.kind) {
    case Step::Direct: {
      const CopyResult part =
          HostCopy(step.h, step.fileOffset, out, step.length, buffer, paceWriteback, tick, tickContext);
      r.copied += part.copied;
      r.readError = part.readError;
      r.writeError = part.writeError;
      return part.readError == 0 && part.writeError == 0 && part.copied == step.length;
    }
    case Step::Data:
    case Step::Error:
      // A failed step's error stands whatever becomes of the bytes before it.
      r.readError = step.error;
      if (step.length > 0) {
        if (int werr = memory.WriteOut(out, step.at, static_cast<size_t>(step.length)); werr != 0) {
          r.writeError = werr;
          return false;
        }
        r.copied += step.length;
        if (tick != nullptr) tick(tickContext, step.length);
      }
      return step.kind == Step::Data;
    case Step::End:
      return false;
  }
  return false;
}

}  // namespace

CopyResult CopyDecodingAhead(BlockSource& source, uint64_t offset, HostHandle out, uint64_t count,
                             std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext,
                             uint64_t* failedSector) {
  // The ring's memory and the decoders' windows stay with the thread for its
  // next copies, touched once rather than for every file; the ring is handed
  // to the kernel's copy where it can be.
  thread_local HostStaging memory(kRingSteps * kDecodeChunk);
  thread_local RawWindow windows[kDecoders];
  // Their memory only: what a window held belongs to the last copy, whose
  // source may be gone and its chain's address taken by another.
  for (RawWindow& w : windows) w.chain = nullptr;
  Ring ring(source, memory, offset, count);
  for (size_t i = 0; i < kRingSteps; ++i) ring.steps[i].at = i * kDecodeChunk;
  std::vector<std::thread> decoders;
  for (size_t i = 0; i < kDecoders; ++i) decoders.emplace_back(Decode, std::ref(ring), std::ref(windows[i]));
  CopyResult r;
  for (bool more = true; more;) {
    Step* step = nullptr;
    {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, [&] { return ring.queued > 0 && ring.steps[ring.head].ready; });
      step = &ring.steps[ring.head];
    }
    more = WriteStep(*step, memory, out, buffer, paceWriteback, tick, tickContext, r);
    if (!more && step->kind == Step::Error) *failedSector = step->failedSector;
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.head = (ring.head + 1) % kRingSteps;
    --ring.queued;
    if (!more) ring.stop = true;
    ring.changed.notify_all();
  }
  for (std::thread& t : decoders) t.join();
  return r;
}

}  // namespace xd
