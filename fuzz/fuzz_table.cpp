// Fuzz target: reading one directory table entry by entry.
//
// The input is a table at offset 0 of an image that ends where the table
// does. Each step is checked against the bytes themselves: only padding is
// passed over, entries start inside the table, the position only moves
// forward, and the header and name read are the ones that lie there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reader.h"
#include "unpack/output.h"

namespace {

int imageFd = -1;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "fuzz_table: check failed at line %d: %s\n", __LINE__, \
                   #cond);                                                       \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imageFd = ::memfd_create("xdunpack-fuzz-table", 0);
  if (imageFd < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  if (::ftruncate(imageFd, 0) != 0 || ::ftruncate(imageFd, static_cast<off_t>(size)) != 0)
    std::abort();
  if (size > 0 && ::pwrite(imageFd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  xd::Image image;
  CHECK(xd::OpenPlainFile("/proc/self/fd/" + std::to_string(imageFd), image.source) == 0);
  image.size = size;

  xd::TableScan scan = xd::StartTable(0, static_cast<uint32_t>(size));
  xd::DirEnt ent;
  uint64_t pos = 0;  // where the previous step left off
  for (size_t steps = 0;; ++steps) {
    CHECK(steps <= size);
    const xd::ScanStep step = xd::NextDirEnt(image, scan, ent);
    CHECK(step != xd::ScanStep::ReadError);
    if (step == xd::ScanStep::End) {
      CHECK(scan.pos >= size);
      for (uint64_t i = pos; i < size; ++i) CHECK(data[i] == xd::kPadByte);
      break;
    }
    if (step == xd::ScanStep::Cut) {
      // Only an entry that runs past the end of the image is cut.
      CHECK(scan.pos >= pos && scan.pos < size);
      for (uint64_t i = pos; i < scan.pos; ++i) CHECK(data[i] == xd::kPadByte);
      const uint64_t left = size - scan.pos;
      CHECK(left < xd::kDirEntHeaderSize || left < xd::kDirEntHeaderSize + data[scan.pos + 13]);
      break;
    }

    CHECK(scan.pos > pos);
    CHECK(ent.nameLength <= 255);
    CHECK(ent.name.size() <= ent.nameLength);
    const uint64_t length = xd::kDirEntHeaderSize + ent.nameLength;
    CHECK(scan.pos >= length);
    const uint64_t start = scan.pos - length;
    CHECK(start >= pos && start < size);
    CHECK(scan.pos <= size);
    // Only padding was passed over, and an entry that starts like padding
    // does not start with two bytes of it.
    for (uint64_t i = pos; i < start; ++i) CHECK(data[i] == xd::kPadByte);
    if (data[start] == xd::kPadByte) CHECK(start % xd::kTreeUnit == 0 && data[start + 1] != xd::kPadByte);
    // The entry read is the one that lies there.
    const uint8_t* p = data + start;
    CHECK(ent.left == (p[0] | p[1] << 8));
    CHECK(ent.right == (p[2] | p[3] << 8));
    CHECK(ent.sector == U32(p + 4));
    CHECK(ent.size == U32(p + 8));
    CHECK(ent.attributes == p[12]);
    CHECK(ent.nameLength == p[13]);
    CHECK(std::memcmp(ent.name.data(), p + 14, ent.name.size()) == 0);
    CHECK(ent.name.size() == ent.nameLength || p[14 + ent.name.size()] == 0);
    CHECK(std::memchr(ent.name.data(), 0, ent.name.size()) == nullptr);
    pos = scan.pos;
  }
  return 0;
}
