// The XDVDFS format: the layout of an image, its records, and the rules both
// the reader and the writer follow. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xd {

// ---- sectors and the volume descriptor ------------------------------------------
//
// An image is addressed in sectors of 2,048 bytes; sector n starts at byte
// n * 2,048 of the filesystem (a 64-bit product: images pass 4 GiB). All
// integers are little-endian.
constexpr uint64_t kSectorSize = 2048;

// The volume descriptor is sector 32 of the filesystem:
//     0  20 bytes  "MICROSOFT*XBOX*MEDIA"
//    20  u32       root table sector
//    24  u32       root table size in bytes
//    28  u64       creation time: 100-ns intervals since 1601-01-01 UTC
//  2028  20 bytes  "MICROSOFT*XBOX*MEDIA" again
constexpr uint64_t kVolumeDescriptorOffset = 65536;
constexpr size_t kVolumeDescriptorSize = 2048;
constexpr size_t kRootSectorField = 20;
constexpr size_t kRootSizeField = 24;
constexpr size_t kTimeField = 28;
constexpr size_t kTrailerField = 2028;
constexpr char kSignature[] = "MICROSOFT*XBOX*MEDIA";
constexpr size_t kSignatureSize = 20;

// The smallest file that holds a descriptor.
constexpr uint64_t kMinImageSize = kVolumeDescriptorOffset + kVolumeDescriptorSize;

struct VolumeDescriptor {
  bool signature = false;  // bytes 0-19 hold the signature
  bool trailer = false;    // bytes 2028-2047 hold it too
  uint32_t rootSector = 0;
  uint32_t rootSize = 0;
  uint64_t fileTime = 0;
};

// Reads a descriptor; `bytes` holds kVolumeDescriptorSize bytes.
VolumeDescriptor ParseVolumeDescriptor(const uint8_t* bytes);

// Writes a descriptor with both signatures into kVolumeDescriptorSize bytes.
void PutVolumeDescriptor(uint8_t* bytes, uint32_t rootSector, uint32_t rootSize, uint64_t fileTime);

// ---- where the filesystem starts ------------------------------------------------
//
// A bare image holds the filesystem from its first byte. A full-disc dump
// holds the disc's video partition first and the game's filesystem further
// in, at an offset fixed for each generation of disc.
enum class ImageKind { Bare, XGD1, XGD2, XGD3, Unsigned };

struct FilesystemStart {
  ImageKind kind;
  uint64_t offset;
};

// The places a filesystem may start, in the order they are tried.
constexpr FilesystemStart kFilesystemStarts[] = {
    {ImageKind::Bare, 0},
    {ImageKind::XGD1, 405798912},  // 0x18300000
    {ImageKind::XGD2, 265879552},  // 0xFD90000
    {ImageKind::XGD3, 34078720},   // 0x2080000
};

// The largest disc: an XGD3 full-disc dump, 8,738,846,720 bytes. No
// container of a disc image holds more sectors; an index that claims more
// is refused before anything is allocated for it.
constexpr uint64_t kLargestDiscSectors = 4267015;

// For a person: "bare image", "full-disc dump (XGD1)", ...
const char* ImageKindName(ImageKind kind);

// ---- directory entries ------------------------------------------------------------
//
// A directory table holds one entry per name: a 14-byte header, then the name.
//   0  u16  left subtree offset, in 4-byte units from the table's start (0: none)
//   2  u16  right subtree offset, likewise
//   4  u32  start sector: a file's data, or a directory's own table
//   8  u32  size in bytes: a file's data, or a directory's table
//  12  u8   attributes; 0x10 marks a directory
//  13  u8   name length, 0 to 255
//  14  ...  the name's bytes, no terminator
// Entries start on 4-byte boundaries and never cross a sector; the links make
// a binary search tree over the names (upper-cased, see CompareNames) whose
// root is the table's first entry. Mastering tools fill the space between
// entries, and each sector behind its last entry, with 0xFF.
constexpr size_t kDirEntHeaderSize = 14;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxDirEntSize = kDirEntHeaderSize + kMaxNameLength;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrNormal = 0x80;
constexpr uint64_t kTreeUnit = 4;
constexpr uint64_t kMaxTreeUnits = uint64_t{1} << 16;  // what a u16 link can name
constexpr uint8_t kPadByte = 0xFF;

struct DirEnt {
  uint16_t left = 0;
  uint16_t right = 0;
  uint32_t sector = 0;
  uint32_t size = 0;
  uint8_t attributes = 0;
  uint8_t nameLength = 0;
  // The name as the image holds it, cut at a zero byte if it holds one.
  std::string name;
};

// Reads the six header fields; `bytes` holds kDirEntHeaderSize bytes.
DirEnt ParseDirEntHeader(const uint8_t* bytes);

// Writes an entry's header and name (ent.name, ent.name.size() bytes) at p.
void PutDirEnt(uint8_t* p, const DirEnt& ent);

inline bool IsDirectory(const DirEnt& e) { return (e.attributes & kAttrDirectory) != 0; }

// Bytes an entry takes with its name, before the padding to the next one.
inline uint64_t DirEntLength(size_t nameLength) { return kDirEntHeaderSize + nameLength; }

// ---- names ----------------------------------------------------------------------------

// The console finds a name by a binary search over the table's tree, on
// names with their ASCII letters upper-cased, compared byte by byte; a name
// that is a prefix of another sorts first. Returns <0, 0 or >0.
int CompareNames(const std::string& a, const std::string& b);

inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// What keeps a name from standing for one entry. The one rule for names:
// the writer refuses every fault, the check reports them, and the walk
// refuses ".." (it would lead out of the extraction root).
enum class NameFault {
  None,
  Empty,
  TooLong,    // more than kMaxNameLength bytes
  Zero,       // holds a zero byte: readers cut the name there
  Separator,  // holds '\' or '/': readers take both for a separator
  Dot,        // "." : the directory itself
  DotDot,     // "..": the directory above
};
NameFault FaultOfName(const std::string& name);

// For a person: "an empty name", "a name holding a zero byte", ...
const char* NameFaultText(NameFault fault);

// A name's bytes in double quotes, with anything but printable ASCII escaped
// ("\x00"), so that zero bytes and separators show.
std::string QuotedName(const std::string& raw);

// ---- times ---------------------------------------------------------------------------

// 100-ns intervals since 1601-01-01 UTC for a Unix time in seconds, and back
// as ISO 8601 UTC text ("2024-03-01T12:00:00Z").
uint64_t FileTimeFromUnix(int64_t seconds);
std::string FileTimeText(uint64_t fileTime);

// ---- little-endian fields ---------------------------------------------------------

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | uint64_t{GetU32(p + 4)} << 32; }
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace xd
