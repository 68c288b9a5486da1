// The image as xdmount shows it: inode numbers made from where tables and
// entries lie in the image, the directories the kernel holds, listings of
// tables (for lookups the tables' own trees do not settle) in a cache of
// bounded size, and reads of file data. Nothing here
// knows of FUSE; xdmount.cpp hands the kernel's requests to these functions
// and their answers back. One request at a time: the image is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reader.h"

namespace xd {

// ---- inode numbers -----------------------------------------------------------
//
// The root is 1. Every other inode number is an offset in the filesystem
// times four, plus a tag in the two low bits:
//   0  a directory, by its table's offset: directories sharing a table share it
//   1  a file, by its entry's offset
//   2  a directory shown empty, by its entry's offset: one without a table,
//      or whose table is the table of one of its own ancestors (a loop)
// No table or entry starts at offset 0 (sector 0 never holds a table), so no
// number made this way is 1; and the same image gives the same numbers on
// every mount.
constexpr uint64_t kRootIno = 1;
enum class InoTag : uint64_t { Dir = 0, File = 1, EmptyDir = 2 };

inline uint64_t MakeIno(InoTag tag, uint64_t offset) { return offset << 2 | static_cast<uint64_t>(tag); }
inline InoTag TagOf(uint64_t ino) { return static_cast<InoTag>(ino & 3); }
inline uint64_t OffsetOf(uint64_t ino) { return ino >> 2; }

// What the kernel is told of an inode; the rest (owner, mode, times) is the
// same for every inode of its kind.
struct NodeAttr {
  uint64_t ino = 0;
  bool directory = false;
  uint64_t size = 0;  // a file's data, a directory's table
};

// ---- listings ------------------------------------------------------------------

// One entry of a table, as a listing keeps it.
struct ListedEntry {
  uint64_t entryOffset = 0;
  uint32_t sector = 0;
  uint32_t size = 0;
  uint32_t nameStart = 0;  // in Listing::names
  uint8_t nameLength = 0;
  uint8_t attributes = 0;
};

// A table read through: its entries in the order they lie (names no file
// can have left out) and an index of them by name.
struct Listing {
  uint32_t tableSize = 0;
  std::vector<ListedEntry> entries;
  // Indices into entries, sorted by name bytes: made on the first lookup.
  mutable std::vector<uint32_t> byName;
  std::string names;
  int error = 0;  // the table could not be read to its end: EIO
  size_t Bytes() const;
};

// Listings of at most this many bytes are kept, in a cache of this many
// bytes in all, the least recently used going first. A table whose listing
// would take more is read again where it is asked for.
constexpr size_t kMaxListingBytes = size_t{8} << 20;
constexpr size_t kListingCacheBytes = size_t{16} << 20;

// ---- the tree ----------------------------------------------------------------------

// A directory with a table, as long as the kernel holds it (or the root).
struct DirNode {
  uint64_t table = 0;    // the table's offset
  uint32_t size = 0;     // its length: 0 for an empty root
  uint64_t parent = 0;   // the directory it was last found in; 0 for the root
  uint64_t lookups = 0;  // lookups the kernel has not forgotten yet
};

// Appends the record of one entry of a listing to out: its name, what it
// stands for and the offset a listing goes on from after it. A record
// starts with the inode number (8 bytes, in the host's order). Returns
// false, leaving out as it was, when out would pass room bytes.
using EntryPacker = bool (*)(std::string& out, size_t room, std::string_view name, const NodeAttr& attr,
                             uint64_t next);

struct MountTree {
  Image image;
  VolumeDescriptor vd;
  std::unordered_map<uint64_t, DirNode> dirs;  // by inode number, the root included

  // Listings, the most recently used first, and where each is in that list.
  using ListingSlot = std::pair<uint64_t, Listing>;
  std::list<ListingSlot> listings;
  std::unordered_map<uint64_t, std::list<ListingSlot>::iterator> listingAt;
  size_t listingBytes = 0;
  std::unordered_set<uint64_t> tooLarge;  // tables whose listings are not kept
  Listing building;  // the listing being read, its memory kept for the next

  // File data on its way to the kernel: see DataBuffer.
  struct Buffer {
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    uint8_t* bytes = nullptr;
    size_t size = 0;
  } buffer;
  EntryPacker pack = nullptr;   // set before the first ReadDir

  // Where problems with the image are told (a damaged table, a name left
  // out, data that cannot be read), each once; unset: nowhere.
  std::function<void(const std::string&)> log;
  std::unordered_set<uint64_t> logged;
};

// Sets up the root from the volume descriptor; the image is open and its
// filesystem found.
void StartTree(MountTree& t);

// Finds name in the directory parent; 0 or an error (ENOENT, EIO). A
// directory found counts one lookup, until Forget.
int LookUp(MountTree& t, uint64_t parent, const std::string& name, NodeAttr& out);

// The kernel forgets n lookups of ino.
void Forget(MountTree& t, uint64_t ino, uint64_t n);

int GetAttr(MountTree& t, uint64_t ino, NodeAttr& out);

// Hands out the entries of directory ino from offset on, as records made
// by t.pack, whole records in at most room bytes: "." and ".." (at offsets
// 0 and 1), then its entries (offsets are where they lie in the table),
// appended to out. Returns 0, or an error once nothing before the damage
// is left to hand out.
int ReadDir(MountTree& t, uint64_t ino, uint64_t offset, size_t room, std::string& out);

// Opens file ino: handle receives what reads of it need. 0 or an error.
int OpenFile(MountTree& t, uint64_t ino, uint64_t& handle);

// Where n bytes of an open file from offset lie as they are in one file of
// the image (a plain file or a part of a split set), for the kernel to move
// them without a copy through here: true with h and at set, n cut to the
// file's end. False when they must be read (decoded, or not all there).
bool DirectSpan(MountTree& t, uint64_t handle, uint64_t offset, size_t& n, HostHandle& h, uint64_t& at);

// True when an open file's data runs past the end of the image: its reads
// must not be widened to whole pages, or the bytes before the end would
// fail with those past it.
bool RunsPastEnd(const MountTree& t, uint64_t handle);

// Reads up to n bytes of an open file at offset: data points at got bytes
// (0 at or past its end). A read that meets bytes the image cannot give
// (past its end, or a sector that cannot be read or decoded) fails whole
// with EIO.
int ReadFile(MountTree& t, uint64_t handle, uint64_t offset, size_t n, const uint8_t*& data, size_t& got);

}  // namespace xd
