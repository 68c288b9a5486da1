// The host layer: every call the tool makes to the operating system — files,
// directories, the console, the process's end and memory it must be able to
// refuse — goes through here, so that another host can supply its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xd {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor now; returns 0 or the errno of a failed close.
  int Reset();

 private:
  int fd_ = -1;
};

// Identity of an open file, so that the tool can tell when an output path
// names the very image it is reading.
struct HostFileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// ---- the image -------------------------------------------------------------

// Opens an existing file read-only, hints sequential access, and reports its
// size (block devices included) and identity. Returns 0 or an errno value.
int HostOpenImage(const char* path, Fd& out, uint64_t& size, HostFileId& id);

// Reads up to n bytes at an absolute offset, retrying short reads. Returns the
// number of bytes read (fewer than n only at the end of the file) or -1 with
// errno set.
int64_t HostReadAt(int fd, void* buf, size_t n, uint64_t offset);

// ---- output files and directories ------------------------------------------

enum class CreateResult {
  Ok,          // the file is open, empty and ready to be written
  Missing,     // a directory of the path does not exist (yet)
  IsImage,     // the path names the image being read: never truncate it
  Failed,      // anything else; errno tells
};

// Creates path as a new, empty file open for writing. A regular file standing
// there is replaced (unlinked first, never written into); anything else there
// fails the call. The last component is never followed if it is a symbolic link.
CreateResult HostCreateFile(const char* path, const HostFileId& image, Fd& out);

// Creates one directory. Returns 0, or the errno of the failure (EEXIST when
// something of that name is already there, whatever it is).
int HostMakeDir(const char* path);

bool HostIsDir(const char* path);

// Flushes a file's data and metadata to stable storage. Returns 0 or errno.
int HostSync(int fd);

// The outcome of moving bytes from the image to an output file.
struct CopyResult {
  uint64_t copied = 0;
  int readError = 0;   // errno of a failed read of the image, or 0
  int writeError = 0;  // errno of a failed write of the output, or 0
};

// Copies count bytes from the image at offset to the output file's current
// position. Moves the data inside the kernel where it can (copy_file_range,
// which also lets filesystems share extents; then sendfile), and falls back on
// reads and writes of whole blocks through `buffer`.
CopyResult HostCopy(int in, uint64_t offset, int out, uint64_t count, std::string& buffer);

// ---- the console and the process -------------------------------------------

// Formatted text on standard output, fully buffered; every way out of the
// process flushes it.
void HostPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void HostFlushConsole();
[[noreturn]] void HostExit(int status);

// ---- memory ----------------------------------------------------------------

// Reserves room for `capacity` characters in s. Returns false when the memory
// cannot be had; `site` names the place asking (the number of its ERROR
// message), so that a test can make one particular place fail.
bool HostObtain(std::string& s, size_t capacity, int site);

// Test seam: when set, HostObtain asks it first and fails where it says so.
using HostAllocFault = bool (*)(int site);
void HostSetAllocFault(HostAllocFault fault);

}  // namespace xd
