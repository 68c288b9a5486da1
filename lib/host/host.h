// The library's host layer: every call it makes to the operating system —
// files and directories, and memory it must be able to refuse — goes through
// here. host_posix.cpp and windows/ supply it; the build picks one. The
// console, the clock and the process belong to the tools (tools/common).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xd {

// ---- paths -----------------------------------------------------------------
//
// Paths are strings of 8-bit characters. Their first `rootLength` bytes are
// what the user typed (UTF-8 on Windows, where the arguments arrive as
// UTF-16); the rest are an image's name bytes, joined with the host's
// separator. The Windows layer maps name bytes through Windows-1252, so that
// an image gives the same names whatever the machine's code page.

// A rootLength for a path typed whole (no image names in it).
constexpr size_t kTypedPath = static_cast<size_t>(-1);

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

inline bool IsSep(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// True for the first component of a rooted Windows path that names a drive
// ("C:"): it is never asked for as a directory. No such thing on POSIX,
// where a ':' is an ordinary byte of a name.
inline bool IsDriveDesignator(const std::string& component) {
#ifdef _WIN32
  return component.size() == 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
#else
  (void)component;
  return false;
#endif
}

// True when one component of an entry's name can be created as itself on this
// host. On Windows: no reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension), none of <>:"|?* or a byte below
// 0x20, no dot or space at the end. On POSIX every component is allowed (the
// walk has already refused "..").
bool HostNameAllowed(const std::string& component);

// ---- handles -----------------------------------------------------------------

// A file descriptor on POSIX, a HANDLE on Windows; kNoHandle when none.
using HostHandle = intptr_t;
constexpr HostHandle kNoHandle = -1;

// Owns one open file and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(HostHandle h) : h_(h) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : h_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  ~Fd() { Reset(); }

  HostHandle Get() const { return h_; }
  bool Valid() const { return h_ != kNoHandle; }
  HostHandle Release() {
    HostHandle h = h_;
    h_ = kNoHandle;
    return h;
  }
  // Closes the file now; returns 0 or the error of a failed close.
  int Reset();

 private:
  HostHandle h_ = kNoHandle;
};

// Errors are the host's own numbers (errno, or GetLastError on Windows);
// this gives their text.
std::string HostErrorText(int err);

// Identity of an open file, so that the tool can tell when an output path
// names the very image it is reading.
struct HostFileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// ---- reading ------------------------------------------------------------------

// Opens an existing file read-only with no sharing restriction, hints
// sequential access, and reports its size (block devices included) and
// identity. Returns 0 or an error. A path with a rootLength is a file of a
// tree being packed (see HostDirEntry).
int HostOpenImage(const std::string& path, Fd& out, uint64_t& size, HostFileId& id,
                  size_t rootLength = kTypedPath);

// Reads up to n bytes at an absolute offset, retrying short reads. Returns the
// number of bytes read (fewer than n only at the end of the file) or -1 with
// *err set.
int64_t HostReadAt(HostHandle h, void* buf, size_t n, uint64_t offset, int* err = nullptr);

// Asks the host to start reading [offset, offset + n) into its cache.
void HostPrefetch(HostHandle h, uint64_t offset, uint64_t n);

// ---- output files and directories ----------------------------------------------

enum class CreateResult {
  Ok,       // the file is open, empty and ready to be written
  Missing,  // a directory of the path does not exist (yet)
  IsImage,  // the path names a file the image is read from: never truncate it
  Failed,   // anything else
};

// Creates path as a new, empty file open for writing. A regular file standing
// there is replaced (removed first, never written into); anything else there
// — a directory, a link, a reparse point, a device — fails the call.
CreateResult HostCreateFile(const std::string& path, size_t rootLength,
                            const std::vector<HostFileId>& image, Fd& out);

enum class MakeDirResult { Ok, Exists, Missing, Failed };

// Creates one directory.
MakeDirResult HostMakeDir(const std::string& path, size_t rootLength);

bool HostIsDir(const std::string& path, size_t rootLength);

// What stands at an output path, not following a link (or reparse point)
// there: HostKind::Link for one.
enum class HostKind { File, Directory, Link, Other, Missing };
HostKind HostKindAt(const std::string& path, size_t rootLength);

// Flushes a file's data and metadata to stable storage. Returns 0 or an error.
int HostSync(HostHandle h);

// Asks the system to start writing a file's data to the disk, without
// waiting for it: the disk works while the next files are made, and a flush
// at the end finds less to do. Nothing where the host has no such request.
void HostStartWriteback(HostHandle h);

// Flushes everything written to the filesystem that holds path (a directory
// that exists). Returns 0 or an error.
int HostSyncFilesystem(const std::string& path, size_t rootLength);

// The outcome of moving bytes from one file to another.
struct CopyResult {
  uint64_t copied = 0;
  int readError = 0;   // error of a failed read of the source, or 0
  int writeError = 0;  // error of a failed write of the target, or 0
};

