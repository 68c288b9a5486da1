// xdbench's second suite (--suite formats): containers, hashes and the mount,
// on the game workload with a warm page cache.
#pragma once

#include <string>

#include "workload.h"

namespace xdbench {

struct FormatsConfig {
  std::string launcher, xdunpack, xdpack, xdmount;
  int rounds = 3;
  double settle = 30;  // longest wait for the disk to settle before a run, in seconds
};

// Runs the suite on the game workload and returns its section of the
// report (markdown, headed "## Containers, hashes, mount"). Contenders whose
// tool, option or input is missing are left out with a note; so is one that
// fails or whose output is wrong.
std::string RunFormatsSuite(const FormatsConfig& cfg, const Workload& game);

}  // namespace xdbench
