// libxdimage: reading and writing Xbox DVD filesystem (XDVDFS) images.
//
// This header is the way in for other programs: open an image of any kind
// (a bare image, a full-disc dump, a split set NAME.1.EXT, a CCI or a CSO),
// learn what it holds, walk its entries, find one by path, read any byte
// range of a file, check the image, and write new images as plain files or
// CCIs. Errors come back as a Status; nothing here throws across the
// interface, exits the process or prints to the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xdimage/version.h"

// What the shared library exports: this header's functions and the Image
// class; everything else in it is built hidden.
#if defined(_WIN32) || !defined(__GNUC__)
#define XDIMAGE_API
#else
#define XDIMAGE_API __attribute__((visibility("default")))
#endif

namespace xdimage {

// The library's version, "MAJOR.MINOR.PATCH": the same as XDIMAGE_VERSION
// unless a program runs against another build of the shared library.
XDIMAGE_API const char* Version();

// The outcome of a call: ok(), or a code and a message for a person that
// names what failed (a path, an offset) and why.
struct Status {
  int code = 0;  // 0: success; otherwise the host's error number, or kCorrupt
  std::string message;
  bool ok() const { return code == 0; }
};

// The code of a failure that is the image's fault, not the host's: bytes
// that do not decode, a container that cannot be trusted, no filesystem.
constexpr int kCorrupt = -2;

// The title, from the header of the default.xbe in the image's root.
struct Title {
  bool known = false;   // false: there is none, and `reason` says why
  std::string reason;
  std::string name;     // UTF-8
  uint32_t id = 0;      // 0x4D530004
  std::string idText;   // "MS-004"
  std::string idHex;    // "4D530004"
  uint32_t regions = 0; // bit flags: 1 North America, 2 Japan, 4 rest of the world,
                        // 0x80000000 manufacturing
  std::string regionsText;
  uint32_t disc = 0;
  uint32_t version = 0;
};

// What an image is and holds.
struct ImageInfo {
  std::string kind;       // "bare image", "full-disc dump (XGD1)", ...
  std::string container;  // "plain file", "split image", "CCI" or "CSO"
  size_t parts = 1;       // files the image is kept in
  uint64_t storedBytes = 0;       // bytes those files take
  uint64_t imageBytes = 0;        // bytes of the image they hold
  uint64_t filesystemOffset = 0;  // where the filesystem starts in the image
  uint32_t rootSector = 0, rootSize = 0;
  uint64_t created = 0;   // 100-ns intervals since 1601-01-01 UTC; 0: not set
  std::string createdText;  // ISO 8601 UTC, or "not set"
  Title title;
};

// One file or directory of an image.
struct Entry {
  std::string path;  // its names from the root down, '/' between them
  bool directory = false;
  uint64_t size = 0;    // a file's bytes (a directory's table)
  uint32_t sector = 0;  // where its data (or table) starts
};

// One step of a walk: an entry, or a part of the image that could not be
// read or was refused (a loop, a table cut short, a name leading out of the
// tree, ...), described for a person.
struct WalkStep {
  bool problem = false;
  Entry entry;          // !problem
  std::string message;  // problem
};

// One finding of a check: where (a path, "volume descriptor", or a
// container's part) and what; `byte` is an offset in the image file to look
// at, or UINT64_MAX.
struct Finding {
  std::string where;
  uint64_t byte = UINT64_MAX;
  std::string what;
};

// An open image. Not safe to use from several threads at once.
class XDIMAGE_API Image {
 public:
  Image();
  ~Image();
  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;

  // Opens the image at path and finds its filesystem.
  Status Open(const std::string& path);
  bool IsOpen() const;

  ImageInfo Info();

  // Walks every entry, depth first, each directory's entries in the order
  // they lie; false when the walk has ended. StartWalk starts it anew.
  void StartWalk();
  bool Next(WalkStep& step);

  // Finds the entry at path ('/' or '\' between names, ASCII case ignored)
  // through the tables' search trees.
  Status Find(const std::string& path, Entry& entry);

  // Reads up to n bytes of a file from offset; *got is what was read
  // (short only at the file's end).
  Status Read(const Entry& file, uint64_t offset, void* buf, size_t n, size_t* got);

  // Checks the container, the descriptor, every table and entry; each
  // finding goes to `finding`. *count receives how many there were.
  Status Check(const std::function<void(const Finding&)>& finding, uint64_t* count = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- writing images ----------------------------------------------------------

struct WriteOptions {
  bool cci = false;         // a CCI (LZ4-compressed sectors) instead of a plain image
  uint64_t splitBytes = 0;  // parts NAME.1.EXT, ... of at most this many bytes; 0: one file
  int level = 12;           // LZ4 HC level for a CCI, 1-12
  unsigned threads = 1;     // threads compressing a CCI
  uint64_t created = 0;     // the image's creation time (see ImageInfo::created)
};

// A file or directory of an image to be written. A file's bytes are asked
// for through `read`, in order, in pieces: it fills buf with n bytes of the
// file from offset and returns a Status.
struct NewEntry {
  std::string path;  // '/' between names
  bool directory = false;
  uint64_t size = 0;
  std::function<Status(uint64_t offset, void* buf, size_t n)> read;
};

// Writes an image holding the directory tree below dir (links and special
// files are left out and reported through `skipped`, when given).
XDIMAGE_API Status WriteImageFromDirectory(const std::string& dir, const std::string& out,
                               const WriteOptions& options,
                               const std::function<void(const std::string&)>& skipped = nullptr);

// Writes an image holding the given entries. Directories above an entry
// need no entry of their own. A path ('/' at its start or end is taken off)
// with a name the reader would refuse -- empty, ".", "..", holding a zero
// byte or '\', longer than 255 bytes, or equal to another's once
// upper-cased -- is refused, the Status naming the entry in full.
XDIMAGE_API Status WriteImage(const std::vector<NewEntry>& entries, const std::string& out,
                  const WriteOptions& options);

}  // namespace xdimage
