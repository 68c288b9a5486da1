// xdpack, the tool that writes images: its command line and its runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pack_input.h"

namespace xd {

// The banner and usage text printed when no argument is given.
void PrintPackUsage();

// One whole run, args[0] being the program's name; returns the exit status.
int PackRun(const std::vector<std::string>& args);

// What every image of a run is written with.
struct PackSettings {
  SinkOptions sink;
  bool quiet = false;
  bool keepLayout = false;
  bool noProgress = false;
  bool epochSet = false;  // SOURCE_DATE_EPOCH gives the creation time
  uint64_t fileTime = 0;  // its, or the run's start
};

// What writing one image came to.
struct PackImageResult {
  enum End { Written, NoImage, Usage } end = NoImage;
  std::string usage;  // Usage: what is wrong
  PackOutcome outcome;
  uint64_t files = 0, dirs = 0, bytes = 0;  // Written: what the image holds, its length
};

// Writes the image of `input` (a directory or an image) at imagePath with
// s's sink options, reporting what goes wrong or is left out (s.failed) on
// the way. s is fresh but for its options.
PackImageResult PackImage(PackRunState& s, const PackSettings& o, const std::string& input,
                          const std::string& imagePath);

}  // namespace xd
