// Helpers for xdmount's tests: whether FUSE can be used here, mounts that
// are always unmounted (made by xdmount in the background, or by xdmount -f
// as a child process), a CCI written by hand, and reading the mount back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"

namespace xdmounttest {

using xdtest::RunCommand;
using xdtest::RunResult;

constexpr uint64_t kSector = 2048;

bool FuseUsable() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 &&
         RunCommand({"sh", "-c", "command -v fusermount3"}).status == 0;
}

#define SKIP_WITHOUT_FUSE() \
  if (!FuseUsable()) GTEST_SKIP() << "no usable /dev/fuse or no fusermount3"

// The line of /proc/self/mountinfo for the mount at path, or "".
std::string MountInfo(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path) return line;
  }
  return "";
}

bool IsMountPoint(const std::string& path) { return !MountInfo(path).empty(); }

// Unmounts path if it is mounted: plainly, then lazily.
void EnsureUnmounted(const std::string& path) {
  if (!IsMountPoint(path)) return;
  if (RunCommand({"fusermount3", "-u", path}).status != 0) RunCommand({"fusermount3", "-uz", path});
}

// A mount made by `xdmount [options] IMAGE MNT` (which returns once it is in
// place), unmounted when the object goes.
class Mounted {
 public:
  Mounted(const std::string& image, const std::string& mnt, std::vector<std::string> options = {})
      : mnt_(mnt) {
    ::mkdir(mnt.c_str(), 0755);
    // xdmount returns once mounted; a hang would be killed.
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "60", XDMOUNT_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    argv.push_back(mnt);
    run = RunCommand(argv);
  }
  ~Mounted() { EnsureUnmounted(mnt_); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool Up() const { return run.status == 0 && IsMountPoint(mnt_); }
  std::string operator/(const std::string& rel) const { return mnt_ + "/" + rel; }

  RunResult run;

 private:
  std::string mnt_;
};

// `xdmount -f IMAGE MNT` as a child process, its standard error in errPath;
// stopped and unmounted when the object goes.
class Foreground {
 public:
  Foreground(const std::string& image, const std::string& mnt, const std::string& errPath) : mnt_(mnt) {
    ::mkdir(mnt.c_str(), 0755);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::execl(XDMOUNT_BIN, XDMOUNT_BIN, "-f", image.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Foreground() {
    if (pid_ > 0 && Wait(0) == kRunning) {
      ::kill(pid_, SIGTERM);
      if (Wait(10) == kRunning) {
        ::kill(pid_, SIGKILL);
        Wait(10);
      }
    }
    EnsureUnmounted(mnt_);
  }
  Foreground(const Foreground&) = delete;
  Foreground& operator=(const Foreground&) = delete;

  // Waits up to ten seconds for the mount; false when the process ended.
  bool WaitMounted() {
    for (int i = 0; i < 200 && Wait(0) == kRunning; ++i) {
      if (IsMountPoint(mnt_)) return true;
      ::usleep(50000);
    }
    return false;
  }
  // The exit status once the process ends (within `seconds`), else kRunning.
  static constexpr int kRunning = -100;
  int Wait(int seconds) {
    for (int i = 0; i <= seconds * 20; ++i) {
      if (status_ != kRunning) return status_;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      if (i < seconds * 20) ::usleep(50000);
    }
    return kRunning;
  }
  pid_t Pid() const { return pid_; }

 private:
  std::string mnt_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

// ---- a CCI ------------------------------------------------------------------------------

// A CCI of image: sector k is stored when k % 3 == 0 or when LZ4 does not
// shrink it, else LZ4-compressed; `bad` sectors get a block that does not
// decode.
std::string MakeCci(std::string image, const std::set<uint64_t>& bad = {}) {
  image.resize((image.size() + kSector - 1) / kSector * kSector, '\0');
  const uint64_t sectors = image.size() / kSector;
  std::string out(32, '\0');
  std::vector<uint32_t> index;
  std::vector<char> packed(LZ4_compressBound(kSector));
  for (uint64_t k = 0; k < sectors; ++k) {
    const uint64_t pos = out.size();
    const char* src = image.data() + k * kSector;
    const int n = bad.count(k) ? 16 : LZ4_compress_default(src, packed.data(), kSector, packed.size());
    if (bad.count(k)) std::fill(packed.begin(), packed.begin() + n, '\xF0');
    if (bad.count(k) || (k % 3 != 0 && n > 0 && n + 4 < static_cast<int>(kSector))) {
      const int pad = (4 - (1 + n) % 4) % 4;
      out += static_cast<char>(pad);
      out.append(packed.data(), n);
      out.append(pad, '\0');
      index.push_back(static_cast<uint32_t>(pos >> 2) | 0x80000000u);
    } else {
      out.append(src, kSector);
      index.push_back(static_cast<uint32_t>(pos >> 2));
    }
  }
  const uint64_t indexOffset = out.size();
  index.push_back(static_cast<uint32_t>(indexOffset >> 2));
  for (uint32_t e : index) xdimg::PutU32(out, out.size(), e);
  out.replace(0, 4, "CCIM");
  xdimg::PutU32(out, 4, 32);
  xdimg::PutU32(out, 8, static_cast<uint32_t>(image.size()));
  xdimg::PutU32(out, 16, static_cast<uint32_t>(indexOffset));
  xdimg::PutU32(out, 24, kSector);
  out[28] = 1;
  out[29] = 2;
  return out;
}

// A hand-made image: the root table at sector 33, padding around entries.
// ---- reading the mount ------------------------------------------------------------------

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// pread of n bytes at off: the bytes, or "errno N".
std::string Pread(const std::string& path, uint64_t off, size_t n, bool direct) {
  const int fd = ::open(path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
  if (fd < 0) return "open errno " + std::to_string(errno);
  std::string buf(n, '\0');
  const ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
  const int err = errno;
  ::close(fd);
  if (got < 0) return "errno " + std::to_string(err);
  buf.resize(static_cast<size_t>(got));
  return buf;
}

// The names readdir gives, "." and ".." left out, in order; "errno N" last
// when it fails.
std::vector<std::string> List(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {"opendir errno " + std::to_string(errno)};
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) names.push_back("errno " + std::to_string(errno));
      break;
    }
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Runs a command on the mount under a timeout that kills it.
RunResult Timed(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "-s", "KILL", "60"});
  return RunCommand(args);
}

}  // namespace xdmounttest
