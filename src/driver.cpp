/*
 * Runs one extraction from the command line, with the open image and the failure flag shared
 * through a single RunState. Failures before the walk return 1 at once, while those the walk can
 * pass over only set run.failed.
 */
#include "driver.h"

#include <cstdint>

#include "host.h"
#include "image.h"

namespace xd {

void PrintUsage() {
  HostPrint("\nxdunpack - unpacks Xbox DVD filesystem (XDVDFS) images\n");
  HostPrint("Usage:\n");
  HostPrint("  xdunpack IMAGE [DEST]\n");
}

std::string ExtractionRoot(const char* dest) {
  std::string root = dest != nullptr ? dest : "";
  if (root.empty()) return "./";
  // The walk appends names directly, so "out" must become "out/".
  if (root.back() != '/') root += '/';
  return root;
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    return 0;
  }
  const char* imagePath = argv[1];
  const std::string root = ExtractionRoot(argc >= 3 ? argv[2] : nullptr);

  RunState run;
  if (OpenImage(imagePath, run.image) != 0) {
    HostPrint("Error opening %s\n", imagePath);
    return 1;
  }
  const uint8_t* vdBytes = ImageBytes(run.image, kVolumeDescriptorOffset, kVolumeDescriptorSize);
  if (vdBytes == nullptr) {
    // ImageBytes clears readError first, so zero here means the image ends before byte 67,584
    // (65,536 + 2,048).
    if (run.image.readError != 0)
      HostPrint("Error opening %s\n", imagePath);
    else
      HostPrint("%s is too short to be an XDVDFS image: it ends before its volume descriptor\n",
                imagePath);
    return 1;
  }
  // Copies the fields out of the image's window, which the walk's reads overwrite.
  const VolumeDescriptor vd = ParseVolumeDescriptor(vdBytes);
  // If either field is zero the walk is skipped, and the run still returns 0.
  if (vd.rootSector != 0 && vd.rootSize != 0)
    ExtDirTable(run, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, root);

  HostPrint("\nExtraction complete.\n");
  run.image.fd.Reset();
  return run.failed ? 1 : 0;
}

}  // namespace xd
