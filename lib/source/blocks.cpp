#include "blocks.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format.h"

namespace xd {

namespace {

// The raw window: large enough that a run of sectors is read in one piece.
constexpr size_t kRawWindow = 1 << 20;
// A block is never longer than a sector and its framing; a longer span is
// read as a window of its own, up to this.
constexpr uint64_t kMaxBlock = 64 * 1024;
constexpr size_t kCacheSlots = 64;

}  // namespace

bool DecodeSector(const uint8_t* src, size_t srcSize, uint8_t* dst) {
  if (srcSize == 0 || srcSize > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return false;
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                      static_cast<int>(srcSize), static_cast<int>(kSectorSize));
  return got == static_cast<int>(kSectorSize);
}

const uint8_t* BlockSource::RawBlock(RawWindow& w, const BlockSpot& spot, const BlockSpot* bound, int* err) {
  const uint64_t span = spot.end - spot.pos;
  if (span > kMaxBlock) {
    *err = kErrCorrupt;
    return nullptr;
  }
  if (w.chain == spot.chain && spot.pos >= w.start && spot.end <= w.start + w.length)
    return w.bytes.data() + (spot.pos - w.start);
  if (w.bytes.size() < kRawWindow) w.bytes.resize(kRawWindow);
  uint64_t want = std::min<uint64_t>(kRawWindow, spot.chain->Size() - spot.pos);
  if (bound != nullptr && bound->chain == spot.chain && bound->end >= spot.end && bound->end - spot.pos < want)
    want = bound->end - spot.pos;
  w.chain = nullptr;
  const int64_t got = spot.chain->ReadAt(w.bytes.data(), static_cast<size_t>(want), spot.pos, err);
  if (got < 0) {
    if (*err == 0) *err = EIO;
    return nullptr;
  }
  w.chain = spot.chain;
  w.start = spot.pos;
  w.length = static_cast<size_t>(got);
  if (static_cast<uint64_t>(got) < span) {
    *err = kErrCorrupt;  // the part ends inside the block
    return nullptr;
  }
  return w.bytes.data();
}

int BlockSource::DecodeInto(RawWindow& w, uint64_t sector, uint8_t* out, const BlockSpot* bound) {
  BlockSpot spot;
  if (!Spot(sector, spot)) return kErrCorrupt;
  int err = 0;
  const uint8_t* raw = RawBlock(w, spot, bound, &err);
  if (raw == nullptr) return err;
  return DecodeBlock(raw, static_cast<size_t>(spot.end - spot.pos), spot.flag, out) ? 0 : kErrCorrupt;
}

int BlockSource::DecodeRange(RawWindow& w, uint8_t* buf, size_t n, uint64_t offset, uint64_t* failed) {
  if (n == 0) return 0;
  const uint64_t first = offset / kSectorSize, last = (offset + n - 1) / kSectorSize;
  // The window need not reach past the last block of the range: another
  // thread decodes what follows.
  BlockSpot end;
  const bool bounded = Spot(last, end);
  uint8_t piece[kSectorSize];
  size_t done = 0;
  for (uint64_t sector = first; sector <= last; ++sector) {
    const size_t in = static_cast<size_t>((offset + done) % kSectorSize);
    const size_t take = std::min<size_t>(kSectorSize - in, n - done);
    // A sector wanted whole is decoded where it goes; a piece of one, aside.
    uint8_t* to = take == kSectorSize ? buf + done : piece;
    if (int e = DecodeInto(w, sector, to, bounded ? &end : nullptr); e != 0) {
      *failed = sector;
      return e;
    }
    if (to == piece) std::memcpy(buf + done, piece + in, take);
    done += take;
  }
  return 0;
}

int64_t BlockSource::ReadAt(void* buf, size_t n, uint64_t offset, int* err) {
  if (offset >= size) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
  if (cache_.empty()) {
    cache_.resize(kCacheSlots * kSectorSize);
    cacheTag_.assign(kCacheSlots, UINT64_MAX);
  }
  uint8_t* dst = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t sector = at / kSectorSize;
    const size_t in = static_cast<size_t>(at % kSectorSize);
    const size_t take = std::min<size_t>(kSectorSize - in, n - done);
    if (take == kSectorSize) {
      if (int e = DecodeInto(window_, sector, dst + done); e != 0) {
        *err = e;
        failedSector = sector;
        return -1;
      }
    } else {
      const size_t slot = static_cast<size_t>(sector % kCacheSlots);
      uint8_t* cached = cache_.data() + slot * kSectorSize;
      if (cacheTag_[slot] != sector) {
        cacheTag_[slot] = UINT64_MAX;
        // The last sector of an image whose size is not a whole number of
        // sectors decodes like any other; only its head is handed out.
        if (int e = DecodeInto(window_, sector, cached); e != 0) {
          *err = e;
          failedSector = sector;
          return -1;
        }
        cacheTag_[slot] = sector;
      }
      std::memcpy(dst + done, cached + in, take);
    }
    done += take;
  }
  return static_cast<int64_t>(done);
}

uint64_t BlockSource::Direct(uint64_t offset, HostHandle& h, uint64_t& fileOffset) {
  // Runs handed out at a time: long enough that the copy's own pace rules.
  constexpr uint64_t kMaxRun = uint64_t{64} << 20;
  const uint64_t sector = offset / kSectorSize;
  // Only whole sectors of the image: a last sector cut short is decoded.
  if ((sector + 1) * kSectorSize > size) return 0;
  BlockSpot spot;
  if (!Spot(sector, spot) || !Stored(spot)) return 0;
  HostHandle part = kNoHandle;
  uint64_t at = 0;
  const uint64_t inPart = spot.chain->Locate(spot.pos, part, at);
  if (inPart < kSectorSize || part == kNoHandle) return 0;  // read through the caller's reader  // the block crosses into the next part
  const uint64_t in = offset % kSectorSize;
  uint64_t run = kSectorSize;  // bytes of stored blocks from spot.pos on
  for (uint64_t s = sector + 1; run < kMaxRun && (s + 1) * kSectorSize <= size; ++s) {
    BlockSpot next;
    if (!Spot(s, next) || next.chain != spot.chain || next.pos != spot.pos + run || !Stored(next) ||
        run + kSectorSize > inPart)
      break;
    run += kSectorSize;
  }
  h = part;
  fileOffset = at + in;
  return run - in;
}

int ReadIndex(PartChain& chain, uint64_t offset, uint64_t n, std::vector<uint32_t>& out) {
  if (offset > chain.Size() || (chain.Size() - offset) / 4 < n) return kErrCorrupt;
  out.resize(static_cast<size_t>(n));
  std::vector<uint8_t> buf;
  const uint64_t perRead = 1 << 18;  // entries
  for (uint64_t i = 0; i < n; i += perRead) {
    const uint64_t count = std::min(perRead, n - i);
    buf.resize(static_cast<size_t>(count * 4));
    int err = 0;
    const int64_t got = chain.ReadAt(buf.data(), buf.size(), offset + i * 4, &err);
    if (got < 0) return err != 0 ? err : EIO;
    if (static_cast<size_t>(got) < buf.size()) return kErrCorrupt;
    for (uint64_t k = 0; k < count; ++k) out[static_cast<size_t>(i + k)] = GetU32(buf.data() + k * 4);
  }
  return 0;
}

}  // namespace xd
