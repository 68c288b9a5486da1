// The benchmark's workloads: a tree of generated files, written once as an
// XDVDFS image, as a tar archive of the identical tree, as the tree itself
// (what xdpack and tar -c read) and as a full-disc dump holding the image at
// the XGD1 game partition's offset, with a manifest of where each file's bytes
// lie in the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner.h"

namespace xdbench {

// All contents derive from this seed; changing it changes every workload.
constexpr uint64_t kWorkloadSeed = 0x5844554E5041434Bull;

// Where the filesystem of an XGD1 full-disc dump starts: the dump is a
// sparse file, zero (a hole) before it.
constexpr uint64_t kDumpOffset = 405798912;  // 0x18300000

struct Workload {
  std::string name;   // "game" or "small"
  double scale = 1;
  std::string dir;    // everything of this workload lives here
  std::string image, tar, manifest, stamp;
  std::string tree;   // the tree itself
  std::string dump;   // the image inside a sparse full-disc (XGD1) dump
  std::string out;    // extraction target of A, B, D, E, F and G
  std::string copy;   // target of C
  std::string packed, tarOut;    // targets of P (xdpack of the tree) and T (tar -c of it)
  std::string rewritten, dumpCopy;  // targets of R (xdpack of the dump) and K (cp of it)
  std::vector<std::string> dirs;  // relative paths, parents before children
  std::vector<FileEntry> files;   // in the order their data lies in the image
  uint64_t totalBytes = 0;        // sum of the file sizes
  uint64_t imageBytes = 0, tarBytes = 0, dumpBytes = 0;
};

bool KnownWorkload(const std::string& name);

// The directories (parents first) and files a workload holds, before they
// are laid out (offsets 0): for suites that write the same shape of tree
// with other contents.
void PlanWorkload(const std::string& name, double scale, std::vector<std::string>& dirs,
                  std::vector<FileEntry>& files);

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
