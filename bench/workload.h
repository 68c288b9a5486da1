// The benchmark's workloads: a tree of generated files, written once as an
// XDVDFS image and as a tar archive of the identical tree, with a manifest
// of where each file's bytes lie in the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner.h"

namespace xdbench {

// All contents derive from this seed; changing it changes every workload.
constexpr uint64_t kWorkloadSeed = 0x5844554E5041434Bull;

struct Workload {
  std::string name;   // "game" or "small"
  double scale = 1;
  std::string dir;    // everything of this workload lives here
  std::string image, tar, manifest, stamp;
  std::string out;    // extraction target of A, B and D
  std::string copy;   // target of C
  std::vector<std::string> dirs;  // relative paths, parents before children
  std::vector<FileEntry> files;   // in the order their data lies in the image
  uint64_t totalBytes = 0;        // sum of the file sizes
  uint64_t imageBytes = 0, tarBytes = 0;
};

bool KnownWorkload(const std::string& name);

// One line describing what the workload holds at scale 1.
std::string WorkloadShape(const std::string& name);

// Makes the workload below workdir, or reuses it when a complete one made
// with the same parameters is there. `launcher` runs tar.
bool PrepareWorkload(const std::string& name, double scale, const std::string& workdir,
                     const std::string& launcher, Workload& w, std::string* err);

// Checks that outDir holds exactly the workload's files, each of the right
// size and with the right bytes at its start and end.
bool VerifyTree(const Workload& w, const std::string& outDir, std::string* err);

}  // namespace xdbench
