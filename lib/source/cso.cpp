// Xbox CSO: a sector-wise LZ4-compressed stream. Little-endian throughout.
//
//   0  "CISO"
//   4  u32  header size, 24
//   8  u64  uncompressed size
//  16  u32  block size, 2,048
//  20  u8   version, 2 (1 is met too)
//  21  u8   index shift
//  22  u16  reserved
//
// The index follows at byte 24: sectors + 1 u32 entries; a block lies at
// (entry & 0x7FFFFFFF) << shift and ends where the next one starts, the last
// entry marking the end of the data. A block spanning 2,048 bytes or more is
// stored. Writers frame a compressed block in one of two ways: a u32 length
// and then a raw LZ4 block, or a bare LZ4 block followed by up to 3 zero
// bytes of alignment; whichever decodes to exactly one sector is taken. A
// split CSO is one stream cut into parts: only the first has the header,
// and positions count over all of them.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blocks.h"
#include "format.h"

namespace xd {

namespace {

constexpr uint64_t kCsoHeaderSize = 24;
constexpr uint32_t kPositionMask = 0x7FFFFFFFu;

std::string Num(uint64_t v) { return std::to_string(v); }

class CsoSource : public BlockSource {
 public:
  PartChain stream_;
  std::vector<uint32_t> index_;
  uint64_t sectors_ = 0;
  unsigned shift_ = 0;
  uint32_t headerSize_ = 0, version_ = 0, reserved_ = 0;

  uint64_t Pos(size_t i) const { return uint64_t{index_[i] & kPositionMask} << shift_; }
  const std::vector<SourcePart>& Parts() const override { return stream_.Parts(); }

  bool Spot(uint64_t sector, BlockSpot& spot) override {
    const size_t i = static_cast<size_t>(sector);
    spot.chain = &stream_;
    spot.pos = Pos(i);
    spot.end = Pos(i + 1);
    spot.flag = (index_[i] & ~kPositionMask) != 0;
    return spot.pos < spot.end && spot.end <= stream_.Size();
  }

  bool Stored(const BlockSpot& spot) const override { return spot.end - spot.pos == kSectorSize; }

  bool DecodeBlock(const uint8_t* raw, size_t n, bool flag, uint8_t* out) override {
    (void)flag;  // the span tells a stored block, whatever the bit says
    if (n >= kSectorSize) {
      std::memcpy(out, raw, kSectorSize);
      return true;
    }
    // A length word, then the LZ4 block.
    if (n >= 4) {
      const uint32_t length = GetU32(raw);
      if (length > 0 && length <= n - 4 && DecodeSector(raw + 4, length, out)) return true;
    }
    // A bare LZ4 block, and up to 3 zero bytes behind it. A block decodes
    // only when its end is exactly right, so at most one cut can, and each
    // try decodes the whole sector. A block seldom ends in a zero unless its
    // sector does, in which case several do: behind a nonzero byte, all the
    // zeros are tried first, then the shorter cuts.
    size_t zeros = 0;
    while (zeros < 4 && zeros + 1 < n && raw[n - 1 - zeros] == 0) ++zeros;
    const size_t first = zeros < 4 ? zeros : 0;
    if (DecodeSector(raw, n - first, out)) return true;
    for (size_t cut = 0; cut <= 3 && cut <= zeros; ++cut)
      if (cut != first && DecodeSector(raw, n - cut, out)) return true;
    return false;
  }

