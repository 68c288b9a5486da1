// Small XBE headers for the tests: the fields --info reads, each of them
// settable, in a file of 4 KiB.
#pragma once

#include <string>

#include "image_writer.h"

namespace xdtest {

struct XbeFields {
  std::string magic = "XBEH";
  uint32_t base = 0x10000;
  uint32_t headersSize = 0x1000;
  uint32_t certAddress = 0x10000 + 0x180;
  std::u16string name = u"Title";
  uint32_t id = 0x4D530004;
  uint32_t regions = 1;
  uint32_t disc = 1;
  uint32_t version = 2;
};

// The header and the certificate where the fields say (a certificate
// outside the 4 KiB is left out).
inline std::string MakeXbe(const XbeFields& f) {
  std::string b(0x1000, '\0');
  b.replace(0, 4, f.magic.substr(0, 4));
  xdimg::PutU32(b, 0x104, f.base);
  xdimg::PutU32(b, 0x108, f.headersSize);
  xdimg::PutU32(b, 0x118, f.certAddress);
  const uint64_t cert = uint64_t{f.certAddress} - f.base;
  if (f.certAddress < f.base || cert + 0xB0 > b.size()) return b;
  xdimg::PutU32(b, cert + 0x08, f.id);
  for (size_t i = 0; i < f.name.size() && i < 40; ++i) xdimg::PutU16(b, cert + 0x0C + 2 * i, f.name[i]);
  xdimg::PutU32(b, cert + 0xA0, f.regions);
  xdimg::PutU32(b, cert + 0xA8, f.disc);
  xdimg::PutU32(b, cert + 0xAC, f.version);
  return b;
}

}  // namespace xdtest
