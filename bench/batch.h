// xdbench's third suite (--suite batch): xdpack -t over many images against
// single runs, the cost of --verify and --replace, and the memory of a run
// over many images.
#pragma once

#include <string>

namespace xdbench {

struct BatchConfig {
  std::string launcher, xdpack, workdir;
  int rounds = 3;
  double scale = 1;  // each image's data: 24 MiB at scale 1
};

// Runs the suite and returns its section of the report (markdown, headed
// "## Many images in one run").
std::string RunBatchSuite(const BatchConfig& cfg);

}  // namespace xdbench
