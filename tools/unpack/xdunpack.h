// xdunpack, the tool that reads images: its command line and its runs.
#pragma once

#include <string>
#include <vector>

namespace xd {

// The banner and usage text printed when no argument is given.
void PrintUsage();

// The extraction root for the second argument (nullptr when absent): always
// ends with the separator; absent or empty gives the current directory.
std::string ExtractionRoot(const char* dest);

// One whole run, args[0] being the program's name; returns the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace xd
