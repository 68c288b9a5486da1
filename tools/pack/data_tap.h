// Digests of file data taken as the data goes by: the source of a batch
// conversion is read once, for the copy, and its --digest comes out of that
// same reading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/hash.h"
#include "source/source.h"

namespace xd {

// A thread beside the copy that hashes each stretch read while the next one
// is read and written: the bytes are copied aside, so that the copy's own
// buffer is free again at once.
class HashWorker {
 public:
  HashWorker() = default;
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;
  ~HashWorker();
  // Waits for the stretch before, then hands this one to the thread.
  void Hand(Hasher& hasher, const void* data, size_t n);
  // Waits until every stretch handed is hashed.
  void Wait();

 private:
  void Loop();
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint8_t> buffer_;
  size_t n_ = 0;
  Hasher* hasher_ = nullptr;  // set while a stretch waits or is hashed
  bool stop_ = false;
};

// A source standing in front of the one a file's data is read from: every
// byte read passes through a SHA-256 on its way. It never hands bytes to the
// kernel's copy (Direct), so that the tool sees each of them.
class DataTap : public Source {
 public:
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override;
  const std::vector<SourcePart>& Parts() const override;

  // Starts entry's data: size bytes of inner from offset; the file before is
  // finished.
  void Begin(uint32_t entry, Source& inner, uint64_t offset, uint64_t size);
  // Finishes the file in hand: its digest is kept when every byte of it was
  // read once, in order.
  void End();

  // Digests of the files read whole, by entry.
  std::unordered_map<uint32_t, std::string> digests;

 private:
  Source* inner_ = nullptr;
  uint32_t entry_ = 0;
  uint64_t next_ = 0;  // the offset the next byte of the file lies at
  uint64_t end_ = 0;
  bool broken_ = false;  // read out of order: no digest
  std::unique_ptr<Hasher> hasher_;
  HashWorker worker_;
};

// Begins entry's data on the tap and returns the tap, to be read instead of
// inner.
Source* TapData(DataTap& tap, uint32_t entry, Source& inner, uint64_t offset, uint64_t size);
void TapEnd(DataTap& tap);

}  // namespace xd
