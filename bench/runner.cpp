/*
 * Times commands and in-process work in child processes, and puts files and the page cache into a
 * known state around such runs. SpawnTimed takes its figures from a report the launcher sends
 * through a pipe, while ForkTimed measures its own child; both set ok only at the end. Walks that
 * report something exchange it with their nftw callbacks through globals, so the globals are reset
 * first and two such walks must not overlap. DropFile flushes before it evicts, whereas
 * DropTreeCache leaves that to its caller.
 */
#include "runner.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

extern char** environ;

namespace xdbench {
namespace {

constexpr size_t kBlock = 1 << 20;

double Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Reads errno, so it has to be called before anything that may change it, such as the close that
// follows a failed call.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Always returns false, so a caller can report and leave in one statement, or write ok = Fail(...)
// and still clean up. A null err drops the message.
bool Fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// nftw offers no user pointer: the callbacks report through these.
std::string g_walkError;
long g_fileCount = 0;

// The walk uses FTW_DEPTH, so a directory arrives after its contents and rmdir finds it empty. An
// entry that has vanished in the meantime counts as removed; any other failure stops the walk
// through the nonzero return.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = (type == FTW_DP || type == FTW_D) ? ::rmdir(path) : ::unlink(path);
  if (rc != 0 && errno != ENOENT) {
    g_walkError = Errno("cannot remove", path);
    return 1;
  }
  return 0;
}

int CountEntry(const char*, const struct stat*, int type, struct FTW*) {
  if (type == FTW_F) ++g_fileCount;
  return 0;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RunResult SpawnTimed(const std::string& launcher, const std::vector<std::vector<std::string>>& commands,
                     bool nullStdout) {
  RunResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = Errno("pipe", "");
    return r;
  }
  // The launcher finds its result pipe at this descriptor.
  const int childFd = fds[1] == 100 ? 101 : 100;
  const std::string childFdText = std::to_string(childFd);

  // Builds launcher, descriptor, stdout flag, then each command behind its own "::". The commands
  // {a, b} and {c} become: launcher 100 1 :: a b :: c.
  std::vector<std::string> args{launcher, childFdText, nullStdout ? "1" : "0"};
  for (const auto& cmd : commands) {
    args.push_back("::");
    args.insert(args.end(), cmd.begin(), cmd.end());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec but the dup2 copy does not, so the launcher inherits just the
  // write end. childFd must differ from fds[1], because duplicating a descriptor onto itself makes
  // no copy.
  posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
  std::fflush(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, launcher.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.error = "cannot run " + launcher + ": " + std::strerror(rc);
    return r;
  }
  std::string out;
  char buf[512];
  // End of file comes once every write end is closed, which is why the parent closed its own after
  // the spawn. Reading before waitpid also keeps the launcher from blocking on a full pipe.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failing command is told through the report, so the launcher itself must still exit with 0;
  // any other status means there is no report to rely on.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.error = "the launcher " + launcher + " failed (" + DescribeStatus(status) + ")";
    return r;
  }
  int childStatus = 0, failed = -1;
  // All six fields must convert. failed is the index of the command that broke off the sequence,
  // or negative when none did, and status is that command's wait status.
  if (std::sscanf(out.c_str(), "status=%d failed=%d seconds=%lf maxrss_kib=%ld user=%lf sys=%lf",
                  &childStatus, &failed, &r.seconds, &r.maxRssKiB, &r.userSeconds,
                  &r.sysSeconds) != 6) {
    r.error = "unreadable report from the launcher: " + out;
    return r;
  }
  if (failed >= 0) {
    std::string cmd;
    for (const auto& a : commands[static_cast<size_t>(failed)]) cmd += (cmd.empty() ? "" : " ") + a;
    r.error = cmd + ": " + DescribeStatus(childStatus);
    return r;
  }
  r.ok = true;
  return r;
}

RunResult ForkTimed(const std::function<int()>& body) {
  RunResult r;
  std::fflush(nullptr);
  const double t0 = Now();
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = Errno("fork", "");
    return r;
  }
  // _exit skips the exit handlers and stdio flushing inherited from the parent. Only the low eight
  // bits of body's result survive, so failures must be 1 to 255.
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      r.error = Errno("wait4", "");
      return r;
    }
  }
  r.seconds = Now() - t0;
  r.maxRssKiB = ru.ru_maxrss;
  r.userSeconds = Seconds(ru.ru_utime);
  r.sysSeconds = Seconds(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.error = "the in-process copy failed (" + DescribeStatus(status) + ")";
    return r;
  }
  r.ok = true;
  return r;
}

