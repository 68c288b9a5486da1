// Fuzz target: --info and --check on one image, as the command line runs
// them after finding the filesystem.
//
// The input's first byte says where the filesystem lies (its low two bits:
// a bare image, or a full-disc dump of XGD1, XGD2 or XGD3, the bytes before
// the start left as a hole); the rest is the filesystem from sector 32 (the
// volume descriptor) on, its 32 sectors before that zero. The image lives in
// a memfd; what the two print goes to /dev/null.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"
#include "format.h"
#include "examine.h"
#include "open.h"
#include "reader.h"

namespace {

int imageFd = -1;
std::string imagePath;  // /proc/self/fd/N of the memfd

[[noreturn]] void Die(const char* what, const std::string& detail) {
  const int err = errno;
  std::fprintf(stderr, "fuzz_check: %s: %s%s%s\n", what, detail.c_str(), err ? ": " : "",
               err ? std::strerror(err) : "");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) Die("cannot open", "/dev/null");
  ::close(devNull);
  imageFd = ::memfd_create("xdunpack-fuzz-check", 0);
  if (imageFd < 0) Die("cannot create", "memfd");
  imagePath = "/proc/self/fd/" + std::to_string(imageFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t base = xd::kFilesystemStarts[data[0] & 3].offset;
  ++data;
  --size;
  // The file is a hole up to the descriptor; a hole reads as zeros and takes
  // no memory, however far in a dump's filesystem starts.
  const uint64_t at = base + xd::kVolumeDescriptorOffset;
  if (::ftruncate(imageFd, 0) != 0 || ::ftruncate(imageFd, static_cast<off_t>(at + size)) != 0)
    Die("cannot size", imagePath);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(imageFd, data + done, size - done, static_cast<off_t>(at + done));
    if (w <= 0) Die("cannot write", imagePath);
    done += static_cast<size_t>(w);
  }

  // Opened and judged as --check does.
  xd::Image image;
  xd::VolumeDescriptor vd;
  const xd::Verdict v = xd::OpenAndJudge(imagePath, xd::Acceptance::Examined, image, vd);
  if (v.found == xd::FindResult::ReadError) Die("cannot read", imagePath);
  if (!v.taken) return 0;
  // Both as the command line runs them, one after the other on one image.
  const int info = xd::PrintInfo(image, vd, imagePath);
  const int check = xd::CheckImage(image, vd, imagePath, xd::PrintCheckLineText);
  if ((info != 0 && info != 1) || (check != 0 && check != 1))
    Die("unexpected status", std::to_string(info) + " " + std::to_string(check));

  // --only's lookups through the search trees (and the tables read through
  // where a tree fails): the paths of the first entries the walk meets, and
  // a few that may not be there.
  std::vector<std::vector<std::string>> paths = {{"a"}, {"A", "b"}, {"default.xbe"}};
  xd::Walker w;
  w.image = &image;
  if (vd.rootSector != 0 && vd.rootSize != 0)
    xd::WalkTable(w, image, uint64_t{vd.rootSector} * xd::kSectorSize, vd.rootSize, "");
  xd::WalkItem item;
  for (int n = 0; n < 8 && xd::NextItem(w, item); ++n) {
    std::vector<std::string> parts(1);
    for (char c : item.path) {
      if (c == '/') parts.emplace_back();
      else parts.back() += c;
    }
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (!parts.empty()) paths.push_back(parts);
  }
  for (const auto& parts : paths) {
    xd::DirEnt ent;
    uint64_t offset = 0;
    std::string parent;
    size_t failedAt = 0;
    std::vector<uint64_t> chain;
    xd::LookUpPath(image, vd, parts, ent, offset, parent, failedAt, &chain);
  }
  return 0;
}
