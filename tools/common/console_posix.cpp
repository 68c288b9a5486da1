// The console and the process on POSIX.
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace xd {

namespace {
bool consoleReady = false;
bool outIsTerminal = false;
bool errIsTerminal = false;
size_t statusShown = 0;  // characters of the status line on the terminal now
char consoleBuffer[1 << 16];

void ReadyConsole() {
  if (consoleReady) return;
  // Lines stay in walk order either way. Sent to a file or a pipe, a large
  // buffer saves a write per line on trees of thousands of small files
  // (exit() flushes it); a person watching a terminal sees each line as it
  // happens.
  outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  errIsTerminal = ::isatty(STDERR_FILENO) == 1;
  if (!outIsTerminal) std::setvbuf(stdout, consoleBuffer, _IOFBF, sizeof consoleBuffer);
  consoleReady = true;
}

void EraseStatus() {
  if (statusShown == 0) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  statusShown = 0;
}
}  // namespace

void HostPrint(const char* format, ...) {
  ReadyConsole();
  // A line on the terminal that shows the status line goes above it: the
  // status line is erased, and the next HostStatus draws it again below.
  if (statusShown != 0 && outIsTerminal) EraseStatus();
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void HostFlushConsole() { std::fflush(stdout); }

void HostPrintError(const char* format, ...) {
  ReadyConsole();
  EraseStatus();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

bool HostErrorIsTerminal() {
  ReadyConsole();
  return errIsTerminal;
}

void HostStatus(const std::string& line) {
  ReadyConsole();
  if (line.empty()) {
    EraseStatus();
    return;
  }
  if (outIsTerminal) std::fflush(stdout);
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  statusShown = line.size();
}

double HostNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

std::string programName = "xdimage";

}  // namespace

void HostExit(int status) {
  // Output that could not be written (a full disk, a closed or broken pipe)
  // fails the run: a script would otherwise take what it got for the whole.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed || std::ferror(stdout)) {
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot write the output: %s\n", programName.c_str(), std::strerror(err));
    if (status == 0) status = 1;
  }
  std::exit(status);
}

void HostMain(int argc, char** argv, HostRunFunction run) {
  const std::vector<std::string> args(argv, argv + argc);
  programName = HostProgramName(args);
  HostExit(HostRun(run, args));
}

}  // namespace xd
