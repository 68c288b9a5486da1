// What xdpack packs: the tree of a directory on disk, the tree of an image
// (IMAGE_IN), or an image's own sectors where they lie (--keep-layout).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "common/progress.h"
#include "reader.h"
#include "sink.h"
#include "writer.h"

namespace xd {

class DataTap;

// What one run carries along.
struct PackRunState {
  PackTree tree;
  bool quiet = false;
  bool failed = false;  // something was left out
  bool nameRefused = false;  // a name the image cannot hold: no image is written
  Progress progress;
  // SRC_DIR as typed, ending with the separator; empty for a rewrite.
  std::string srcRoot;
  // A rewrite's input.
  bool rewrite = false;
  Image image;
  VolumeDescriptor vd;  // the rewrite's input's
  std::unique_ptr<Source> source;  // the file being copied from, for a directory's pack
  // The files an earlier run left where this one writes (IMAGE, and the
  // parts of a split IMAGE), so that a directory scan leaves them out.
  std::vector<HostFileId> outputIds;
  SinkOptions sink;
  bool keepLayout = false;
  // When set, every file's data is read through it (see batch/data_tap.h).
  DataTap* tap = nullptr;
  // When set, told of every stretch of data copied besides the progress line.
  CopyTick outerTick = nullptr;
  void* outerContext = nullptr;
};


// Where an entry comes from, for a person: its path below SRC_DIR as the host
// joins it, or its path in IMAGE_IN with '/' between names. Directories end
// with the separator.
std::string SourcePath(const PackRunState& s, uint32_t i);

bool SameFile(const HostFileId& a, const HostFileId& b);

// True when id names one of the files this run replaces.
bool IsOutput(const PackRunState& s, const HostFileId& id);

// Fills s.tree from the directory s.srcRoot, reporting what is left out.
void ScanDirectory(PackRunState& s);

// Fills s.tree from the walk of s.image, reporting what is left out.
void WalkInput(PackRunState& s, const VolumeDescriptor& vd);

// The sectors s.image's filesystem uses (the descriptor, every table and
// every file's data), found by the walk, and the entries it holds.
struct KeptLayout {
  std::vector<SectorRun> used;
  uint64_t bytes = 0;    // bytes of what is kept
  uint64_t sectors = 0;  // the image's length: the end of the last used sector
  uint64_t files = 0, dirs = 0;
};
KeptLayout GatherKeptLayout(PackRunState& s, const VolumeDescriptor& vd);

}  // namespace xd
