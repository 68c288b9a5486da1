// xdmemimages DIR: writes the two images on which the tool's peak memory is
// measured (bench/memory.sh):
//   DIR/sparse-4g.xiso  one file of 4 GiB - 1 bytes, its data a hole, so the
//                       image is 4 GiB long but takes almost no disk;
//   DIR/wide-60000.xiso one root table of 60,000 empty files (about 1 MiB of
//                       table, far past what 16-bit tree links can reach;
//                       links are left at 0, as for a table read only in order).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "image_writer.h"

namespace {

constexpr uint32_t kRoot = 33;

bool Write(const std::string& path, const std::string& bytes, uint64_t length) {
  if (!xdimg::WriteFile(path, bytes) || ::truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

bool SparseImage(const std::string& path) {
  std::string img;
  xdimg::PutVolumeDescriptor(img, kRoot, 2048);
  xdimg::Fill(img, kRoot * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, kRoot * 2048, 0, 0, kRoot + 1, 0xFFFFFFFFu, xdimg::kAttrFile, "huge.bin");
  return Write(path, img, uint64_t{kRoot + 1} * 2048 + 0xFFFFFFFFull);
}

bool WideImage(const std::string& path) {
  constexpr int kEntries = 60000;
  constexpr uint64_t kEntryBytes = 14 + 6;  // 4-byte aligned already
  constexpr uint64_t kPerSector = 2048 / kEntryBytes;
  constexpr uint64_t kSectors = (kEntries + kPerSector - 1) / kPerSector;
  std::string img;
  xdimg::Fill(img, uint64_t{kRoot} * 2048, kSectors * 2048, 0xFF);
  for (uint64_t i = 0; i < kEntries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05u", static_cast<unsigned>(i));
    const uint64_t off = (kRoot + i / kPerSector) * 2048 + i % kPerSector * kEntryBytes;
    xdimg::PutDirEnt(img, off, 0, 0, 0, 0, xdimg::kAttrFile, name);
  }
  const uint64_t end = (kRoot + kSectors) * 2048;
  xdimg::PutVolumeDescriptor(img, kRoot, static_cast<uint32_t>(end - uint64_t{kRoot} * 2048));
  return Write(path, img, end);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  return SparseImage(dir + "/sparse-4g.xiso") && WideImage(dir + "/wide-60000.xiso") ? 0 : 1;
}
