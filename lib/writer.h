// The image writer: the tree an image is made of, its layout as mastering
// tools lay images out, and writing it to a file. xdpack fills the tree from
// a directory on disk or from the walk of another image; the layout and the
// bytes depend on the tree alone, so the same tree always gives the same
// image.
//
// The layout:
//   sectors 0-31   zero
//   sector 32      the volume descriptor
//   sector 33...   every directory table, the root's first, then the others
//                  in the order the walk meets them (depth first, each table
//                  in the order its entries lie)
//   after them     file data, file after file in the same order, each file
//                  from a sector boundary, the rest of its last sector zero
// The image ends at the end of its last used sector.
//
// One table per directory that holds anything: its entries sorted on
// CompareNames (the raw bytes settle names that compare equal) form a
// balanced binary search tree (the middle entry the root, of an even count
// the later of the two middle ones; each half the same way), laid out root first, then the left subtree, then the right one
// (pre-order), so that the root is the entry at offset 0 and every link
// points forward. Entries start on 4-byte boundaries, never cross a sector,
// and 0xFF fills the gaps and each sector behind its last entry. A table's
// size is a whole number of sectors. An empty directory is an entry with
// sector 0 and size 0; a file of no bytes has sector 0. An empty root is one
// sector of 0xFF, size 2,048. Directories have attributes 0x10, files 0x80.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format.h"
#include "host/host.h"
#include "sink.h"
#include "source/source.h"

namespace xd {

constexpr uint32_t kFirstTableSector = 33;  // right behind the volume descriptor
constexpr uint64_t kMaxPackFileSize = 0xFFFFFFFF;  // sizes are 32 bits
// A link names a 4-byte unit of at most 0xFFFF: every entry but the root
// (which no link names) must start below this offset of its table.
constexpr uint64_t kMaxLinkedOffset = (kMaxTreeUnits - 1) * kTreeUnit;

// One file or directory of the image to be written.
struct PackEntry {
  std::string name;     // the bytes the image will hold
  uint32_t parent = 0;  // the directory holding it (the root's is itself, 0)
  bool dir = false;
  uint64_t size = 0;    // a file's bytes of data
  uint64_t source = 0;  // where its data comes from, as the one filling the tree
                        // means it (xdpack: the offset in the image it rewrites)
  std::vector<uint32_t> children;  // a directory's; in table order after LayOut

  // Set by LayOut.
  uint32_t sector = 0;       // a file's data, or a directory's table; 0 for none
  uint32_t tableSize = 0;    // a directory's table, in bytes
  uint32_t tableOffset = 0;  // where the entry lies in its parent's table
  uint16_t left = 0, right = 0;  // its links, in 4-byte units of that table
};

// entries[0] is the root directory.
struct PackTree {
  std::vector<PackEntry> entries;
};

PackTree NewPackTree();

// Adds an entry below the directory `parent`; returns its index.
uint32_t AddPackEntry(PackTree& tree, uint32_t parent, const std::string& name, bool dir,
                      uint64_t size = 0, uint64_t source = 0);

// An entry's path below the root: its names from the root down joined with
// sep (empty for the root).
std::string PackPath(const PackTree& tree, uint32_t index, char sep);

// What keeps a tree from being written. Each names the entry at fault.
enum class PackProblemKind {
  NameEmpty,
  NameTooLong,    // more than 255 bytes
  NameSeparator,  // holds '\' or '/': readers take both for a separator
  NameZero,       // holds a zero byte: readers cut the name there
  NameDot,        // "." or "..": not a name of its own (see FaultOfName)
  SameName,       // equal to `other`'s name once ASCII letters are upper-cased
  FileTooLarge,   // 4 GiB or more (value: its size)
  TableTooLarge,  // its table places an entry where no link reaches (value: the table's size)
  ImageTooLarge,  // the image would need sector numbers past 32 bits (value: sectors)
};

struct PackProblem {
  PackProblemKind kind;
  uint32_t entry = 0;
  uint32_t other = 0;  // SameName
  uint64_t value = 0;
};

// What a name must not be (FaultOfName), as a problem, or false when it is fine.
bool NameProblem(const std::string& name, PackProblemKind& kind);

struct PackLayout {
  std::vector<uint32_t> order;  // every entry but the root in the order of the walk
  uint64_t dataStart = 0;       // the first sector behind the tables
  uint64_t sectors = 0;         // the image's length in sectors
  uint64_t dataBytes = 0;       // bytes of file data
  uint64_t files = 0, dirs = 0; // entries of each kind, the root left out
};

// Sorts every directory, builds the tables' trees and places tables and data.
// Returns what keeps the tree from being written (nothing placed then), in
// the order of the tree's entries.
std::vector<PackProblem> LayOut(PackTree& tree, PackLayout& layout);

// One table's bytes: tableSize bytes, entries at their offsets, 0xFF around.
void BuildTable(const PackTree& tree, uint32_t dir, std::vector<uint8_t>& out);

// ---- writing -------------------------------------------------------------------

// What the writer asks of the one filling the tree while the image is written.
struct PackSource {
  // Called once for every file and every empty directory, in the order of the
  // walk, before a file's data is copied. For a file with data it sets `from`
  // and `offset` to where the bytes lie; `from` stays open until the next call.
  // Returns 0, or an error that ends the writing (reported by the caller).
  std::function<int(uint32_t entry, Source*& from, uint64_t& offset)> open;
  CopyTick tick = nullptr;  // told of each stretch of data copied
  void* tickContext = nullptr;
};

enum class PackStep { Done, CreateTemp, Write, Open, Read, SourceShort, Sync, Rename, TooLarge };

struct PackOutcome {
  PackStep step = PackStep::Done;
  int error = 0;        // the host's error for the failed step
  uint32_t entry = 0;   // Open, Read, SourceShort: the file
  uint64_t copied = 0;  // SourceShort: bytes there were
  std::string tempPath; // the temporary file at fault (removed again)
  std::string target;   // Rename: the name it was to take
  std::vector<std::string> written;  // Done: the files written, in order
};

// Writes the laid-out tree through a sink (see sink.h): to temporary files
// beside imagePath, flushed to stable storage and renamed into place.
// Whatever fails, nothing is left behind: no temporary file, and imagePath
// as it was before.
PackOutcome WritePackedImage(const std::string& imagePath, const PackTree& tree,
                             const PackLayout& layout, uint64_t fileTime, const PackSource& source,
                             const SinkOptions& options = SinkOptions());

// A run of sectors an image's filesystem uses.
struct SectorRun {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Writes an image that keeps every sector of `used` where it lies in the
// filesystem that starts at byte `base` of `from`, with zeros in every
// sector between them, ending after the last used sector. Sectors the input
// does not hold are written as zeros.
PackOutcome WriteKeptLayout(const std::string& imagePath, std::vector<SectorRun> used,
                            Source& from, uint64_t base, const SinkOptions& options,
                            CopyTick tick = nullptr, void* tickContext = nullptr);

}  // namespace xd