bool RemoveTree(const std::string& path, std::string* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Fail(err, Errno("cannot stat", path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(err, Errno("cannot remove", path));
    return true;
  }
  g_walkError.clear();
  // FTW_PHYS keeps the walk from following links and FTW_MOUNT from entering other filesystems. An
  // empty g_walkError means nftw itself failed, so errno has the reason.
  if (::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    return Fail(err, g_walkError.empty() ? Errno("cannot walk", path) : g_walkError);
  return true;
}

namespace {
int DropEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  // nftw also reports FIFOs and devices as FTW_F, and opening a FIFO for reading would wait for a
  // writer. A file that cannot be opened is passed over, so the walk goes on.
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return 0;
}
}  // namespace

void DropTreeCache(const std::string& path) {
  ::nftw(path.c_str(), DropEntry, 32, FTW_PHYS | FTW_MOUNT);
}

long CountFiles(const std::string& dir) {
  g_fileCount = 0;
  if (::nftw(dir.c_str(), CountEntry, 32, FTW_PHYS) != 0) return -1;
  return g_fileCount;
}

bool WarmFile(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(err, Errno("cannot open", path));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new char[kBlock]);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = Fail(err, Errno("cannot read", path));
    if (n <= 0) break;
  }
  ::close(fd);
  return ok;
}

bool DropFile(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(err, Errno("cannot open", path));
  bool ok = true;
  // POSIX_FADV_DONTNEED leaves dirty pages where they are, so they have to be written back first.
  // posix_fadvise returns its error instead of setting errno, hence the assignment below before
  // Errno is used.
  if (::fsync(fd) != 0) ok = Fail(err, Errno("cannot fsync", path));
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (ok && rc != 0) {
    errno = rc;
    ok = Fail(err, Errno("cannot drop the cached pages of", path));
  }
  ::close(fd);
  return ok;
}

double Residency(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  // An empty file cannot be mapped; with no page missing it counts as fully cached.
  if (st.st_size == 0) {
    ::close(fd);
    return 1.0;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up, since mincore writes one byte per page, with the low bit set when the page is
  // resident. With 4096-byte pages a file of 10,000 bytes has 3 pages; 2 of them resident give
  // 0.67.
  const size_t pages = (len + page - 1) / page;
  std::vector<unsigned char> vec(pages);
  double result = -1;
  if (::mincore(map, len, vec.data()) == 0) {
    size_t resident = 0;
    for (unsigned char v : vec) resident += v & 1;
    result = static_cast<double>(resident) / static_cast<double>(pages);
  }
  ::munmap(map, len);
  return result;
}

namespace {
std::string g_warmError;
int WarmEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  return WarmFile(path, &g_warmError) ? 0 : 1;
}

// Pages of the files below a directory: resident, and in all.
double g_residentPages = 0, g_allPages = 0;
int ResidencyEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) return 0;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double pages = std::ceil(static_cast<double>(st->st_size) / page);
  const double r = Residency(path);
  if (r < 0) return 1;
  // Turns the fraction back into a page count, so that large files weigh more: 2 of 3 pages in one
  // file and 1 of 1 in another make 3/4, not the mean of the two fractions.
  g_residentPages += r * pages;
  g_allPages += pages;
  return 0;
}
}  // namespace

bool WarmTree(const std::string& dir, std::string* err) {
  g_warmError.clear();
  if (::nftw(dir.c_str(), WarmEntry, 32, FTW_PHYS) != 0)
    return Fail(err, g_warmError.empty() ? Errno("cannot walk", dir) : g_warmError);
  return true;
}

double TreeResidency(const std::string& dir) {
  g_residentPages = g_allPages = 0;
  if (::nftw(dir.c_str(), ResidencyEntry, 32, FTW_PHYS) != 0) return -1;
  return g_allPages == 0 ? 1.0 : g_residentPages / g_allPages;
}

