// The command-line driver: arguments, extraction root, the image, the walk
// of the root table, the closing line and the exit status.
#pragma once

#include <string>

namespace xd {

void PrintUsage();

// The extraction root for the second argument (nullptr when absent): always
// ends with '/'; absent or empty gives the current directory "./".
std::string ExtractionRoot(const char* dest);

// One whole run; returns the process's exit status.
int Run(int argc, char** argv);

}  // namespace xd
