// Container writer: CCI and CSO containers and split sets of an image, for
// the tests and the fuzz seeds. It shares no code with the readers in
// lib/source/, so that the two check each other: blocks are compressed by
// hand-made LZ4 blocks (a literal-only sequence, or literals and runs copied
// from the byte before) or by the LZ4 library, with stored blocks mixed in.
//
// Faults are made two ways: by replacing a sector's block with bytes of
// the test's choosing (Options::replace), and by patching the written files
// at the places the returned Layout names (PatchU32 and friends).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace xdcont {

constexpr uint32_t kSector = 2048;
constexpr uint64_t kCciHeader = 32;
constexpr uint64_t kCsoHeader = 24;
constexpr uint32_t kCompressed = 0x80000000u;

// How one sector's block is made.
enum class Codec {
  Stored,   // the sector as it is
  Literal,  // a hand-made LZ4 block of one literal-only sequence (over 2,048 bytes)
  Runs,     // a hand-made LZ4 block: literals, and runs of one byte as matches at offset 1
  Library,  // LZ4_compress_default
};

// How a CSO frames a compressed block.
enum class Framing {
  LengthWord,  // a u32 length, then the LZ4 block
  Bare,        // the LZ4 block, then zero bytes up to the index's alignment
};

// A sector's block as it lies in the container, framing included, and bit
// 31 of its index entry.
struct RawBlock {
  std::string bytes;
  bool compressed = true;
};

struct Options {
  // The codec of each sector; empty: Mixed.
  std::function<Codec(uint64_t sector, const std::string& data)> codec;
  // Blocks that replace what the writer would make, by sector.
  std::map<uint64_t, RawBlock> replace;
  // CCI: the sectors at which a new part starts. CSO: the stream's bytes at
  // which a new part starts. Empty: one file. Increasing.
  std::vector<uint64_t> cuts;
  // CCI: the index alignment (a shift). Blocks start at multiples of it; a
  // compressed block's own padding reaches only the next 4-byte boundary,
  // so a shift over 2 suits stored blocks alone.
  unsigned cciShift = 2;
  // CSO: its framing, index shift and version.
  Framing framing = Framing::LengthWord;
  unsigned csoShift = 2;
  uint8_t csoVersion = 2;
};

// Zero sectors through the library; the others in turn stored, literal-only
// (a CSO takes runs instead: a literal-only block is longer than a sector),
// runs and the library.
Codec Mixed(uint64_t sector, const std::string& data);

// Where things ended up in one written file.
struct PartLayout {
  std::string path;
  uint64_t size = 0;
  uint64_t start = 0;        // CSO: where the part starts in the stream
  uint64_t firstSector = 0;  // CCI: its first sector
  uint64_t sectors = 0;      // CCI: its sectors
  uint64_t indexOffset = 0;  // CCI: its index (a CSO's is at byte 24 of the stream)
};

struct Layout {
  std::vector<PartLayout> parts;
  // Where every sector's block starts. CCI: in the sector's own part (the
  // last block of a part ends at its index). CSO: in the stream, with one
  // more entry for the end of the last block.
  std::vector<uint64_t> blockPos;
  std::vector<bool> compressed;
};

// The path of part k (from 1) of a set whose first part is `first`, named
// NAME.1.EXT.
std::string PartPath(const std::string& first, uint64_t k);

// Writes the image at `image` as a CCI (cuts: a split set, `out` then naming
// part 1 as NAME.1.cci) or a CSO. False with *err set on failure.
bool WriteCci(const std::string& image, const std::string& out, const Options& opt,
              Layout* layout = nullptr, std::string* err = nullptr);
bool WriteCso(const std::string& image, const std::string& out, const Options& opt,
              Layout* layout = nullptr, std::string* err = nullptr);

// Cuts the file at `image` into the plain parts NAME.1.EXT, NAME.2.EXT, ...
// at the given byte offsets, `out` naming part 1.
bool WriteSplit(const std::string& image, const std::string& out, const std::vector<uint64_t>& cuts,
                std::string* err = nullptr);

// Hand-made LZ4 blocks of any bytes (of any length: a fault fixture wants
// blocks that decode to a byte more or less than a sector).
std::string LiteralLz4(const std::string& data);
std::string RunsLz4(const std::string& data);
std::string LibraryLz4(const std::string& data);

// A CCI block: the padding count, the LZ4 block, and that many zero bytes,
// to a 4-byte boundary; `padCount` when given instead of the true count.
RawBlock CciBlock(const std::string& lz4, int padCount = -1);

// Patching written files in place.
bool PatchBytes(const std::string& path, uint64_t offset, const std::string& bytes);
bool PatchU32(const std::string& path, uint64_t offset, uint32_t v);
bool PatchU16(const std::string& path, uint64_t offset, uint16_t v);
bool PatchU8(const std::string& path, uint64_t offset, uint8_t v);
bool ReadU32(const std::string& path, uint64_t offset, uint32_t& v);

}  // namespace xdcont
