#include "writeback.h"

#include <cerrno>
#include <chrono>

namespace xd {

namespace {

// Time between the helper's flushes: long enough that each finds a good
// deal to write, short enough that the last one leaves little.
constexpr auto kPeriod = std::chrono::milliseconds(200);

}  // namespace

void WritebackAhead::Start(const std::string& dir, size_t rootLength) {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread(&WritebackAhead::Loop, this, dir, rootLength);
}

void WritebackAhead::Loop(std::string dir, size_t rootLength) {
  std::unique_lock<std::mutex> hold(lock_);
  while (!wake_.wait_for(hold, kPeriod, [this] { return stop_; })) {
    hold.unlock();
    // The root may come into being only with the run's first file.
    int err = dir_.Valid() ? 0 : HostOpenFilesystemOf(dir, rootLength, dir_);
    if (err == ENOTSUP) return;
    if (dir_.Valid()) err = HostWriteOutFilesystem(dir_.Get());
    hold.lock();
    if (dir_.Valid() && error_ == 0) error_ = err;
  }
}

int WritebackAhead::Stop() {
  if (!thread_.joinable()) return 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  dir_.Reset();
  return error_;
}

}  // namespace xd
