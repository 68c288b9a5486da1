// Fuzz target: one whole run of the tool, as the command line does it.
//
// The input is the image from sector 32 (the volume descriptor) on; the 32
// sectors before it are zero. The image lives in a memfd and is extracted
// below a scratch directory in /dev/shm, which is emptied after each input.
// After each run the target checks that nothing was written outside the
// extraction root and that the run made nothing but files and directories.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unpack/xdunpack.h"
#include "reader.h"
#include "unpack/output.h"

namespace {

int imageFd = -1;
std::string imagePath;   // /proc/self/fd/N of the memfd
std::string scratch;     // <base>/xdunpack-fuzz-XXXXXX
std::string middle;      // <scratch>/a
std::string outRoot;     // <scratch>/a/out, the extraction root

[[noreturn]] void Die(const char* what, const std::string& detail) {
  const int err = errno;
  std::fprintf(stderr, "fuzz_walk: %s: %s%s%s\n", what, detail.c_str(), err ? ": " : "",
               err ? std::strerror(err) : "");
  std::abort();
}

// Aborts unless dir holds nothing, or only `allowed` (which must be a directory).
void ExpectOnly(const std::string& dir, const char* allowed) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Die("cannot list", dir);
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (std::strcmp(n, allowed) == 0 && e->d_type == DT_DIR) continue;
    errno = 0;
    Die("written outside the extraction root", dir + "/" + n);
  }
  ::closedir(d);
}

int RemoveOne(const char* path, const struct stat* st, int type, struct FTW*) {
  // The tool writes regular files and directories only.
  if (!(type == FTW_F && S_ISREG(st->st_mode)) && type != FTW_DP) {
    errno = 0;
    Die("unexpected kind of file in the output", path);
  }
  if (::remove(path) != 0) Die("cannot remove", path);
  return 0;
}

// Removes the output tree without following symbolic links.
void RemoveOutput() {
  struct stat st;
  if (::lstat(outRoot.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Die("cannot stat", outRoot);
  }
  if (::nftw(outRoot.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    Die("cannot walk", outRoot);
}

void RemoveScratch() {
  RemoveOutput();
  ::rmdir(middle.c_str());
  ::rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tool's progress lines are of no interest here.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) Die("cannot open", "/dev/null");
  ::close(devNull);

  const char* base = std::getenv("XD_FUZZ_SCRATCH");
  std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/xdunpack-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("cannot create a scratch directory from", tmpl);
  scratch = tmpl;
  middle = scratch + "/a";
  outRoot = middle + "/out";
  if (::mkdir(middle.c_str(), 0700) != 0) Die("cannot create", middle);
  std::atexit(RemoveScratch);

  imageFd = ::memfd_create("xdunpack-fuzz-image", 0);
  if (imageFd < 0) Die("cannot create", "memfd");
  imagePath = "/proc/self/fd/" + std::to_string(imageFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(imageFd, 0) != 0 ||
      ::ftruncate(imageFd, static_cast<off_t>(xd::kVolumeDescriptorOffset + size)) != 0)
    Die("cannot size", imagePath);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(imageFd, data + done, size - done,
                               static_cast<off_t>(xd::kVolumeDescriptorOffset + done));
    if (w <= 0) Die("cannot write", imagePath);
    done += static_cast<size_t>(w);
  }

  xd::Run({"xdunpack", imagePath, outRoot});

  ExpectOnly(scratch, "a");
  ExpectOnly(middle, "out");
  RemoveOutput();
  return 0;
}
