// The image reader: the XDVDFS layout as this tool reads it, and the walk
// that visits every entry of every directory table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <vector>

#include "host.h"

namespace xd {

// ---- layout ---------------------------------------------------------------------
//
// An image is addressed in sectors of 2,048 bytes; sector n starts at byte
// n * 2,048 (a 64-bit product: images pass 4 GiB). All integers are
// little-endian.
constexpr uint64_t kSectorSize = 2048;

// The volume descriptor is sector 32. Of it the tool needs two fields: where
// the root directory table starts (a sector) and how long it is (bytes).
constexpr uint64_t kVolumeDescriptorOffset = 65536;
constexpr size_t kVolumeDescriptorSize = 2048;
constexpr size_t kRootSectorField = 20;
constexpr size_t kRootSizeField = 24;

// A directory entry: a 14-byte header, then the name.
//   0  u16  left subtree offset, in 4-byte units from the table's start (0: none)
//   2  u16  right subtree offset, likewise
//   4  u32  start sector: a file's data, or a directory's own table
//   8  u32  size in bytes: a file's data, or a directory's table
//  12  u8   attributes; 0x10 marks a directory
//  13  u8   name length, 0 to 255
//  14  ...  the name's bytes, no terminator
constexpr size_t kDirEntHeaderSize = 14;
constexpr size_t kMaxDirEntSize = kDirEntHeaderSize + 255;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint64_t kTreeUnit = 4;
constexpr uint64_t kMaxTreeUnits = uint64_t{1} << 16;  // what a u16 link can name

// Mastering tools fill the space between entries, and each sector behind its
// last entry, with this byte.
constexpr uint8_t kPadByte = 0xFF;

struct VolumeDescriptor {
  uint32_t rootSector = 0;
  uint32_t rootSize = 0;
};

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

// Reads the root fields of a descriptor; `bytes` holds kVolumeDescriptorSize bytes.
VolumeDescriptor ParseVolumeDescriptor(const uint8_t* bytes);

// Reads the six header fields; `bytes` holds kDirEntHeaderSize bytes.
DirEnt ParseDirEntHeader(const uint8_t* bytes);

inline bool IsDirectory(const DirEnt& e) { return (e.attributes & kAttrDirectory) != 0; }

// ---- the open image ---------------------------------------------------------------

// The image as the walk sees it: an open file and its size. Tables are read
// through `window`, a small cache of the image's bytes, so that a table of
// any length is read in a few large reads and held in memory a piece at a time.
struct Image {
  Fd fd;
  uint64_t size = 0;
  HostFileId id;
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  size_t windowLength = 0;
  int readError = 0;  // errno of the last failed read of the image, or 0
  // 4-byte units visited so far following tables' trees (see FollowTree).
  uint64_t treeUnitsVisited = 0;
};

// Opens the image at path; returns 0 or an errno value.
int OpenImage(const char* path, Image& image);

// Points at n (<= kMaxDirEntSize) bytes of the image at offset, or returns
// nullptr when the image does not hold them all (image.readError tells a
// failed read from the end of the image).
const uint8_t* ImageBytes(Image& image, uint64_t offset, size_t n);

// ---- reading one table ---------------------------------------------------------------

// A table is read in the order its entries lie, with runs of 0xFF between
// them passed over. One thing the bytes alone cannot tell: an entry whose left
// subtree offset has 0xFF as its low byte starts with 0xFF, like padding. The
// table's own binary tree settles it: a position the tree names as an entry
// starts one, unless its first two bytes are both 0xFF (no writer stores a
// left offset of 0xFFFF). The tree is followed only when such a byte is met.
struct TableScan {
  uint64_t offset = 0;  // where the table starts in the image
  uint32_t size = 0;    // its length in bytes
  uint64_t pos = 0;     // the next byte to look at
  // Where the bytes of another table begin, if that lies inside this one's
  // length: the scan stops there (see RunState::walked).
  uint64_t limit = UINT64_MAX;
  bool treeFollowed = false;
  std::vector<uint64_t> named;  // bitmap of 4-byte units the tree names; empty
                                // when the tree was not followed
};

enum class ScanStep {
  Entry,      // an entry was read whole
  End,        // the table has no further entry
  Cut,        // the image ends inside the table
  ReadError,  // reading the image failed (image.readError)
  Overlap,    // the scan reached scan.limit before the table's end
};

TableScan StartTable(uint64_t offset, uint32_t size);

// Reads the next entry of the table into ent.
ScanStep NextDirEnt(Image& image, TableScan& scan, DirEnt& ent);

// ---- the walk ------------------------------------------------------------------------

// What one run carries from entry to entry.
struct RunState {
  Image image;
  bool failed = false;      // something could not be extracted whole
  std::string copyBuffer;   // for copies the kernel cannot do itself
  // Every table walked or being walked, by its start offset: the bytes read
  // as its entries and padding, [start, end), and whether any entry was among
  // them. No byte of the image is read as a table twice: a directory whose
  // table starts among bytes already read is not walked again (a loop back to
  // an ancestor, or directories sharing a table), and a scan stops where the
  // bytes of another table begin. So every image, however its tables point
  // and overlap, is walked in time proportional to its size.
  struct WalkedTable {
    uint64_t end;
    bool hadEntry;
  };
  std::map<uint64_t, WalkedTable> walked;
};

// Extracts every entry of the table at offset (size bytes) and of every table
// below it, depth first, entries in the order they lie. dirPath is the
// directory's output path and ends with '/'. Holds its own stack, so that
// the depth of an image's tree never reaches the process's stack.
void ExtDirTable(RunState& run, uint64_t offset, uint32_t size, const std::string& dirPath);

// The output name of an entry: its bytes, with '\' turned into '/' (both
// separate directories).
std::string OutputName(const std::string& name);

// True when a name has a ".." component, which would lead out of the
// extraction root.
bool IsUnsafeName(const std::string& outputName);

}  // namespace xd
