// Fuzz target: a set of parts, NAME.1.EXT, NAME.2.EXT, ... read as one image.
//
// The input's first byte says what the set is:
//   bits 0-1  the kind: 0 and 3 plain parts, 1 CCI (part 1 starts "CCIM"),
//             2 CSO (part 1 starts "CISO")
//   bits 2-4  the number of parts less one (1 to 8 parts)
//   bit 5     one part is left out (a gap in the set): the next byte says which
// then, for each part but the last, a u16 (little-endian) giving its length;
// the rest is the parts' bytes one after the other, the last taking what is
// left. The parts are written to a scratch directory of this process (in
// /dev/shm, or $XD_FUZZ_SCRATCH); source_fuzz.h says what is done with them.
// A plain set's bytes are known: they must read back as they are. Then the
// reader runs above the source: the filesystem is looked for and checked.
#include <sys/stat.h>

#include "examine.h"
#include "open.h"
#include "reader.h"
#include "source_fuzz.h"

namespace {

constexpr int kMaxParts = 8;
std::string scratch;  // <base>/xdunpack-fuzz-parts-XXXXXX

std::string PartName(int k, const char* ext) {
  return scratch + "/image." + std::to_string(k) + ext;
}

void RemoveParts() {
  for (const char* ext : {".iso", ".cci", ".cso"})
    for (int k = 1; k <= kMaxParts + 1; ++k) ::unlink(PartName(k, ext).c_str());
}

void RemoveScratch() {
  RemoveParts();
  ::rmdir(scratch.c_str());
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) xdfuzz::Die("cannot create", path);
  xdfuzz::WriteAll(fd, data, size, path);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) xdfuzz::Die("cannot open", "/dev/null");
  ::close(devNull);
  const char* base = std::getenv("XD_FUZZ_SCRATCH");
  std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/xdunpack-fuzz-parts-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) xdfuzz::Die("cannot create a scratch directory from", tmpl);
  scratch = tmpl;
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] & 3;
  const int parts = 1 + ((data[0] >> 2) & 7);
  const bool gap = (data[0] & 0x20) != 0;
  size_t at = 1;
  int left = 0;  // the part left out, or 0
  if (gap) {
    if (at >= size) return 0;
    left = parts > 1 ? 2 + data[at] % (parts - 1) : 0;
    ++at;
  }
  std::vector<std::pair<size_t, size_t>> spans;  // offset, length in data
  for (int k = 1; k < parts; ++k) {
    if (size - at < 2) return 0;
    const size_t want = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    spans.push_back({0, want});
  }
  for (auto& s : spans) {
    s.first = at;
    s.second = std::min(s.second, size - at);
    at += s.second;
  }
  spans.push_back({at, size - at});

  const char* ext = kind == 1 ? ".cci" : kind == 2 ? ".cso" : ".iso";
  RemoveParts();
  std::string truth;  // the bytes of a plain set: the parts up to the first one left out
  for (int k = 1; k <= parts; ++k) {
    const auto [offset, length] = spans[static_cast<size_t>(k - 1)];
    if (k == left) continue;
    std::string bytes(reinterpret_cast<const char*>(data) + offset, length);
    if (k == 1 && kind != 0 && kind != 3) {
      const std::string magic = kind == 1 ? "CCIM" : "CISO";
      bytes.replace(0, std::min<size_t>(4, bytes.size()), magic.substr(0, std::min<size_t>(4, bytes.size())));
    }
    WriteFile(PartName(k, ext), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (left == 0 || k < left) truth += bytes;
  }
  const std::string first = PartName(1, ext);
  xdfuzz::Exercise(first, &truth);

  // The reader above the source, as --check runs it.
  xd::Image image;
  xd::VolumeDescriptor vd;
  if (xd::OpenAndJudge(first, xd::Acceptance::Examined, image, vd).taken) {
    const int status = xd::CheckImage(image, vd, first);
    if (status != 0 && status != 1) xdfuzz::Die("unexpected status", std::to_string(status));
  }
  return 0;
}