bool SyncFile(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(err, Errno("cannot open", path));
  bool ok = ::fsync(fd) == 0 || Fail(err, Errno("cannot fsync", path));
  ::close(fd);
  return ok;
}

int FloorCopy(const std::string& image, const std::vector<std::string>& dirs,
              const std::vector<FileEntry>& files, const std::string& outDir, bool flushEach) {
  // mkdir makes one level, so outDir must exist and dirs must list parents before children, the
  // order Plan::AddDir keeps. Errors go to stderr, since a forked child can hand back little more
  // than its exit status.
  for (const std::string& d : dirs) {
    const std::string path = outDir + "/" + d;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "floor: %s\n", Errno("cannot create directory", path).c_str());
      return 1;
    }
  }
  int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "floor: %s\n", Errno("cannot open", image).c_str());
    return 1;
  }
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (const FileEntry& f : files) {
    const std::string path = outDir + "/" + f.path;
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      std::fprintf(stderr, "floor: %s\n", Errno("cannot create", path).c_str());
      return 1;
    }
    for (uint64_t done = 0; done < f.size;) {
      const size_t want = static_cast<size_t>(f.size - done < kBlock ? f.size - done : kBlock);
      ssize_t n = ::pread(in, buf.get(), want, static_cast<off_t>(f.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "floor: %s\n", Errno("short read of", image).c_str());
        return 1;
      }
      if (!WriteAll(out, buf.get(), static_cast<size_t>(n))) {
        std::fprintf(stderr, "floor: %s\n", Errno("cannot write", path).c_str());
        return 1;
      }
      done += static_cast<uint64_t>(n);
    }
    if ((flushEach && ::fsync(out) != 0) || ::close(out) != 0) {
      std::fprintf(stderr, "floor: %s\n", Errno("cannot flush", path).c_str());
      return 1;
    }
  }
  // in is the image's descriptor, so this flushes the filesystem that holds the image; outDir has
  // to lie on the same one for its files to be covered.
  if (!flushEach && ::syncfs(in) != 0) {
    std::fprintf(stderr, "floor: %s\n", Errno("cannot flush the filesystem of", outDir).c_str());
    return 1;
  }
  ::close(in);
  return 0;
}

namespace {
// The disk's request counters for the device holding `dir`, from
// /sys/dev/block/MAJ:MIN/stat: requests completed (reads, writes, discards,
// flushes) and requests in flight. Empty when the kernel does not say.
std::vector<unsigned long long> DiskCounters(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {};
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                   std::to_string(minor(st.st_dev)) + "/stat");
  std::vector<unsigned long long> f;
  for (unsigned long long v; in >> v;) f.push_back(v);
  if (f.size() < 9) return {};
  std::vector<unsigned long long> c = {f[0], f[4], f[8]};  // reads, writes, in flight
  // Kernels that print fewer fields just yield a shorter list; the in-flight count stays at index
  // 2, where SettleDisk looks for it.
  for (size_t i : {11u, 15u})                              // discards, flushes
    if (i < f.size()) c.push_back(f[i]);
  return c;
}

}  // namespace

void SettleDisk(const std::string& dir, double maxSeconds) {
  std::vector<unsigned long long> last = DiskCounters(dir);
  if (last.empty()) return;
  int quiet = 0;
  // Polls every 100 ms and needs five quiet polls in a row; a completed or pending request starts
  // the count again. With maxSeconds 30 that makes at most 300 polls.
  for (int i = 0; i < maxSeconds * 10 && quiet < 5; ++i) {
    ::usleep(100 * 1000);
    std::vector<unsigned long long> now = DiskCounters(dir);
    quiet = now == last && now[2] == 0 ? quiet + 1 : 0;
    last = std::move(now);
  }
}

std::string FirstLineOf(const std::string& shellCommand) {
  std::fflush(nullptr);
  FILE* p = ::popen(shellCommand.c_str(), "r");
  if (!p) return "";
  char line[1024];
  std::string s;
  // A longer line is cut at 1023 characters. The command's exit status is not looked at.
  if (std::fgets(line, sizeof line, p)) s = line;
  // Drain so that the command does not die of a broken pipe.
  while (std::fgets(line, sizeof line, p)) {
  }
  ::pclose(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace xdbench
