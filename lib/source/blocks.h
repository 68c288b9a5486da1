// What the compressed containers share: an image cut into sectors, each
// stored as one block somewhere in a stream of parts, found through an
// index and decoded on demand. Blocks are read from a window of the raw
// stream, so that reading sectors one after the other reads the file in a
// few large pieces, and decoded sectors read in part are kept in a small
// cache.
#pragma once

#include <cstdint>
#include <vector>

#include "format.h"
#include "source/source.h"

namespace xd {

// Decoded bytes a copy asks for at a time.
constexpr size_t kDecodeChunk = 1 << 20;

// Where a sector's block lies in its stream.
struct BlockSpot {
  PartChain* chain = nullptr;
  uint64_t pos = 0;  // its first byte
  uint64_t end = 0;  // one past its last byte
  bool flag = false; // bit 31 of its index entry
};

// A decoding thread's own window of raw bytes.
struct RawWindow {
  std::vector<uint8_t> bytes;
  const PartChain* chain = nullptr;
  uint64_t start = 0;
  size_t length = 0;
};

class BlockSource : public Source {
 public:
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override;
  // Decodes the bytes [offset, offset + n) of the image (inside it) into
  // buf, reading through `window`. Touches nothing of the source's own:
  // threads may call it at once, each with a window of its own, while one
  // more reads through ReadAt. Returns 0, or an error with *failed set to
  // the sector that failed.
  int DecodeRange(RawWindow& window, uint8_t* buf, size_t n, uint64_t offset, uint64_t* failed);
  // Sectors stored as they are, one right behind the other in one file, are
  // handed to the kernel's copy like a plain file's bytes.
  uint64_t Direct(uint64_t offset, HostHandle& h, uint64_t& fileOffset) override;

 protected:
  // Where a sector's block lies; false when the index cannot be right there
  // (an entry that goes back, or points past its stream).
  virtual bool Spot(uint64_t sector, BlockSpot& spot) = 0;
  // Decodes the n raw bytes of a block into exactly kSectorSize bytes.
  virtual bool DecodeBlock(const uint8_t* raw, size_t n, bool flag, uint8_t* out) = 0;
  // True when the block is the sector's bytes as they are, exactly one
  // sector long.
  virtual bool Stored(const BlockSpot& spot) const = 0;

  // The raw bytes of a block, read through a window that, when it has to
  // move, takes up to 1 MiB of the block's chain, and no further than the
  // end of `bound` (when set) where that lies behind the block in the same
  // chain: nullptr with *err set when they cannot be had (kErrCorrupt for a
  // block too long to be one).
  const uint8_t* RawBlock(RawWindow& window, const BlockSpot& spot, const BlockSpot* bound, int* err);
  // Decodes one sector into out, reading through `window` (as far as
  // `bound` allows); 0 or an error.
  int DecodeInto(RawWindow& window, uint64_t sector, uint8_t* out, const BlockSpot* bound = nullptr);

  RawWindow window_;  // ReadAt's and Check's

 private:
  std::vector<uint8_t> cache_;
  std::vector<uint64_t> cacheTag_;
};

// Of n bytes decoded from the image offset `from` on, those that lie before
// the sector `failed`: what a decode that failed there still got right.
inline uint64_t GoodBytes(uint64_t from, uint64_t n, uint64_t failed) {
  const uint64_t end = failed * kSectorSize;
  return end <= from ? 0 : end - from < n ? end - from : n;
}

// Reads n little-endian u32 index entries at offset of a chain. Returns 0 or
// an error (kErrCorrupt when the chain ends first).
int ReadIndex(PartChain& chain, uint64_t offset, uint64_t n, std::vector<uint32_t>& out);

}  // namespace xd
