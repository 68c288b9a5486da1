// The title an image holds: read from the header and certificate of the
// default.xbe in its root. The parser takes a bounded buffer and never reads
// outside it; every way the bytes can be wrong gives a reason, not a title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "reader.h"

namespace xd {

// Where the fields lie. The XBE header:
//   0x000  "XBEH"
//   0x104  u32  base address the image is loaded at (0x10000)
//   0x108  u32  size of the headers, in bytes
//   0x118  u32  address of the certificate (a file offset: address - base)
// The certificate:
//   0x008  u32  title ID: two ASCII letters (high byte first), then a number
//   0x00C  40 UTF-16LE characters, the title's name, ending at a zero
//   0x0A0  u32  regions (bit flags, see XbeRegion)
//   0x0A8  u32  disc number
//   0x0AC  u32  version
constexpr uint32_t kXbeBase = 0x10000;
constexpr size_t kXbeBaseField = 0x104;
constexpr size_t kXbeHeadersSizeField = 0x108;
constexpr size_t kXbeCertificateField = 0x118;
constexpr size_t kXbeHeaderMinimum = 0x11C;  // up to and with the certificate's address
constexpr size_t kCertTitleId = 0x08;
constexpr size_t kCertTitleName = 0x0C;
constexpr size_t kCertTitleNameUnits = 40;
constexpr size_t kCertRegions = 0xA0;
constexpr size_t kCertDisc = 0xA8;
constexpr size_t kCertVersion = 0xAC;
constexpr size_t kCertNeeded = 0xB0;  // bytes of the certificate read
constexpr size_t kXbeReadLimit = 64 * 1024;  // headers read at most

enum XbeRegion : uint32_t {
  kRegionNorthAmerica = 1,
  kRegionJapan = 2,
  kRegionRestOfWorld = 4,
  kRegionManufacturing = 0x80000000,
};

struct XbeTitle {
  std::string name;  // UTF-8
  uint32_t id = 0;
  uint32_t regions = 0;
  uint32_t disc = 0;
  uint32_t version = 0;
};

// The outcome of reading a title: ok, or the reason there is none.
struct TitleResult {
  bool ok = false;
  XbeTitle title;
  std::string reason;
};

// Parses the first n bytes of an XBE of fileSize bytes (n <= fileSize; the
// rest is not needed when the certificate lies inside those n bytes).
TitleResult ParseXbe(const uint8_t* bytes, size_t n, uint64_t fileSize);

// UTF-16LE code units (n bytes, read up to the first zero unit) as UTF-8;
// an unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t n);

// "MS-004" for 0x4D530004: the letters of the high 16 bits (high byte
// first; '?' for a byte that is not printable ASCII), a dash, and the low
// 16 bits in decimal with at least three digits.
std::string TitleIdText(uint32_t id);

// "4D530004".
std::string TitleIdHex(uint32_t id);

// "North America, Japan, rest of the world, manufacturing", "none", and
// any other bits as "other bits 0x...".
std::string RegionsText(uint32_t regions);

// Finds default.xbe in the image's root (ignoring ASCII case) and reads its
// title. Reads at most kXbeReadLimit bytes of it.
TitleResult ReadTitle(Image& image, const VolumeDescriptor& vd);

}  // namespace xd
