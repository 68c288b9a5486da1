/*
 * Finds default.xbe in an image's root, reads its first bytes and turns the certificate in them
 * into a title, or into a reason why there is none. ReadTitle does the lookup and the reading,
 * then hands a plain buffer to ParseXbe, which does no I/O and checks each offset against the
 * buffer before using it. Failures travel as text in TitleResult::reason with ok left false. The
 * text helpers keep no state and can be called on their own.
 */
#include "xbe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xd {

namespace {

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Cuts the code point into groups of six bits, the lowest in the last byte: U+00E9 gives 0xC3
// (0xC0 | 3) and 0xA9 (0x80 | 0x29). Surrogates are not checked for here; the caller replaces them
// first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf16LeToUtf8(const uint8_t* bytes, size_t n) {
  std::string out;
  // An odd last byte is dropped, since half a unit cannot be decoded.
  const size_t units = n / 2;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = GetU16(bytes + 2 * i);
    if (u == 0) break;
    // A high surrogate counts only with a low one right behind it inside the buffer: 0xD83D 0xDE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600, and both units are consumed.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const uint32_t low = GetU16(bytes + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the one after it is decoded in its own right on the next
    // pass.
    AppendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

// The checks run in order, each relying on those before it: the minimum length makes the fixed
// header fields readable, and the base check makes address - base a file offset.
TitleResult ParseXbe(const uint8_t* bytes, size_t n, uint64_t fileSize) {
  TitleResult r;
  if (n < kXbeHeaderMinimum) {
    r.reason = "default.xbe is too short for an XBE header: " + std::to_string(fileSize) + " bytes";
    return r;
  }
  if (std::memcmp(bytes, "XBEH", 4) != 0) {
    r.reason = "default.xbe does not start with \"XBEH\"";
    return r;
  }
  const uint32_t base = GetU32(bytes + kXbeBaseField);
  if (base != kXbeBase) {
    r.reason = "the XBE's base address is " + Hex32(base) + ", not " + Hex32(kXbeBase);
    return r;
  }
  const uint32_t headers = GetU32(bytes + kXbeHeadersSizeField);
  const uint32_t address = GetU32(bytes + kXbeCertificateField);
  const uint64_t cert = uint64_t{address} - base;  // wraps far out when address < base
  // The sum is taken in 64 bits, so an address near the top of the 32-bit range cannot wrap round
  // and pass.
  if (address < base || cert + kCertNeeded > headers) {
    r.reason = "the certificate (address " + Hex32(address) + ") lies outside the XBE's headers (" +
               std::to_string(headers) + " bytes)";
    return r;
  }
  // The headers' size is the file's own claim, so lying within it does not prove that the bytes
  // exist.
  if (cert + kCertNeeded > fileSize) {
    r.reason = "the certificate (address " + Hex32(address) + ") lies past the end of default.xbe (" +
               std::to_string(fileSize) + " bytes)";
    return r;
  }
  // Reached when the file is long enough but the buffer is not: with 65,536 bytes read, a
  // certificate at offset 0x10000 ends up here.
  if (cert + kCertNeeded > n) {
    r.reason = "the certificate (address " + Hex32(address) + ") lies past the first " +
               std::to_string(n) + " bytes of default.xbe, which are all that were read";
    return r;
  }
  const uint8_t* c = bytes + cert;
  r.ok = true;
  r.title.id = GetU32(c + kCertTitleId);
  r.title.name = Utf16LeToUtf8(c + kCertTitleName, 2 * kCertTitleNameUnits);
  r.title.regions = GetU32(c + kCertRegions);
  r.title.disc = GetU32(c + kCertDisc);
  r.title.version = GetU32(c + kCertVersion);
  return r;
}

std::string TitleIdText(uint32_t id) {
  auto letter = [](uint32_t b) { return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?'; };
  char buf[32];
  // Three digits are a minimum, not a limit: a low half of 0xFFFF prints as 65535.
  std::snprintf(buf, sizeof buf, "%c%c-%03u", letter(id >> 24), letter(id >> 16 & 0xFF),
                static_cast<unsigned>(id & 0xFFFF));
  return buf;
}

std::string TitleIdHex(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(id));
  return buf;
}

std::string RegionsText(uint32_t regions) {
  std::string out;
  auto add = [&out](const char* what) {
    if (!out.empty()) out += ", ";
    out += what;
  };
  if (regions & kRegionNorthAmerica) add("North America");
  if (regions & kRegionJapan) add("Japan");
  if (regions & kRegionRestOfWorld) add("rest of the world");
  if (regions & kRegionManufacturing) add("manufacturing");
  const uint32_t other =
      regions & ~uint32_t{kRegionNorthAmerica | kRegionJapan | kRegionRestOfWorld | kRegionManufacturing};
  // Unnamed bits are shown rather than dropped: 0x80000009 gives "North America, manufacturing,
  // other bits 0x00000008".
  if (other != 0) add(("other bits " + Hex32(other)).c_str());
  return out.empty() ? "none" : out;
}

TitleResult ReadTitle(Image& image, const VolumeDescriptor& vd) {
  TitleResult r;
  DirEnt ent;
  uint64_t entryOffset = 0;
  std::string parentPath;
  size_t failedAt = 0;
  if (LookUpPath(image, vd, {"default.xbe"}, ent, entryOffset, parentPath, failedAt) !=
      LookupResult::Found) {
    r.reason = "no default.xbe in the root";
    return r;
  }
  if (IsDirectory(ent)) {
    r.reason = "default.xbe in the root is a directory";
    return r;
  }
  // Only what the image holds of the file is read: its data may be cut.
  const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
  // The size in the directory entry may reach past the image, so it is capped at what lies behind
  // offset; a start at or past the end holds nothing.
  const uint64_t held = offset >= image.size ? 0 : std::min<uint64_t>(ent.size, image.size - offset);
  auto read = [&](size_t n, std::vector<uint8_t>& out) {
    if (n == 0) return true;
    const uint8_t* p = ImageBytes(image, offset, n);
    if (p == nullptr) return false;
    out.assign(p, p + n);
    return true;
  };
  // The header first, then the headers it claims, within the limit.
  std::vector<uint8_t> bytes;
  size_t n = static_cast<size_t>(std::min<uint64_t>(held, kXbeHeaderMinimum));
  bool readOk = read(n, bytes);
  if (readOk && n == kXbeHeaderMinimum) {
    const uint64_t headers = GetU32(bytes.data() + kXbeHeadersSizeField);
    // The claimed size is raised to the minimum already read, then capped by what is held and by
    // the limit: a claim of 0 still reads 284 bytes, a huge one at most 65,536.
    n = static_cast<size_t>(std::min<uint64_t>({std::max<uint64_t>(headers, n), held, kXbeReadLimit}));
    readOk = read(n, bytes);
  }
  if (!readOk) {
    r.reason = "reading default.xbe failed: " +
               (image.readError != 0 ? SourceErrorText(image.readError) : std::string("cut short"));
    return r;
  }
  // A cut beyond the read limit does not affect the bytes parsed, so that case goes on to the
  // ordinary parse with the full size.
  if (held < ent.size && held < kXbeReadLimit) {
    // Parsed all the same: the fields may lie in the part the image holds.
    r = ParseXbe(bytes.data(), bytes.size(), held);
    if (!r.ok) r.reason += "; its data is cut short by the end of the image";
    return r;
  }
  return ParseXbe(bytes.data(), bytes.size(), ent.size);
}

}  // namespace xd
