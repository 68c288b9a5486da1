/*
 * Passes reads through to another source while hashing the bytes of one entry's range. TapData has
 * to come before the reads and TapEnd after the last; starting a new entry also ends the previous
 * one.
 */
#include "data_tap.h"

namespace xd {

int64_t DataTap::ReadAt(void* buf, size_t n, uint64_t offset, int* err) {
  const int64_t got = inner_->ReadAt(buf, n, offset, err);
  if (got <= 0 || hasher_ == nullptr) return got;
  // A gap, a repeat or a read past the end spoils the hash for good, and End then stores no
  // digest.
  if (offset != next_ || offset + static_cast<uint64_t>(got) > end_) {
    broken_ = true;
  } else {
    hasher_->Update(buf, static_cast<size_t>(got));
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
