// The bundled sample's default.xbe: a small, complete XBE made here, field
// by field, so that `xdunpack --info` on the sample shows what it can tell
// of a title. One section of code (a single `ret`) and an empty kernel
// import table; its signature and section digest are left zero, as in any
// XBE that was never signed.
//
// Layout (offsets in the file; the file loads at 0x10000):
//   0x000  image header, 0x178 bytes
//   0x178  certificate, 0x1D0 bytes
//   0x348  one section header, 0x38 bytes
//   0x380  the section's name, ".text"
//   0x388  the section's shared page reference counts (two u16)
//   0x38C  debug path and file name, ASCII, then the file name in UTF-16LE
//   0x1000 the section: code at 0x11000, kernel import table at 0x11010
#pragma once

#include <cstdint>
#include <string>

namespace xdsample {

struct SampleTitle {
  std::u16string name = u"XDImage Sample";
  uint32_t id = 0x58440001;  // "XD-001": publisher "XD", title 1
  uint32_t regions = 7;      // North America, Japan, rest of the world
  uint32_t disc = 1;
  uint32_t version = 1;
};

namespace detail {

inline void Put16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace detail

inline std::string SampleXbe(const SampleTitle& t = SampleTitle()) {
  using detail::Put16;
  using detail::Put32;
  constexpr uint32_t kBase = 0x10000;
  constexpr uint32_t kCert = 0x178, kSection = 0x348, kSectionName = 0x380, kPageRefs = 0x388;
  constexpr uint32_t kDebugPath = 0x38C;
  constexpr uint32_t kRaw = 0x1000, kRawSize = 0x20;
  constexpr uint32_t kCode = 0x11000, kThunks = kCode + 0x10;
  constexpr uint32_t kEntryKey = 0xA8FC57AB, kThunkKey = 0x5B6D40B6;  // retail XOR keys
  constexpr uint32_t kTime = 0x65000000;  // fixed: the same bytes on every build

  const std::string debugName = "default.exe";
  const uint32_t debugUnicode = kDebugPath + static_cast<uint32_t>(debugName.size()) + 1;
  const uint32_t headersSize = debugUnicode + 2 * static_cast<uint32_t>(debugName.size() + 1);
  std::string b(kRaw + kRawSize, '\0');

  // The image header.
  b.replace(0, 4, "XBEH");
  Put32(b, 0x104, kBase);
  Put32(b, 0x108, headersSize);
  Put32(b, 0x10C, 0x2000);  // the image in memory: headers and the section's page
  Put32(b, 0x110, 0x178);
  Put32(b, 0x114, kTime);
  Put32(b, 0x118, kBase + kCert);
  Put32(b, 0x11C, 1);  // sections
  Put32(b, 0x120, kBase + kSection);
  Put32(b, 0x128, kCode ^ kEntryKey);
  Put32(b, 0x130, 0x10000);   // stack commit
  Put32(b, 0x134, 0x100000);  // heap reserve
  Put32(b, 0x138, 0x1000);    // heap commit
  Put32(b, 0x13C, kBase);
  Put32(b, 0x140, 0x2000);
  Put32(b, 0x148, kTime);
  Put32(b, 0x14C, kBase + kDebugPath);
  Put32(b, 0x150, kBase + kDebugPath);
  Put32(b, 0x154, kBase + debugUnicode);
  Put32(b, 0x158, kThunks ^ kThunkKey);

  // The certificate.
  Put32(b, kCert + 0x00, 0x1D0);
  Put32(b, kCert + 0x04, kTime);
  Put32(b, kCert + 0x08, t.id);
  for (size_t i = 0; i < t.name.size() && i < 39; ++i) Put16(b, kCert + 0x0C + 2 * i, t.name[i]);
  Put32(b, kCert + 0x9C, 0x00000003);  // allowed media: hard disk, Xbox DVD
  Put32(b, kCert + 0xA0, t.regions);
  Put32(b, kCert + 0xA8, t.disc);
  Put32(b, kCert + 0xAC, t.version);

  // The section header, its name and its page reference counts.
  Put32(b, kSection + 0x00, 0x07);  // writable, preloaded, executable
  Put32(b, kSection + 0x04, kCode);
  Put32(b, kSection + 0x08, kRawSize);
  Put32(b, kSection + 0x0C, kRaw);
  Put32(b, kSection + 0x10, kRawSize);
  Put32(b, kSection + 0x14, kBase + kSectionName);
  Put32(b, kSection + 0x1C, kBase + kPageRefs);
  Put32(b, kSection + 0x20, kBase + kPageRefs + 2);
  b.replace(kSectionName, 5, ".text");

  // The debug names.
  b.replace(kDebugPath, debugName.size(), debugName);
  for (size_t i = 0; i < debugName.size(); ++i) Put16(b, debugUnicode + 2 * i, static_cast<uint16_t>(debugName[i]));

  // The section: `ret`, then the kernel import table, empty (its zero end).
  b[kRaw] = static_cast<char>(0xC3);
  return b;
}

}  // namespace xdsample
