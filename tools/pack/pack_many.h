// xdpack -t DIR SOURCE... and --in-place: many sources written as many
// images in one run, each on its own, one line for each as it ends and a
// summary at the close. With --verify an output stands only once its
// content digest matches its source's, taken as the source was read for
// the copy; with --replace the source is removed after that, never before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/xdpack.h"

namespace xd {

struct BatchOptions {
  std::string target;     // -t DIR
  bool targetGiven = false;
  bool inPlace = false;   // each output beside its source
  bool recursive = false; // -r: a directory SOURCE is searched for images
  bool force = false;     // an existing output is written over
  bool skipExisting = false;
  bool verify = false;
  bool replace = false;   // implies verify

  // True when the run is a batch: -t or --in-place given.
  bool Many() const { return targetGiven || inPlace; }
  // For a SOURCE DEST run: a batch option given without -t or --in-place.
  std::string SingleConflict() const;
};

// What is wrong with the batch options and operands, or empty.
std::string CheckBatchOptions(const BatchOptions& b, const PackSettings& o,
                              const std::vector<std::string>& sources);

// The run: returns the exit status (1 when any source failed).
int PackMany(const PackSettings& o, const BatchOptions& b, const std::vector<std::string>& sources);

// The name of a source's output without its extension: a directory's own
// name; an image's file name without its extension, and without the part
// number of a split set's part (NAME.1.EXT) when `split`.
std::string OutputStem(const std::string& path, bool dir, bool split);

}  // namespace xd
