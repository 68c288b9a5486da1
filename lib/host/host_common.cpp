// The part of the host layer that is the same on every platform: copying
// through a buffer, memory the tools must be able to refuse, and the seam
// through which tests refuse it.
#include <atomic>
#include <new>
#include <stdexcept>

#include "host/host.h"

namespace xd {

namespace {
HostAllocFault allocFault = nullptr;
constexpr size_t kCopyBlock = 1 << 20;
}  // namespace

CopyResult HostCopyBuffered(HostHandle in, uint64_t offset, HostHandle out, uint64_t count,
                            std::string& buffer, CopyTick tick, void* tickContext) {
  CopyResult r;
  if (count == 0) return r;
  if (buffer.size() < kCopyBlock) buffer.resize(kCopyBlock);
  while (r.copied < count) {
    const uint64_t left = count - r.copied;
    const size_t want = static_cast<size_t>(left < kCopyBlock ? left : kCopyBlock);
    int readErr = 0;
    const int64_t got = HostReadAt(in, buffer.data(), want, offset + r.copied, &readErr);
    if (got < 0) {
      r.readError = readErr;
      return r;
    }
    if (got == 0) return r;  // the source ended early
    if (int err = HostWrite(out, buffer.data(), static_cast<size_t>(got)); err != 0) {
      r.writeError = err;
      return r;
    }
    r.copied += static_cast<uint64_t>(got);
    if (tick != nullptr) tick(tickContext, static_cast<uint64_t>(got));
  }
  return r;
}

bool HostObtain(std::string& s, size_t capacity, int site) {
  if (allocFault != nullptr && allocFault(site)) return false;
  try {
    s.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void HostSetAllocFault(HostAllocFault fault) { allocFault = fault; }

// ---- files that must not be left behind ---------------------------------------------

namespace {

std::atomic<void (*)(const std::string&)> watchMade{nullptr}, watchGone{nullptr};

}  // namespace

void HostSetTempWatcher(TempWatcher watcher) {
  watchMade = watcher.made;
  watchGone = watcher.gone;
}

void HostTrackTemp(const std::string& path) {
  if (auto made = watchMade.load()) made(path);
}

void HostUntrackTemp(const std::string& path) {
  if (auto gone = watchGone.load()) gone(path);
}

}  // namespace xd
