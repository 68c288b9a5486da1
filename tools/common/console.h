// The command line's console and process: text on standard output and
// error, the one status line, the clock, and the process's entry and exit.
// The tools' own: the library never prints or ends the process.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace xd {

// mingw-w64's libstdc++ formats with mingw's own C99 printf (%zu, %lld), not
// msvcrt's, whose checks GCC applies to `printf` there.
#ifdef __MINGW32__
#define XD_PRINTF gnu_printf
#else
#define XD_PRINTF printf
#endif

// Formatted text on standard output, fully buffered off a terminal; every way
// out of the process flushes it. A status line drawn with HostStatus is
// erased first when both share a terminal.
void HostPrint(const char* format, ...) __attribute__((format(XD_PRINTF, 1, 2)));
void HostFlushConsole();

// Formatted text on standard error (usage errors).
void HostPrintError(const char* format, ...) __attribute__((format(XD_PRINTF, 1, 2)));

// True when standard error is a terminal.
bool HostErrorIsTerminal();

// Draws `line` as the one status line on standard error, replacing the one
// before; an empty line erases it.
void HostStatus(const std::string& line);

// A monotonic clock, in seconds.
double HostNow();

[[noreturn]] void HostExit(int status);

// The process's entry: hands `run` the arguments, the program's name first,
// as UTF-8 on Windows (where they arrive as UTF-16) and as they are on POSIX,
// and ends the process with the status it returns.
using HostRunFunction = int (*)(const std::vector<std::string>& args);
[[noreturn]] void HostMain(int argc, char** argv, HostRunFunction run);

// The program's name in its own messages: the last name of args[0], without
// ".exe" on Windows; "xdimage" when there is none.
std::string HostProgramName(const std::vector<std::string>& args);

// What HostMain does with `run` on every host: its status, or 1 when memory
// runs out where no numbered message says which allocation it was, said as
// "PROGRAM: could not allocate memory".
int HostRun(HostRunFunction run, const std::vector<std::string>& args);

}  // namespace xd
