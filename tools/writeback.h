// Writing out ahead of the final flush (--sync=end): while the files are
// extracted, a helper thread asks the filesystem holding the extraction root
// to write out what it holds so far, again and again, so that the disk works
// while files are still being created and the flush at the end finds little
// left. Nothing is flushed per file, and the closing flush is made and
// reported as before; a failure of an earlier one is reported with it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "xdimage/host.h"

namespace xd {

class WritebackAhead {
 public:
  WritebackAhead() = default;
  WritebackAhead(const WritebackAhead&) = delete;
  WritebackAhead& operator=(const WritebackAhead&) = delete;
  ~WritebackAhead() { Stop(); }

  // Starts the helper for the filesystem holding dir (the extraction root,
  // which the run may create); it does nothing where the host cannot.
  void Start(const std::string& dir, size_t rootLength);
  // Stops the helper; the first error one of its flushes met, or 0.
  int Stop();

 private:
  void Loop(std::string dir, size_t rootLength);

  Fd dir_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  int error_ = 0;
};

}  // namespace xd
