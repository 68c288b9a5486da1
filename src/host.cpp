#include "host.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xd {

// ---- Fd ----------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::Reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

// ---- the image -----------------------------------------------------------------

int HostOpenImage(const char* path, Fd& out, uint64_t& size, HostFileId& id) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // st_size is 0 for block devices (an image read straight from a drive);
  // the end of the file is where a seek to the end lands.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return errno;
  // Tables are small and file data is read front to back: ask for read-ahead.
  // (A random-access hint would turn read-ahead off for the whole image.)
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  size = static_cast<uint64_t>(end);
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  out = std::move(owned);
  return 0;
}

int64_t HostReadAt(int fd, void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done,
                        static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

// ---- output files and directories ----------------------------------------------

CreateResult HostCreateFile(const char* path, const HostFileId& image, Fd& out) {
  // Most output files are new: one call creates them.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path, flags | O_EXCL, 0666);
  if (fd >= 0) {
    out = Fd(fd);
    return CreateResult::Ok;
  }
  if (errno == ENOENT) return CreateResult::Missing;
  if (errno != EEXIST) return CreateResult::Failed;

  // Something is there already. Nothing is ever written into it: it may be
  // the image being read, or a hard link whose other names lie outside the
  // extraction root. A regular file is replaced by a new one, as tar does;
  // anything else (a directory, a symbolic link, a FIFO, a device) is left
  // alone and reported.
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? CreateResult::Missing : CreateResult::Failed;
  if (static_cast<uint64_t>(st.st_dev) == image.dev &&
      static_cast<uint64_t>(st.st_ino) == image.ino)
    return CreateResult::IsImage;
  if (!S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return CreateResult::Failed;
  }
  if (::unlink(path) != 0) return CreateResult::Failed;
  fd = ::open(path, flags | O_EXCL, 0666);
  if (fd < 0) return CreateResult::Failed;
  out = Fd(fd);
  return CreateResult::Ok;
}

int HostMakeDir(const char* path) {
  return ::mkdir(path, 0777) == 0 ? 0 : errno;
}

bool HostIsDir(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int HostSync(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// Errors that say "this way of copying is not available here", as opposed to
// a failure of the read or the write itself.
bool Unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EBADF || err == ETXTBSY || err == EPERM;
}

// Which of the two files a failed in-kernel copy was about is not reported;
// a positioned read of the same range tells.
void Attribute(int in, uint64_t offset, int err, CopyResult& r) {
  char probe;
  if (::pread(in, &probe, 1, static_cast<off_t>(offset)) < 0)
    r.readError = errno;
  else
    r.writeError = err;
}

// Files larger than this are copied in stretches of this size. Behind each
// stretch the kernel is asked to start writing it out, and the one before it
// is waited for: the disk writes while the next stretch is copied, the final
// fsync finds little left to do, and dirty pages stay bounded. 2 MiB lets the
// many files of a few MiB on a game disc overlap too; on the benchmark's game
// workload it was faster than 8 MiB in 5 of 6 interleaved pairs (about 7%).
constexpr uint64_t kStretch = 2 << 20;

struct Writeback {
  uint64_t started = 0;  // bytes [0, started) have been handed to writeback
  uint64_t waited = 0;   // bytes [0, waited) are on the disk
};

void PaceWriteback(int out, uint64_t copied, Writeback& wb) {
  if (copied - wb.started < kStretch) return;
  ::sync_file_range(out, static_cast<off_t>(wb.started), static_cast<off_t>(copied - wb.started),
                    SYNC_FILE_RANGE_WRITE);
  if (wb.started > wb.waited)
    ::sync_file_range(out, static_cast<off_t>(wb.waited), static_cast<off_t>(wb.started - wb.waited),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  wb.waited = wb.started;
  wb.started = copied;
}

}  // namespace

CopyResult HostCopy(int in, uint64_t offset, int out, uint64_t count, std::string& buffer) {
  CopyResult r;
  bool kernelCopy = true;
  bool sendFile = true;
  Writeback wb;
  const uint64_t step = count > kStretch ? kStretch : uint64_t{1} << 30;
  while (r.copied < count) {
    if (count > kStretch) PaceWriteback(out, r.copied, wb);
    const uint64_t left = count - r.copied;
    const size_t chunk = static_cast<size_t>(left < step ? left : step);
    if (kernelCopy) {
      loff_t from = static_cast<loff_t>(offset + r.copied);
      ssize_t n = ::copy_file_range(in, &from, out, nullptr, chunk, 0);
      if (n > 0) { r.copied += static_cast<uint64_t>(n); continue; }
      if (n == 0) return r;  // the image ended early
      if (errno == EINTR) continue;
      if (Unsupported(errno)) { kernelCopy = false; continue; }
      Attribute(in, offset + r.copied, errno, r);
      return r;
    }
    if (sendFile) {
      off_t from = static_cast<off_t>(offset + r.copied);
      ssize_t n = ::sendfile(out, in, &from, chunk);
      if (n > 0) { r.copied += static_cast<uint64_t>(n); continue; }
      if (n == 0) return r;
      if (errno == EINTR) continue;
      if (Unsupported(errno)) { sendFile = false; continue; }
      Attribute(in, offset + r.copied, errno, r);
      return r;
    }
    if (buffer.size() < kCopyBlock) buffer.resize(kCopyBlock);
    const size_t want = chunk < kCopyBlock ? chunk : kCopyBlock;
    int64_t got = HostReadAt(in, buffer.data(), want, offset + r.copied);
    if (got < 0) { r.readError = errno; return r; }
    if (got == 0) return r;
    size_t written = 0;
    while (written < static_cast<size_t>(got)) {
      ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(got) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        r.writeError = errno;
        return r;
      }
      written += static_cast<size_t>(w);
      r.copied += static_cast<uint64_t>(w);
    }
  }
  return r;
}

// ---- the console and the process -----------------------------------------------

namespace {
bool consoleReady = false;
char consoleBuffer[1 << 16];
HostAllocFault allocFault = nullptr;
}  // namespace

void HostPrint(const char* format, ...) {
  if (!consoleReady) {
    // Lines stay in walk order either way. Sent to a file or a pipe, a large
    // buffer saves a write per line on trees of thousands of small files
    // (exit() flushes it); a person watching a terminal sees each line as it
    // happens.
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, consoleBuffer, _IOFBF, sizeof consoleBuffer);
    consoleReady = true;
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void HostFlushConsole() { std::fflush(stdout); }

void HostExit(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// ---- memory ----------------------------------------------------------------------

bool HostObtain(std::string& s, size_t capacity, int site) {
  if (allocFault != nullptr && allocFault(site)) return false;
  try {
    s.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void HostSetAllocFault(HostAllocFault fault) { allocFault = fault; }

}  // namespace xd
