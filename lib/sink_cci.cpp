// The CCI sink: each sector compressed on its own with LZ4 HC, on several
// threads, batch after batch: while one batch is compressed the next is
// filled, and the one before is written out. Every sector is compressed
// alone, so the bytes written are the same whatever the number of threads.
//
// A part is laid out as the reader takes it: the 32-byte header, the
// blocks from byte 32 (each a padding count, the LZ4 block and zero padding
// to 4 bytes; or the sector stored as it is when its LZ4 form is not
// shorter than 2,040 bytes), then the index of sectors + 1 entries, the
// last pointing at the index.
#include <lz4hc.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "format.h"
#include "sink.h"

namespace xd {

namespace {

constexpr size_t kBatchSectors = 2048;  // 4 MiB of sectors a batch
constexpr size_t kSlot = kSectorSize + 8;
constexpr int kMaxCompressed = 2039;    // kept only when shorter than 2,040 bytes
constexpr uint64_t kHeaderSize = 32;
constexpr uint32_t kCompressedBit = 0x80000000u;
// Positions are stored >> 2 in 31 bits: a part ends before 8 GiB.
constexpr uint64_t kMaxPartBytes = uint64_t{0x7FFFFFFF} << 2;
constexpr size_t kWriteChunk = 1 << 20;

struct Batch {
  std::vector<uint8_t> in;   // the sectors
  std::vector<uint8_t> out;  // a slot a sector: its block when compressed
  std::vector<uint16_t> length;  // of each block; kSectorSize: stored
  size_t sectors = 0;

  void Allocate() {
    in.resize(kBatchSectors * kSectorSize);
    out.resize(kBatchSectors * kSlot);
    length.resize(kBatchSectors);
  }
};

void CompressSectors(Batch& b, int level, unsigned first, unsigned step) {
  std::vector<char> state(static_cast<size_t>(LZ4_sizeofStateHC()));
  for (size_t i = first; i < b.sectors; i += step) {
    const char* src = reinterpret_cast<const char*>(b.in.data() + i * kSectorSize);
    uint8_t* slot = b.out.data() + i * kSlot;
    const int c = LZ4_compress_HC_extStateHC(state.data(), src, reinterpret_cast<char*>(slot + 1),
                                             static_cast<int>(kSectorSize), kMaxCompressed, level);
    if (c <= 0) {
      b.length[i] = static_cast<uint16_t>(kSectorSize);
      continue;
    }
    const size_t pad = (4 - (1 + static_cast<size_t>(c)) % 4) % 4;
    slot[0] = static_cast<uint8_t>(pad);
    std::memset(slot + 1 + c, 0, pad);
    b.length[i] = static_cast<uint16_t>(1 + c + pad);
  }
}

#if !defined(__EMSCRIPTEN__) || defined(__EMSCRIPTEN_PTHREADS__)
void CompressBatch(Batch& b, int level, unsigned threads) {
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(CompressSectors, std::ref(b), level, t, threads);
  CompressSectors(b, level, 0, threads);
  for (std::thread& h : helpers) h.join();
}
#endif

class CciSink : public ImageSink {
 public:
  CciSink(const std::string& outPath, const SinkOptions& options) : ImageSink(outPath, options) {
    threads_ = std::clamp(options.threads, 1u, kMaxThreads);
    limit_ = options.splitBytes != 0 ? std::min(options.splitBytes, kMaxPartBytes) : kMaxPartBytes;
    batches_[0].Allocate();
    batches_[1].Allocate();
  }
  ~CciSink() override { Wait(); }

 protected:
  bool Put(const uint8_t* data, size_t n) override {
    while (n > 0) {
      Batch& b = batches_[filling_];
      const size_t room = b.in.size() - filled_;
      const size_t step = std::min(room, n);
      std::memcpy(b.in.data() + filled_, data, step);
      filled_ += step;
      data += step;
      n -= step;
      if (filled_ == b.in.size() && !Dispatch()) return false;
    }
    return true;
  }

  bool Complete() override {
    if (filled_ % kSectorSize != 0) {  // the image ends inside a sector: zeros complete it
      const size_t pad = kSectorSize - filled_ % kSectorSize;
      std::memset(batches_[filling_].in.data() + filled_, 0, pad);
      filled_ += pad;
    }
    if (filled_ > 0 && !Dispatch()) return false;
    if (!Drain()) return false;
    if (temps_.empty() && !NewPart()) return false;
    return EndPart();
  }

