/*
 * Decodes CCI bytes held whole in memory and stops at the first rule a file breaks. DecodeCciSet
 * goes through DecodeCciFile for each path, which reads the file and hands its bytes to DecodeCci.
 * CheckHeader runs first there, because the sector count and index offset it yields bound the
 * later reads. The index is then walked in step with a running expected position, and DecodeBlock
 * turns each block into one sector of the output. A failure travels up as false, with the message
 * Fail wrote.
 */
#include "cci_decoder.h"

#include <fcntl.h>
#include <lz4.h>
#include <lz4hc.h>
#include <unistd.h>

#include <cstring>

namespace xdcci {

namespace {

constexpr uint64_t kHeader = 32;
constexpr uint64_t kSector = 2048;
constexpr uint32_t kCompressedBit = 0x80000000u;
constexpr uint64_t kMaxLz4 = 2039;  // a compressed form is kept only below 2,040 bytes

// Little-endian, built from the top byte down; the cast keeps bytes of 0x80 and above from
// sign-extending into v. Bounds are not checked, so the caller must know that at + bytes lies
// within s.
uint64_t Le(const std::string& s, uint64_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

bool Fail(std::string* why, uint64_t offset, const std::string& what) {
  if (why != nullptr) *why = "at " + std::to_string(offset) + ": " + what;
  return false;
}

bool CheckHeader(const std::string& f, uint64_t& sectors, uint64_t& indexOffset, std::string* why) {
  if (f.size() < kHeader) return Fail(why, 0, "shorter than the header");
  if (f.compare(0, 4, "CCIM") != 0) return Fail(why, 0, "magic is not CCIM");
  struct Field {
    uint64_t at;
    int bytes;
    uint64_t want;
    const char* what;
  } fields[] = {{4, 4, kHeader, "header size is not 32"},
                {24, 4, kSector, "block size is not 2048"},
                {28, 1, 1, "version is not 1"},
                {29, 1, 2, "index shift is not 2"},
                {30, 2, 0, "reserved bytes are not zero"}};
  for (const Field& fd : fields)
    if (Le(f, fd.at, fd.bytes) != fd.want) return Fail(why, fd.at, fd.what);
  const uint64_t size = Le(f, 8, 8);
  if (size == 0 || size % kSector != 0)
    return Fail(why, 8, "size is not a positive number of sectors");
  sectors = size / kSector;
  indexOffset = Le(f, 16, 8);
  if (indexOffset < kHeader || indexOffset % 4 != 0)
    return Fail(why, 16, "index offset is not 4-aligned behind the header");
  // The size comparison comes first so that the unsigned subtraction cannot wrap. With 2 sectors
  // and an index at 4128, only a file of 4140 bytes passes: 12 bytes, three entries.
  if (f.size() < indexOffset || (f.size() - indexOffset) / 4 != sectors + 1 ||
      (f.size() - indexOffset) % 4 != 0)
    return Fail(why, 16, "the file does not end right after an index of sectors + 1 entries");
  return true;
}

// One block, [pos, end) of the file, into out (2,048 bytes).
bool DecodeBlock(const std::string& f, uint64_t pos, uint64_t end, bool compressed, int level,
                 char* out, std::string* why) {
  const uint64_t length = end - pos;
  if (!compressed) {
    if (length != kSector) return Fail(why, pos, "a stored block is not 2048 bytes");
    std::memcpy(out, f.data() + pos, kSector);
    if (level == 0) return true;
    // Stored only when LZ4 HC at the level gives nothing below 2,040 bytes.
    std::string probe(kSector, '\0');
    // out already holds the sector copied above. The output limit of 2,039 bytes makes LZ4 return
    // 0 when the result does not fit, so a positive count means the sector should have been
    // compressed.
    const int c = LZ4_compress_HC(out, probe.data(), static_cast<int>(kSector),
                                  static_cast<int>(kMaxLz4), level);
    return c <= 0 ||
           Fail(why, pos, "a stored sector compresses to " + std::to_string(c) + " bytes");
  }
  const uint64_t pad = static_cast<uint8_t>(f[pos]);
  if (pad > 3) return Fail(why, pos, "padding count above 3");
  // Count byte, padding and at least one byte of LZ4. Testing this first keeps the subtraction
  // below from wrapping.
  if (length < 1 + pad + 1) return Fail(why, pos, "a compressed block too short for its padding");
  const uint64_t lz4 = length - 1 - pad;
  if (lz4 > kMaxLz4)
    return Fail(why, pos, "a compressed form of " + std::to_string(lz4) + " bytes");
  for (uint64_t i = end - pad; i < end; ++i)
    if (f[i] != '\0') return Fail(why, i, "a padding byte is not zero");
  char room[2 * kSector];  // room for more than a sector: a block that gives more is caught
  const int got = LZ4_decompress_safe(f.data() + pos + 1, room, static_cast<int>(lz4), sizeof room);
  if (got != static_cast<int>(kSector))
    return Fail(why, pos, "the LZ4 block decodes to " + std::to_string(got) + " bytes");
  std::memcpy(out, room, kSector);
  return true;
}

}  // namespace

bool DecodeCci(const std::string& f, Decoded& out, std::string* why, int level) {
  out = Decoded{};
  uint64_t sectors = 0, indexOffset = 0;
  if (!CheckHeader(f, sectors, indexOffset, why)) return false;
  // CheckHeader has matched the file's length to sectors + 1 entries, so this read stays in
  // bounds. For an index at 4128 the entry must be 1032.
  const uint64_t sentinel = Le(f, indexOffset + sectors * 4, 4);
  if (sentinel != indexOffset >> 2)
    return Fail(why, indexOffset + sectors * 4, "the last entry is not the index offset");
  out.sectors.resize(sectors * kSector);
  uint64_t expected = kHeader;  // blocks lie one after the other from byte 32
  for (uint64_t s = 0; s < sectors; ++s) {
    const uint64_t at = indexOffset + s * 4;
    const uint32_t e = static_cast<uint32_t>(Le(f, at, 4));
    // Widened before the shift, as a position may exceed 32 bits. Entry 0x80000008 is a compressed
    // block at byte 32.
    const uint64_t pos = uint64_t{e & ~kCompressedBit} << 2;
    const uint64_t end = (Le(f, at + 4, 4) & ~uint64_t{kCompressedBit}) << 2;
    if (pos != expected)
      return Fail(why, at,
                  "entry points at " + std::to_string(pos) + ", the block lies at " +
                      std::to_string(expected));
    // DecodeBlock relies on this: the block has at least one byte and ends before the index.
    if (end <= pos || end > indexOffset)
      return Fail(why, at + 4, "positions do not increase within the data");
    const bool compressed = (e & kCompressedBit) != 0;
    if (!DecodeBlock(f, pos, end, compressed, level, out.sectors.data() + s * kSector, why))
      return false;
    ++(compressed ? out.compressed : out.stored);
    expected = end;
  }
  return true;
}

bool DecodeCciFile(const std::string& path, Decoded& out, std::string* why, int level) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(why, 0, "cannot open " + path);
  std::string f;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) f.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // n keeps the result of the last read: 0 at the end of the file, negative on an error.
  if (n < 0) return Fail(why, f.size(), "cannot read " + path);
  if (!DecodeCci(f, out, why, level)) {
    if (why != nullptr) *why = path + " " + *why;
    return false;
  }
  return true;
}

bool DecodeCciSet(const std::vector<std::string>& paths, std::string& sectors, std::string* why,
                  int level) {
  // When a later file fails, sectors keeps what the earlier ones gave.
  sectors.clear();
  for (const std::string& p : paths) {
    Decoded d;
    if (!DecodeCciFile(p, d, why, level)) return false;
    sectors += d.sectors;
  }
  return true;
}

}  // namespace xdcci
