// xdbench's third suite (--suite compressed): extraction of a plain image, a
// CCI and a CSO of a game-like tree whose contents compress as game data
// does, side by side; and cp -r out of a mount of the plain image.
#pragma once

#include <string>

namespace xdbench {

struct CompressedConfig {
  std::string launcher, xdunpack, xdpack, xdmount, workdir;
  double scale = 1;
  int rounds = 3;
  double settle = 30;
};

// Makes the inputs below workdir (or reuses them), runs the rounds and
// returns the report's section (markdown, headed "## Compressed game data").
std::string RunCompressedSuite(const CompressedConfig& cfg);

}  // namespace xdbench
