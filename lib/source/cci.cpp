// CCI: a sector-wise LZ4-compressed container. Little-endian throughout.
//
//   0  "CCIM"
//   4  u32  header size, 32
//   8  u64  uncompressed size of this file's sectors (a multiple of 2,048)
//  16  u64  index offset
//  24  u32  block size, 2,048
//  28  u8   version, 1
//  29  u8   index alignment, 2 (a shift)
//  30  u16  reserved, 0
//
// Blocks, one per sector, start at byte 32; the index follows them: sectors
// + 1 u32 entries. A block lies at (entry & 0x7FFFFFFF) << alignment and ends
// where the next one starts; bit 31 set means LZ4-compressed, clear means
// stored (2,048 bytes). The last entry points at the index itself. A
// compressed block is a byte giving the count (0-3) of zero bytes of padding
// at its end, then a raw LZ4 block of one sector, then the padding. A split
// CCI is a set of complete CCIs, each holding the next run of sectors.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blocks.h"
#include "format.h"

namespace xd {

namespace {

constexpr uint64_t kCciHeaderSize = 32;
constexpr uint32_t kCompressedBit = 0x80000000u;

std::string Num(uint64_t v) { return std::to_string(v); }

struct CciPart {
  PartChain file;         // the one file
  uint64_t firstSector = 0;
  uint64_t sectors = 0;
  uint64_t indexOffset = 0;
  unsigned shift = 2;
  // The header as it stands, for the check.
  uint32_t headerSize = 0;
  uint32_t version = 0;
  uint32_t reserved = 0;
  std::vector<uint32_t> index;

  uint64_t Pos(size_t i) const { return uint64_t{index[i] & ~kCompressedBit} << shift; }
  const std::string& Path() const { return file.Parts()[0].path; }
};

// Reads a part's header and index; an empty string, or why it cannot be trusted.
std::string LoadPart(CciPart& p, int& error) {
  const uint64_t fileSize = p.file.Size();
  uint8_t h[kCciHeaderSize];
  int err = 0;
  const int64_t got = p.file.ReadAt(h, sizeof h, 0, &err);
  if (got < 0) {
    error = err != 0 ? err : EIO;
    return std::string();
  }
  if (got < static_cast<int64_t>(sizeof h) || std::memcmp(h, "CCIM", 4) != 0)
    return "not a CCI: no complete CCIM header";
  p.headerSize = GetU32(h + 4);
  const uint64_t bytes = GetU64(h + 8);
  p.indexOffset = GetU64(h + 16);
  const uint32_t blockSize = GetU32(h + 24);
  p.version = h[28];
  p.shift = h[29];
  p.reserved = GetU16(h + 30);
  if (blockSize != kSectorSize)
    return "the header's block size is " + Num(blockSize) + ", not 2048";
  if (bytes % kSectorSize != 0)
    return "the header's size of " + Num(bytes) + " bytes is not a whole number of sectors";
  if (p.shift > 31) return "the header's index alignment of " + Num(p.shift) + " is out of range";
  p.sectors = bytes / kSectorSize;
  if (p.sectors > kLargestDiscSectors)
    return "the header's uncompressed size of " + Num(bytes) + " bytes (" + Num(p.sectors) +
           " sectors) is more than the largest disc holds (" + Num(kLargestDiscSectors) + " sectors)";
  if (p.indexOffset < kCciHeaderSize || p.indexOffset > fileSize ||
      (fileSize - p.indexOffset) / 4 < p.sectors + 1)
    return "the index of " + Num(p.sectors + 1) + " entries at byte " + Num(p.indexOffset) +
           " does not fit in the file's " + Num(fileSize) + " bytes";
  err = ReadIndex(p.file, p.indexOffset, p.sectors + 1, p.index);
  if (err == kErrCorrupt) return "the index cannot be read whole";
  if (err != 0) error = err;
  return std::string();
}

class CciSource : public BlockSource {
 public:
  std::vector<CciPart> parts_;
  std::vector<SourcePart> all_;  // for Parts(): handles are the parts' own

  const std::vector<SourcePart>& Parts() const override { return all_; }

  // The last part starting at or before sector: a part of no sectors starts
  // where the next one does, which is found instead.
  size_t PartOf(uint64_t sector) const {
    size_t lo = 0, hi = parts_.size();
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (parts_[mid].firstSector <= sector) lo = mid; else hi = mid;
    }
    return lo;
  }

  bool Spot(uint64_t sector, BlockSpot& spot) override {
    CciPart& p = parts_[PartOf(sector)];
    const size_t i = static_cast<size_t>(sector - p.firstSector);
    spot.chain = &p.file;
    spot.pos = p.Pos(i);
    spot.end = p.Pos(i + 1);
    spot.flag = (p.index[i] & kCompressedBit) != 0;
    return spot.pos < spot.end && spot.end <= p.indexOffset;
  }

  bool Stored(const BlockSpot& spot) const override {
    return !spot.flag && spot.end - spot.pos == kSectorSize;
  }

  bool DecodeBlock(const uint8_t* raw, size_t n, bool flag, uint8_t* out) override {
    if (!flag) {
      if (n < kSectorSize) return false;
      std::memcpy(out, raw, kSectorSize);
      return true;
    }
    const uint8_t pad = raw[0];
    if (pad > 3 || n < 1u + pad) return false;
    return DecodeSector(raw + 1, n - 1 - pad, out);
  }