 private:
  // Sends the filled batch to be compressed, after writing out the one
  // compressed before it.
  bool Dispatch() {
    if (!Drain()) return false;
    Batch& b = batches_[filling_];
    b.sectors = filled_ / kSectorSize;
    const int level = options_.level;
    const unsigned threads = threads_;
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    // The browser build has no threads: the batch is compressed here.
    CompressSectors(b, level, 0, 1);
    (void)threads;
#else
    runner_ = std::thread([&b, level, threads] { CompressBatch(b, level, threads); });
#endif
    running_ = &b;
    filling_ ^= 1;
    filled_ = 0;
    return true;
  }

  void Wait() {
    if (runner_.joinable()) runner_.join();
  }

  // Waits for the batch being compressed and writes its blocks.
  bool Drain() {
    Wait();
    Batch* b = running_;
    running_ = nullptr;
    if (b == nullptr) return true;
    for (size_t i = 0; i < b->sectors; ++i) {
      const size_t length = b->length[i];
      const bool stored = length == kSectorSize;
      const uint8_t* block = stored ? b->in.data() + i * kSectorSize : b->out.data() + i * kSlot;
      if (!Block(block, length, !stored)) return false;
    }
    return true;
  }

  // The bytes a part would take with one more block of length bytes.
  uint64_t WithBlock(size_t length) const {
    return kHeaderSize + data_ + length + (index_.size() + 2) * 4;
  }

  bool Block(const uint8_t* block, size_t length, bool compressed) {
    if (temps_.empty() && !NewPart()) return false;
    if (WithBlock(length) > limit_) {
      if (index_.empty() || options_.splitBytes == 0)
        return Fail(SinkFailure::TooLarge, 0, temps_.back());
      if (!EndPart() || !NewPart()) return false;
    }
    index_.push_back(static_cast<uint32_t>((kHeaderSize + data_) >> 2) | (compressed ? kCompressedBit : 0));
    data_ += length;
    return Out(block, length);
  }

  // Buffered writes to the part in hand.
  bool Out(const void* p, size_t n) {
    if (pending_.size() + n > kWriteChunk && !Flush()) return false;
    pending_.insert(pending_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return true;
  }
  bool Flush() {
    if (pending_.empty()) return true;
    if (int err = HostWrite(part_.Get(), pending_.data(), pending_.size()); err != 0)
      return Fail(SinkFailure::Write, err, temps_.back());
    pending_.clear();
    return true;
  }

  bool NewPart() {
    if (!StartPart()) return false;
    data_ = 0;
    index_.clear();
    const uint8_t header[kHeaderSize] = {};
    return Out(header, sizeof header);  // written again once the part is complete
  }

  bool EndPart() {
    const uint64_t indexOffset = kHeaderSize + data_;
    index_.push_back(static_cast<uint32_t>(indexOffset >> 2));
    uint8_t entry[4];
    for (uint32_t e : index_) {
      PutU32(entry, e);
      if (!Out(entry, sizeof entry)) return false;
    }
    if (!Flush()) return false;
    uint8_t h[kHeaderSize] = {'C', 'C', 'I', 'M'};
    PutU32(h + 4, static_cast<uint32_t>(kHeaderSize));
    PutU64(h + 8, uint64_t{index_.size() - 1} * kSectorSize);
    PutU64(h + 16, indexOffset);
    PutU32(h + 24, static_cast<uint32_t>(kSectorSize));
    h[28] = 1;
    h[29] = 2;
    if (int err = HostWriteAt(part_.Get(), h, sizeof h, 0); err != 0)
      return Fail(SinkFailure::Write, err, temps_.back());
    return true;
  }

  unsigned threads_ = 1;
  uint64_t limit_ = kMaxPartBytes;
  Batch batches_[2];
  int filling_ = 0;
  size_t filled_ = 0;
  std::thread runner_;
  Batch* running_ = nullptr;
  uint64_t data_ = 0;             // block bytes of the part in hand
  std::vector<uint32_t> index_;   // its index so far
  std::vector<uint8_t> pending_;  // bytes not yet written to it
};

}  // namespace

std::unique_ptr<ImageSink> MakeCciSink(const std::string& outPath, const SinkOptions& options) {
  return std::unique_ptr<ImageSink>(new CciSink(outPath, options));
}

}  // namespace xd
