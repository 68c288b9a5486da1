// xdpack, the tool that writes images: its command line and its runs.
#pragma once

#include <string>
#include <vector>

namespace xd {

// The banner and usage text printed when no argument is given.
void PrintPackUsage();

// One whole run, args[0] being the program's name; returns the exit status.
int PackRun(const std::vector<std::string>& args);

}  // namespace xd