  void Check(const FindingSink& sink) override;

  void CheckSector(uint64_t sector, const FindingSink& sink) override {
    const CciPart& p = parts_[PartOf(sector)];
    if (sector >= p.firstSector && sector - p.firstSector < p.sectors)
      CheckBlock(p, static_cast<size_t>(sector - p.firstSector), sink);
  }

 private:
  void CheckHeader(const CciPart& p, const FindingSink& sink);
  void CheckBlock(const CciPart& p, size_t i, const FindingSink& sink);
};

void CciSource::CheckHeader(const CciPart& p, const FindingSink& sink) {
  auto field = [&](const char* name, uint64_t value, uint64_t want) {
    if (value != want)
      sink({p.Path(), kNoSector,
            std::string("header: ") + name + " is " + Num(value) + ", not " + Num(want)});
  };
  field("the header size", p.headerSize, kCciHeaderSize);
  field("the version", p.version, 1);
  field("the index alignment", p.shift, 2);
  field("the reserved field", p.reserved, 0);
  const uint64_t entries = (p.file.Size() - p.indexOffset) / 4;
  if (entries != p.sectors + 1 || (p.file.Size() - p.indexOffset) % 4 != 0)
    sink({p.Path(), kNoSector,
          "the header's " + Num(p.sectors) + " sectors do not match the part's data: the index "
          "at byte " + Num(p.indexOffset) + " runs to the end of the file with " +
          Num(p.file.Size() - p.indexOffset) + " bytes, not " + Num((p.sectors + 1) * 4)});
  if (p.Pos(0) != kCciHeaderSize && p.sectors > 0)
    sink({p.Path(), p.firstSector,
          "the first block lies at byte " + Num(p.Pos(0)) + ", not right behind the header at 32"});
  if (p.Pos(p.sectors) != p.indexOffset)
    sink({p.Path(), kNoSector,
          "the last index entry points at byte " + Num(p.Pos(p.sectors)) +
          ", not at the index at byte " + Num(p.indexOffset)});
}

void CciSource::CheckBlock(const CciPart& p, size_t i, const FindingSink& sink) {
  const uint64_t sector = p.firstSector + i;
  const uint64_t pos = p.Pos(i), end = p.Pos(i + 1);
  if (end <= pos) {
    sink({p.Path(), sector,
          "the index does not increase: the block at byte " + Num(pos) + " ends at byte " + Num(end)});
    return;
  }
  if (end > p.indexOffset) {
    sink({p.Path(), sector,
          "the index points past the part's data: the block at byte " + Num(pos) +
          " ends at byte " + Num(end) + ", behind the index at " + Num(p.indexOffset)});
    return;
  }
  BlockSpot spot{const_cast<PartChain*>(&p.file), pos, end, (p.index[i] & kCompressedBit) != 0};
  int err = 0;
  const uint8_t* raw = RawBlock(window_, spot, nullptr, &err);
  if (raw == nullptr) {
    sink({p.Path(), sector, "the block at byte " + Num(pos) + " cannot be read: " + SourceErrorText(err)});
    return;
  }
  const size_t n = static_cast<size_t>(end - pos);
  uint8_t out[kSectorSize];
  if (!spot.flag) {
    if (n != kSectorSize)
      sink({p.Path(), sector,
            "the stored block at byte " + Num(pos) + " holds " + Num(n) + " bytes, not 2048"});
    return;
  }
  if (raw[0] > 3) {
    sink({p.Path(), sector,
          "the block at byte " + Num(pos) + " gives a padding count of " + Num(raw[0]) + ", over 3"});
    return;
  }
  if (n < 1u + raw[0] || !DecodeSector(raw + 1, n - 1 - raw[0], out))
    sink({p.Path(), sector,
          "the compressed block at byte " + Num(pos) + " does not decode to exactly 2048 bytes"});
}

void CciSource::Check(const FindingSink& sink) {
  for (const CciPart& p : parts_) {
    CheckHeader(p, sink);
    for (size_t i = 0; i < p.sectors; ++i) CheckBlock(p, i, sink);
  }
}

}  // namespace

OpenResult OpenCci(std::vector<SourcePart> parts, std::unique_ptr<Source>& out) {
  OpenResult r;
  auto source = std::make_unique<CciSource>();
  uint64_t sector = 0;
  for (SourcePart& part : parts) {
    CciPart p;
    const std::string path = part.path;
    SourcePart view;
    view.path = part.path;
    view.size = part.size;
    view.id = part.id;
    p.file.Add(std::move(part));
    const std::string why = LoadPart(p, r.error);
    if (r.error != 0 || !why.empty()) {
      r.path = path;
      r.reason = why;
      return r;
    }
    if (p.sectors > kLargestDiscSectors - sector) {
      r.path = path;
      r.reason = "the header's uncompressed size of " + Num(p.sectors * kSectorSize) +
                 " bytes takes the set to " + Num(sector + p.sectors) +
                 " sectors, more than the largest disc holds (" + Num(kLargestDiscSectors) + " sectors)";
      return r;
    }
    p.firstSector = sector;
    sector += p.sectors;
    source->all_.push_back(std::move(view));
    source->parts_.push_back(std::move(p));
  }
  source->kind = ContainerKind::Cci;
  source->size = sector * kSectorSize;
  out = std::move(source);
  return r;
}

}  // namespace xd
