/*
 * Hashes a file's bytes while a copy reads them, so that no second reading is needed. Begin aims
 * the tap at one stretch of a source, ReadAt passes what it got to the worker thread, and End
 * waits for that thread before it takes the digest. Both threads wait on one condition variable: a
 * set hasher_ means the buffer is taken, a null one that it is free.
 */
#include "pack/data_tap.h"

#include <cstring>

namespace xd {

HashWorker::~HashWorker() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HashWorker::Hand(Hasher& hasher, const void* data, size_t n) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [this] { return hasher_ == nullptr; });
  if (buffer_.size() < n) buffer_.resize(n);
  std::memcpy(buffer_.data(), data, n);
  n_ = n;
  hasher_ = &hasher;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  lock.unlock();
  cv_.notify_all();
}

void HashWorker::Wait() {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [this] { return hasher_ == nullptr; });
}

void HashWorker::Loop() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || hasher_ != nullptr; });
    // A stretch handed over before stop_ was set is still hashed: the thread leaves only with
    // nothing in hand.
    if (hasher_ == nullptr) return;
    // The buffer is this thread's until hasher_ is cleared.
    lock.unlock();
    hasher_->Update(buffer_.data(), n_);
    lock.lock();
    hasher_ = nullptr;
    cv_.notify_all();
  }
}

int64_t DataTap::ReadAt(void* buf, size_t n, uint64_t offset, int* err) {
  const int64_t got = inner_->ReadAt(buf, n, offset, err);
  if (got <= 0 || hasher_ == nullptr) return got;
  // For 100 bytes from 4096, reads of 60 at 4096 and 40 at 4156 bring next_ to end_, 4196; a
  // second read at 4096 breaks the digest.
  if (offset != next_ || offset + static_cast<uint64_t>(got) > end_) {
    broken_ = true;
  } else {
    worker_.Hand(*hasher_, buf, static_cast<size_t>(got));
    next_ += static_cast<uint64_t>(got);
  }
  return got;
}

const std::vector<SourcePart>& DataTap::Parts() const { return inner_->Parts(); }

void DataTap::Begin(uint32_t entry, Source& inner, uint64_t offset, uint64_t size) {
  End();
  inner_ = &inner;
  this->size = inner.size;
  kind = inner.kind;
  entry_ = entry;
  next_ = offset;
  end_ = offset + size;
  broken_ = false;
  hasher_ = std::make_unique<Hasher>(HashAlg::Sha256);
}

void DataTap::End() {
  if (hasher_ == nullptr) return;
  // The thread may still be updating the hasher finished and freed below.
  worker_.Wait();
  if (!broken_ && next_ == end_) {
    std::string hex = hasher_->Finish();
    if (!hex.empty()) digests[entry_] = std::move(hex);
  }
  hasher_.reset();
}

Source* TapData(DataTap& tap, uint32_t entry, Source& inner, uint64_t offset, uint64_t size) {
  tap.Begin(entry, inner, offset, size);
  return &tap;
}

void TapEnd(DataTap& tap) { tap.End(); }

}  // namespace xd