// Copies count bytes from `in` at offset to `out` at its current position.
// Moves the data inside the kernel where it can and falls back on reads and
// writes of whole blocks through `buffer`. With `paceWriteback`, large copies
// are handed to the disk stretch by stretch as they go, so that a flush at the
// end finds little left to do.
// `tick`, when set, is told of each stretch of bytes copied.
using CopyTick = void (*)(void* context, uint64_t bytes);
CopyResult HostCopy(HostHandle in, uint64_t offset, HostHandle out, uint64_t count,
                    std::string& buffer, bool paceWriteback, CopyTick tick = nullptr,
                    void* tickContext = nullptr);

// The plain way, on every host: count bytes read into `buffer` and written
// out, block by block. HostCopy falls back on it.
CopyResult HostCopyBuffered(HostHandle in, uint64_t offset, HostHandle out, uint64_t count,
                            std::string& buffer, CopyTick tick, void* tickContext);

// Writes n bytes at the file's current position; returns 0 or an error.
int HostWrite(HostHandle h, const void* data, size_t n);

// Memory for bytes made in the process (decoded sectors) on their way to a
// file. On Linux it is a memory file mapped in, and its bytes go to the file
// through the kernel's own copy, as a file's bytes do (sendfile): a write
// from process memory costs far more per byte on some virtual machines.
// Elsewhere, or where the system will not, it is plain memory and HostWrite.
class HostStaging {
 public:
  explicit HostStaging(size_t size);
  ~HostStaging();
  HostStaging(const HostStaging&) = delete;
  HostStaging& operator=(const HostStaging&) = delete;

  uint8_t* Data() { return data_; }
  // Writes n bytes from Data() + at to out at its current position, as
  // HostWrite does; returns 0 or an error.
  int WriteOut(HostHandle out, size_t at, size_t n);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  HostHandle file_ = kNoHandle;  // the memory file, or kNoHandle for plain memory
};

// ---- files an image is written to (xdpack) -----------------------------------------

// Creates a new file with a unique name beginning with `prefix` (a path whose
// directory exists) for writing, with the permissions the process's umask
// leaves of 0666; *path receives its name. Returns 0 or an error.
int HostCreateTemp(const std::string& prefix, Fd& out, std::string* path);

// HostCreateTemp, the new file tracked (see HostTrackTemp) from before it
// exists: an interruption never finds it made and not yet tracked.
int HostCreateTrackedTemp(const std::string& prefix, Fd& out, std::string* path);

// Moves from over to (replacing it); returns 0 or an error.
int HostRename(const std::string& from, const std::string& to);
int HostRemove(const std::string& path);
int HostSetSize(HostHandle h, uint64_t size);
int HostWriteAt(HostHandle h, const void* data, size_t n, uint64_t offset);

// Files being written that must not be left behind: a write removes its own
// when it fails or is cancelled, and tells a watcher, when one is set, as
// each comes and goes, so that a program can remove them should it be
// interrupted. The library sets no watcher and installs no handler of its
// own; `made` is told before a file exists, `gone` once it is in place or
// removed. The functions may be called from any thread.
struct TempWatcher {
  void (*made)(const std::string& path) = nullptr;
  void (*gone)(const std::string& path) = nullptr;
};
void HostSetTempWatcher(TempWatcher watcher);
void HostTrackTemp(const std::string& path);
void HostUntrackTemp(const std::string& path);

// ---- reading a tree on disk (xdpack) ---------------------------------------------

// A tree being packed is read through paths of the same form as those
// written when extracting: the root as typed (its first rootLength bytes),
// then the names as an image holds them.
struct HostDirEntry {
  // The name as an image holds it: the host's bytes on POSIX, on Windows its
  // Windows-1252 form, which names it again when joined below its root.
  std::string name;
  HostKind kind = HostKind::Other;
  uint64_t size = 0;
  // False when the name has a character that image name bytes cannot stand
  // for (on Windows: one outside Windows-1252); `name` is then UTF-8, shown
  // to a person and never used as a path.
  bool nameHeld = true;
};

// Lists one directory, without following links. Returns 0 or an error.
int HostListDir(const std::string& path, std::vector<HostDirEntry>& out,
                size_t rootLength = kTypedPath);
HostKind HostKindOf(const std::string& path, uint64_t* size = nullptr);
// A listed name in the form a typed path holds it, for joining to a path
// that carries no rootLength (on Windows: UTF-8; on POSIX: the name itself).
std::string HostTypedName(const HostDirEntry& entry);
int HostOpenRead(const std::string& path, Fd& out, HostFileId* id = nullptr,
                 size_t rootLength = kTypedPath);

// ---- memory ----------------------------------------------------------------

// Reserves room for `capacity` characters in s. Returns false when the memory
// cannot be had; `site` names the place asking (the number of its ERROR
// message), so that a test can make one particular place fail.
bool HostObtain(std::string& s, size_t capacity, int site);

// Test seam: when set, HostObtain asks it first and fails where it says so.
using HostAllocFault = bool (*)(int site);
void HostSetAllocFault(HostAllocFault fault);

// Test seam: when set, HostSync and HostSyncFilesystem return this error
// instead of flushing.
void HostSetSyncFault(int err);

}  // namespace xd