  void Check(const FindingSink& sink) override;
  void CheckSector(uint64_t sector, const FindingSink& sink) override;
};

void CsoSource::Check(const FindingSink& sink) {
  const std::string& first = stream_.Parts()[0].path;
  auto field = [&](const char* name, uint64_t value, uint64_t want) {
    if (value != want)
      sink({first, kNoSector, std::string("header: ") + name + " is " + Num(value) + ", not " + Num(want)});
  };
  field("the header size", headerSize_, kCsoHeaderSize);
  if (version_ != 1 && version_ != 2)
    sink({first, kNoSector, "header: the version is " + Num(version_) + ", not 1 or 2"});
  field("the reserved field", reserved_, 0);
  const uint64_t indexEnd = kCsoHeaderSize + (sectors_ + 1) * 4;
  if (sectors_ > 0 && Pos(0) < indexEnd)
    sink({first, 0, "the first block lies at byte " + Num(Pos(0)) + ", inside the header or index"});
  for (size_t i = 0; i < sectors_; ++i) CheckSector(i, sink);
}

void CsoSource::CheckSector(uint64_t sector, const FindingSink& sink) {
  if (sector >= sectors_) return;
  const size_t i = static_cast<size_t>(sector);
  const uint64_t pos = Pos(i), end = Pos(i + 1);
  HostHandle h = kNoHandle;
  uint64_t at = 0;
  size_t part = 0;
  const bool inside = stream_.Locate(pos, h, at, &part) > 0;
  const std::string& path = stream_.Parts()[inside ? part : stream_.Parts().size() - 1].path;
  if (end <= pos) {
    sink({path, i, "the index does not increase: the block at byte " + Num(pos) + " ends at byte " + Num(end)});
    return;
  }
  if (end > stream_.Size()) {
    sink({path, i, "the index points past the last part: the block at byte " + Num(pos) + " ends at byte " +
                       Num(end) + ", behind the data's end at " + Num(stream_.Size())});
    return;
  }
  uint8_t out[kSectorSize];
  if (int e = DecodeInto(window_, i, out); e != 0) {
    if (e == kErrCorrupt)
      sink({path, i, "the block at byte " + Num(pos) + " of " + Num(end - pos) +
                         " bytes does not decode to exactly 2048 bytes in either framing"});
    else
      sink({path, i, "the block at byte " + Num(pos) + " cannot be read: " + SourceErrorText(e)});
  }
}

}  // namespace

OpenResult OpenCso(std::vector<SourcePart> parts, std::unique_ptr<Source>& out) {
  OpenResult r;
  auto source = std::make_unique<CsoSource>();
  const std::string first = parts[0].path;
  for (SourcePart& p : parts) source->stream_.Add(std::move(p));
  PartChain& stream = source->stream_;
  auto refuse = [&](std::string why) {
    r.path = first;
    r.reason = std::move(why);
    return r;
  };
  uint8_t h[kCsoHeaderSize];
  int err = 0;
  const int64_t got = stream.ReadAt(h, sizeof h, 0, &err);
  if (got < 0) {
    r.error = err != 0 ? err : EIO;
    r.path = first;
    return r;
  }
  if (got < static_cast<int64_t>(sizeof h)) return refuse("not a CSO: no complete CISO header");
  source->headerSize_ = GetU32(h + 4);
  const uint64_t bytes = GetU64(h + 8);
  const uint32_t blockSize = GetU32(h + 16);
  source->version_ = h[20];
  source->shift_ = h[21];
  source->reserved_ = GetU16(h + 22);
  if (blockSize != kSectorSize) return refuse("the header's block size is " + Num(blockSize) + ", not 2048");
  if (source->shift_ > 31) return refuse("the header's index shift of " + Num(source->shift_) + " is out of range");
  // Rounded up without overflow: a size near 2^64 must not wrap to a few sectors.
  source->sectors_ = bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0);
  if (source->sectors_ > kLargestDiscSectors)
    return refuse("the header's uncompressed size of " + Num(bytes) + " bytes (" + Num(source->sectors_) +
                  " sectors) is more than the largest disc holds (" + Num(kLargestDiscSectors) + " sectors)");
  const uint64_t entries = source->sectors_ + 1;
  if ((stream.Size() - kCsoHeaderSize) / 4 < entries)
    return refuse("the index of " + Num(entries) + " entries does not fit in the data's " +
                  Num(stream.Size()) + " bytes");
  err = ReadIndex(stream, kCsoHeaderSize, entries, source->index_);
  if (err == kErrCorrupt) return refuse("the index cannot be read whole");
  if (err != 0) {
    r.error = err;
    r.path = first;
    return r;
  }
  source->kind = ContainerKind::Cso;
  source->size = bytes;
  out = std::move(source);
  return r;
}

}  // namespace xd
