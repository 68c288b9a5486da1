// Image writer: builds Xbox DVD filesystem images for the tests, the bundled
// sample and the benchmark. It is deliberately independent of the reader in
// src/ so that the two can check each other.
//
// Image layout produced by WriteImage:
//   sectors 0..31   zero (left as a hole)
//   sector 32       volume descriptor
//   sector 33..     directory tables, root first, then every other table
//   after that      file data (or from WriteOptions::dataStartSector on)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xdimg {

constexpr uint32_t kSectorSize = 2048;
constexpr uint64_t kDescriptorOffset = 65536;
constexpr uint32_t kRootTableSector = 33;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrFile = 0x20;
inline constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";  // 20 bytes, no NUL on disk

// Where a file's contents come from. Precedence: generated, then sourcePath,
// then bytes.
struct FileData {
  std::string bytes;       // explicit contents (used when neither of the two below is set)
  bool generated = false;  // when true: `size` bytes of GeneratedBytes(seed, 0, size)
  uint64_t seed = 0;
  std::string sourcePath;  // when non-empty: contents streamed from this file on disk
  uint32_t size = 0;       // size for generated / sourcePath contents
};

enum class EmptyStyle {
  ZeroSector,    // entry points at sector 0 with size 0
  PaddingTable,  // entry points at a sector of its own filled with 0xFF, size 2048
};

enum class Order {
  PreOrder,    // node, left subtree, right subtree
  LevelOrder,  // breadth-first
};

struct Node {
  std::string name;  // raw name bytes (0..255; no validation beyond the length)
  bool isDir = false;
  FileData data;               // files only
  std::vector<Node> children;  // directories only
  EmptyStyle emptyStyle = EmptyStyle::ZeroSector;  // used only when a directory has no children
};

Node File(std::string name, std::string bytes);
Node GenFile(std::string name, uint32_t size, uint64_t seed);
Node SourceFile(std::string name, std::string sourcePath, uint32_t size);
Node Dir(std::string name, std::vector<Node> children, EmptyStyle style = EmptyStyle::ZeroSector);

// Where one directory entry ended up. `path` joins the names from the root
// with '/'.
struct EntryPlacement {
  std::string path;
  uint64_t entryOffset;  // absolute byte offset of the entry in the image
  uint64_t tableOffset;  // byte offset of the entry within its table
  uint16_t left, right;  // as written (4-byte units, 0 = none)
  uint32_t sector, size; // as written
};

struct WriteOptions {
  Order order = Order::PreOrder;
  // 0: file data follows the tables; otherwise the first file's data starts at
  // this sector (which must lie after the tables), leaving a hole before it.
  uint64_t dataStartSector = 0;
  // How the root is written when it has no children.
  EmptyStyle rootEmptyStyle = EmptyStyle::PaddingTable;
  // When set, receives one record per directory entry, in writing order.
  std::vector<EntryPlacement>* placements = nullptr;
};

// Writes a whole image; returns false and sets *err on failure. Large file
// contents are streamed through a 1 MiB buffer. Nothing is written where the
// image holds only zeros, so the file is sparse; it ends at the end of the
// last used sector.
bool WriteImage(const std::string& imagePath, const std::vector<Node>& rootChildren,
                const WriteOptions& opt = {}, std::string* err = nullptr);

// Writes the same tree as ordinary files and directories below `dir` (which is
// created if missing). Names are used as-is; names that cannot be a path
// component ("", ".", "..", containing '/' or NUL) are refused.
bool WriteTree(const std::string& dir, const std::vector<Node>& rootChildren,
               std::string* err = nullptr);

// Describes an on-disk tree: files become sourcePath references, children are
// sorted by name, empty directories use ZeroSector. Symlinks are followed.
// On failure (unreadable entry, file of 4 GiB or more, special file) returns an
// empty vector and sets *err; with err == nullptr failures are silent.
std::vector<Node> TreeFromDir(const std::string& dir, std::string* err = nullptr);

// Deterministic pseudo-random stream: byte i of stream `seed` depends only on
// (seed, i), so any range can be produced directly.
void GeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t n);
std::string GeneratedString(uint64_t seed, uint64_t offset, size_t n);

// Raw helpers for hand-made fixtures. All of them grow `img` with zero bytes
// as needed (Fill grows with zeros up to `off`, then writes `byte`).
void PutU16(std::string& img, uint64_t off, uint16_t v);
void PutU32(std::string& img, uint64_t off, uint32_t v);
void PutVolumeDescriptor(std::string& img, uint32_t rootSector, uint32_t rootSize);
void PutDirEnt(std::string& img, uint64_t off, uint16_t left, uint16_t right, uint32_t sector,
               uint32_t size, uint8_t attr, const std::string& name);  // name truncated to 255
void Fill(std::string& img, uint64_t off, uint64_t n, uint8_t byte);
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace xdimg
