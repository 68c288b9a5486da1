// What the console's code shares on every platform: the program's name and
// the run that turns running out of memory into a message.
#include <new>
#include <stdexcept>

#include "common/console.h"

namespace xd {

std::string HostProgramName(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "xdimage";
  size_t start = args[0].size();
  while (start > 0 && !IsSep(args[0][start - 1])) --start;
  std::string name = args[0].substr(start);
#ifdef _WIN32
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
#endif
  return name;
}

int HostRun(HostRunFunction run, const std::vector<std::string>& args) {
  try {
    return run(args);
  } catch (const std::bad_alloc&) {
    HostPrintError("%s: could not allocate memory\n", HostProgramName(args).c_str());
    return 1;
  }
}

}  // namespace xd
