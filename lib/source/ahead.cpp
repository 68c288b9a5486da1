// Decoding ahead: a copy out of a CCI or CSO on two threads. A decoder
// thread takes the same steps as the one-thread copy (a run the kernel can
// copy, or up to 1 MiB of decoded sectors) and queues them, each decoded
// step in one of a fixed ring of buffers; the calling thread writes them out
// in order. The bytes written, where they stop on a failure and what is
// reported are those of the one-thread copy; only the decoding of the next
// steps overlaps the writing of this one.
#include "ahead.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "blocks.h"

namespace xd {

namespace {

// Steps queued at most: the ring holds this many decoded MiB.
constexpr size_t kRingSteps = 8;

struct Step {
  enum Kind { Direct, Data, Error, End } kind = End;
  HostHandle h = kNoHandle;
  uint64_t fileOffset = 0;
  uint64_t length = 0;  // Direct: bytes to copy; Data: bytes in the buffer
  int error = 0;
  size_t at = 0;  // where its kDecodeChunk bytes lie in the ring's memory
};

struct Ring {
  explicit Ring(HostStaging& m) : memory(m) {}
  HostStaging& memory;
  std::mutex lock;
  std::condition_variable changed;
  Step steps[kRingSteps];
  size_t head = 0, queued = 0;
  bool stop = false;  // the writer wants no more
};

// The decoder's side: the steps of the copy of [offset, offset + count).
void Decode(Source& source, uint64_t offset, uint64_t count, Ring& ring) {
  uint64_t done = 0;
  for (bool last = false; !last;) {
    Step* step = nullptr;
    {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, [&] { return ring.stop || ring.queued < kRingSteps; });
      if (ring.stop) return;
      step = &ring.steps[(ring.head + ring.queued) % kRingSteps];
    }
    const uint64_t at = offset + done, left = count - done;
    step->kind = Step::End;
    if (left == 0) {
      last = true;
    } else if (const uint64_t run = source.Direct(at, step->h, step->fileOffset); run > 0) {
      step->kind = Step::Direct;
      step->length = std::min(run, left);
    } else if (at < source.size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kDecodeChunk));
      int err = 0;
      const int64_t got = source.ReadAt(ring.memory.Data() + step->at, want, at, &err);
      if (got < 0) {
        step->kind = Step::Error;
        step->error = err != 0 ? err : EIO;
      } else if (got > 0) {
        step->kind = Step::Data;
        step->length = static_cast<uint64_t>(got);
      }
    }
    if (step->kind == Step::Direct || step->kind == Step::Data) done += step->length;
    else last = true;
    std::lock_guard<std::mutex> hold(ring.lock);
    ++ring.queued;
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
      if (int werr = memory.WriteOut(out, step.at, static_cast<size_t>(step.length)); werr != 0) {
        r.writeError = werr;
        return false;
      }
      r.copied += step.length;
      if (tick != nullptr) tick(tickContext, step.length);
      return true;
    case Step::Error:
      r.readError = step.error;
      return false;
    case Step::End:
      return false;
  }
  return false;
}

}  // namespace

bool DecodesAhead(const Source& source, uint64_t count) {
  return (source.kind == ContainerKind::Cci || source.kind == ContainerKind::Cso) && count > kDecodeChunk;
}

CopyResult CopyDecodingAhead(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                             std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext) {
  // The ring's memory stays with the thread for its next copies: 8 MiB,
  // touched once rather than for every file, and handed to the kernel's copy
  // where it can be.
  thread_local HostStaging memory(kRingSteps * kDecodeChunk);
  Ring ring(memory);
  for (size_t i = 0; i < kRingSteps; ++i) ring.steps[i].at = i * kDecodeChunk;
  std::thread decoder(Decode, std::ref(source), offset, count, std::ref(ring));
  CopyResult r;
  for (bool more = true; more;) {
    Step* step = nullptr;
    {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, [&] { return ring.queued > 0; });
      step = &ring.steps[ring.head];
    }
    more = WriteStep(*step, memory, out, buffer, paceWriteback, tick, tickContext, r);
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.head = (ring.head + 1) % kRingSteps;
    --ring.queued;
    if (!more) ring.stop = true;
    ring.changed.notify_all();
  }
  decoder.join();
  return r;
}

}  // namespace xd
