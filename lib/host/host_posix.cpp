// The host layer on Linux and other POSIX systems.
#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#ifdef __EMSCRIPTEN__
#include "host_web_stubs.h"
#else
#include <sys/sendfile.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <stdexcept>

namespace xd {

bool HostNameAllowed(const std::string&) { return true; }

int Fd::Reset() {
  if (h_ == kNoHandle) return 0;
  int rc = ::close(static_cast<int>(h_));
  h_ = kNoHandle;
  return rc == 0 ? 0 : errno;
}

std::string HostErrorText(int err) { return std::strerror(err); }

namespace {
int FdOf(HostHandle h) { return static_cast<int>(h); }
int syncFault = 0;
}  // namespace

// ---- reading -------------------------------------------------------------------

int HostOpenImage(const std::string& path, Fd& out, uint64_t& size, HostFileId& id, size_t) {
  // Opened without waiting: a FIFO named as an image would otherwise block
  // the open until something writes to it, and it can never be read at
  // random places anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ESPIPE;
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

int64_t HostReadAt(HostHandle h, void* buf, size_t n, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(FdOf(h), static_cast<char*>(buf) + done, n - done,
                        static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (err != nullptr) *err = errno;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

void HostPrefetch(HostHandle h, uint64_t offset, uint64_t n) {
  ::posix_fadvise(FdOf(h), static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

// ---- output files and directories ----------------------------------------------

CreateResult HostCreateFile(const std::string& path, size_t, const std::vector<HostFileId>& image,
                            Fd& out) {
  // Most output files are new: one call creates them.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags | O_EXCL, 0666);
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
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? CreateResult::Missing : CreateResult::Failed;
  for (const HostFileId& part : image)
    if (static_cast<uint64_t>(st.st_dev) == part.dev && static_cast<uint64_t>(st.st_ino) == part.ino)
      return CreateResult::IsImage;
  if (!S_ISREG(st.st_mode)) return CreateResult::Failed;
  if (::unlink(path.c_str()) != 0) return CreateResult::Failed;
  fd = ::open(path.c_str(), flags | O_EXCL, 0666);
  if (fd < 0) return CreateResult::Failed;
  out = Fd(fd);
  return CreateResult::Ok;
}

MakeDirResult HostMakeDir(const std::string& path, size_t) {
  if (::mkdir(path.c_str(), 0777) == 0) return MakeDirResult::Ok;
  if (errno == EEXIST) return MakeDirResult::Exists;
  if (errno == ENOENT) return MakeDirResult::Missing;
  return MakeDirResult::Failed;
}

bool HostIsDir(const std::string& path, size_t) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int HostSync(HostHandle h) {
  if (syncFault != 0) return syncFault;
  return ::fsync(FdOf(h)) == 0 ? 0 : errno;
}

void HostStartWriteback(HostHandle h) {
  ::sync_file_range(FdOf(h), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int HostSyncFilesystem(const std::string& path, size_t) {
  if (syncFault != 0) return syncFault;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

void HostSetSyncFault(int err) { syncFault = err; }

namespace {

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

CopyResult HostCopy(HostHandle inH, uint64_t offset, HostHandle outH, uint64_t count,
                    std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext) {
  const int in = FdOf(inH), out = FdOf(outH);
  CopyResult r;
  bool kernelCopy = true;
  bool sendFile = true;
  Writeback wb;
  const bool pace = paceWriteback && count > kStretch;
  // Without pacing, stretches of 64 MiB still let a progress line move.
  const uint64_t step = pace ? kStretch : uint64_t{64} << 20;
  while (r.copied < count) {
    if (pace) PaceWriteback(out, r.copied, wb);
    const uint64_t left = count - r.copied;
    const size_t chunk = static_cast<size_t>(left < step ? left : step);
    if (kernelCopy) {
      loff_t from = static_cast<loff_t>(offset + r.copied);
      ssize_t n = ::copy_file_range(in, &from, out, nullptr, chunk, 0);
      if (n > 0) {
        r.copied += static_cast<uint64_t>(n);
        if (tick != nullptr) tick(tickContext, static_cast<uint64_t>(n));
        continue;
      }
      if (n == 0) return r;  // the source ended early
      if (errno == EINTR) continue;
      if (Unsupported(errno)) { kernelCopy = false; continue; }
      Attribute(in, offset + r.copied, errno, r);
      return r;
    }
    if (sendFile) {
      off_t from = static_cast<off_t>(offset + r.copied);
      ssize_t n = ::sendfile(out, in, &from, chunk);
      if (n > 0) {
        r.copied += static_cast<uint64_t>(n);
        if (tick != nullptr) tick(tickContext, static_cast<uint64_t>(n));
        continue;
      }
      if (n == 0) return r;
      if (errno == EINTR) continue;
      if (Unsupported(errno)) { sendFile = false; continue; }
      Attribute(in, offset + r.copied, errno, r);
      return r;
    }
    const CopyResult piece = HostCopyBuffered(inH, offset + r.copied, outH, chunk, buffer, tick,
                                              tickContext);
    r.copied += piece.copied;
    r.readError = piece.readError;
    r.writeError = piece.writeError;
    if (piece.copied < chunk) return r;  // failed, or the source ended early
  }
  return r;
}

int HostWrite(HostHandle h, const void* data, size_t n) {
  size_t written = 0;
  while (written < n) {
    ssize_t w = ::write(FdOf(h), static_cast<const char*>(data) + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(w);
  }
  return 0;
}

HostStaging::HostStaging(size_t size) : size_(size) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  const int fd = ::memfd_create("xdimage-staging", MFD_CLOEXEC);
  if (fd >= 0) {
    void* p = ::ftruncate(fd, static_cast<off_t>(size)) == 0
                  ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p != MAP_FAILED) {
      data_ = static_cast<uint8_t*>(p);
      file_ = fd;
      return;
    }
    ::close(fd);
  }
#endif
  data_ = new uint8_t[size];
}

HostStaging::~HostStaging() {
  if (file_ == kNoHandle) {
    delete[] data_;
    return;
  }
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  ::munmap(data_, size_);
  ::close(FdOf(file_));
#endif
}

int HostStaging::WriteOut(HostHandle out, size_t at, size_t n) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  if (file_ != kNoHandle) {
    off_t from = static_cast<off_t>(at);
    const off_t end = static_cast<off_t>(at + n);
    while (from < end) {
      const ssize_t w = ::sendfile(FdOf(out), FdOf(file_), &from, static_cast<size_t>(end - from));
      if (w > 0) continue;  // sendfile moved from on
      if (w < 0 && errno == EINTR) continue;
      // A target the kernel cannot copy into (one opened for appending, say)
      // takes the rest as a plain write.
      if (w < 0 && Unsupported(errno)) break;
      return w == 0 ? EIO : errno;
    }
    at = static_cast<size_t>(from);
    n = static_cast<size_t>(end - from);
  }
#endif
  return HostWrite(out, data_ + at, n);
}

// ---- files an image is written to ---------------------------------------------------

namespace {

// A name no other file has: six letters and digits drawn afresh for each try.
int CreateUnique(const std::string& prefix, Fd& out, std::string* path, bool track) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 draw(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32 ^
                                    static_cast<uint64_t>(std::time(nullptr)));
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string name = prefix;
    uint64_t seed = draw();
    for (int i = 0; i < 6; ++i, seed /= 36) name += digits[seed % 36];
    if (track) HostTrackTemp(name);
    // The umask takes its share of 0666 as the file is made.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out = Fd(fd);
      if (path != nullptr) *path = name;
      return 0;
    }
    err = errno;
    if (track) HostUntrackTemp(name);
  }
  return err;
}

}  // namespace

int HostCreateTrackedTemp(const std::string& prefix, Fd& out, std::string* path) {
  return CreateUnique(prefix, out, path, true);
}

int HostCreateTemp(const std::string& prefix, Fd& out, std::string* path) {
  return CreateUnique(prefix, out, path, false);
}

int HostRename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int HostRemove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int HostSetSize(HostHandle h, uint64_t size) {
  return ::ftruncate(FdOf(h), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int HostWriteAt(HostHandle h, const void* data, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(FdOf(h), static_cast<const char*>(data) + done, n - done,
                         static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

// ---- reading a tree on disk ---------------------------------------------------------

namespace {
HostKind KindOfMode(mode_t m) {
  if (S_ISREG(m)) return HostKind::File;
  if (S_ISDIR(m)) return HostKind::Directory;
  if (S_ISLNK(m)) return HostKind::Link;
  return HostKind::Other;
}
}  // namespace

int HostListDir(const std::string& path, std::vector<HostDirEntry>& out, size_t) {
  out.clear();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    HostDirEntry entry;
    entry.name = name;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = KindOfMode(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

HostKind HostKindAt(const std::string& path, size_t) { return HostKindOf(path); }

std::string HostTypedName(const HostDirEntry& entry) { return entry.name; }

HostKind HostKindOf(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return HostKind::Missing;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return KindOfMode(st.st_mode);
}

int HostOpenRead(const std::string& path, Fd& out, HostFileId* id, size_t) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  out = Fd(fd);
  if (id != nullptr) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
  }
  return 0;
}

}  // namespace xd
