/*
 * Converts the image's records between raw bytes and structs, and holds the rules for names and
 * times that go with them. Parsing reads fixed offsets through the little-endian helpers and
 * judges nothing: a wrong signature only leaves a flag false, and links, sectors and sizes come
 * back as stored. No function keeps state or checks the length of a raw buffer, so the caller must
 * supply enough bytes. The two time functions share one epoch gap and tick length, so they agree
 * on what a stored time means.
 */
#include "format.h"

#include <cstdio>
#include <cstring>

namespace xd {

VolumeDescriptor ParseVolumeDescriptor(const uint8_t* bytes) {
  VolumeDescriptor vd;
  // Compares 20 bytes, which leaves out the zero that ends the kSignature literal.
  vd.signature = std::memcmp(bytes, kSignature, kSignatureSize) == 0;
  vd.trailer = std::memcmp(bytes + kTrailerField, kSignature, kSignatureSize) == 0;
  vd.rootSector = GetU32(bytes + kRootSectorField);
  vd.rootSize = GetU32(bytes + kRootSizeField);
  vd.fileTime = GetU64(bytes + kTimeField);
  return vd;
}

void PutVolumeDescriptor(uint8_t* bytes, uint32_t rootSector, uint32_t rootSize, uint64_t fileTime) {
  // Clears first, so that bytes 36 to 2027, which no field below covers, do not keep the buffer's
  // old contents.
  std::memset(bytes, 0, kVolumeDescriptorSize);
  std::memcpy(bytes, kSignature, kSignatureSize);
  PutU32(bytes + kRootSectorField, rootSector);
  PutU32(bytes + kRootSizeField, rootSize);
  PutU64(bytes + kTimeField, fileTime);
  std::memcpy(bytes + kTrailerField, kSignature, kSignatureSize);
}

NameFault FaultOfName(const std::string& name) {
  // The first fault found wins: "../x" is reported as Separator, and only the exact names "." and
  // ".." reach the last two tests.
  if (name.empty()) return NameFault::Empty;
  if (name.size() > kMaxNameLength) return NameFault::TooLong;
  if (name.find('\0') != std::string::npos) return NameFault::Zero;
  if (name.find_first_of("\\/") != std::string::npos) return NameFault::Separator;
  if (name == ".") return NameFault::Dot;
  if (name == "..") return NameFault::DotDot;
  return NameFault::None;
}

const char* NameFaultText(NameFault fault) {
  switch (fault) {
    case NameFault::None: return "a sound name";
    case NameFault::Empty: return "an empty name";
    case NameFault::TooLong: return "a name longer than 255 bytes";
    case NameFault::Zero: return "a name holding a zero byte";
    case NameFault::Separator: return "a name holding '\\' or '/'";
    case NameFault::Dot: return "the name \".\", the directory itself";
    case NameFault::DotDot: return "the name \"..\", which leads out of its directory";
  }
  return "?";
}

std::string QuotedName(const std::string& raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : raw) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex; unsigned,
    // 0xE9 comes out as \xe9.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += ch;
    } else if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out + "\"";
}

const char* ImageKindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Bare: return "bare image";
    case ImageKind::XGD1: return "full-disc dump (XGD1)";
    case ImageKind::XGD2: return "full-disc dump (XGD2)";
    case ImageKind::XGD3: return "full-disc dump (XGD3)";
    case ImageKind::Unsigned: return "no signature found";
  }
  return "";
}

// Leaves `name` empty: the caller reads the nameLength bytes behind the header itself.
DirEnt ParseDirEntHeader(const uint8_t* bytes) {
  DirEnt e;
  e.left = GetU16(bytes);
  e.right = GetU16(bytes + 2);
  e.sector = GetU32(bytes + 4);
  e.size = GetU32(bytes + 8);
  e.attributes = bytes[12];
  e.nameLength = bytes[13];
  return e;
}

void PutDirEnt(uint8_t* p, const DirEnt& ent) {
  PutU16(p, ent.left);
  PutU16(p + 2, ent.right);
  PutU32(p + 4, ent.sector);
  PutU32(p + 8, ent.size);
  p[12] = ent.attributes;
  // The length comes from the name itself, not from ent.nameLength, and has one byte to fit in:
  // the name must have passed the kMaxNameLength limit.
  p[13] = static_cast<uint8_t>(ent.name.size());
  std::memcpy(p + kDirEntHeaderSize, ent.name.data(), ent.name.size());
}

int CompareNames(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Upper-casing decides the order around '_' (0x5F): "ab" sorts before "a_", since 'B' is 0x42.
    // Unsigned bytes put 0x80 and up last.
    const auto x = static_cast<unsigned char>(UpperAscii(a[i]));
    const auto y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochGap = 11644473600;
constexpr uint64_t kTicksPerSecond = 10000000;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so a leap day ends its year, in eras of 400 years (146097 days). Day 0
  // becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, month 10 from March.
  // That is January 1 of 1969 + 1, as January and February belong to the next civil year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
}  // namespace

uint64_t FileTimeFromUnix(int64_t seconds) {
  if (seconds < -kEpochGap) return 0;
  return static_cast<uint64_t>(seconds + kEpochGap) * kTicksPerSecond;
}

std::string FileTimeText(uint64_t fileTime) {
  const int64_t seconds = static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochGap;
  // Rounds down, where plain division would round towards zero: second -1 gives day -1 and rest
  // 86399, so 1969-12-31T23:59:59Z.
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t rest = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

}  // namespace xd
