// xdspawn: the benchmark's launcher. It runs one or more commands one after
// the other, stopping at the first that fails, and reports on a file
// descriptor how long they took together and what they used.
//
//   xdspawn RESULT_FD NULL_STDOUT :: CMD [ARG...] [:: CMD [ARG...]]...
//
// RESULT_FD receives one line:
//   status=S failed=I seconds=T maxrss_kib=K user=U sys=Y
// S is the raw wait status of the last command run, I the index of the
// command that failed (-1 when all succeeded), K the largest ru_maxrss among
// the commands, U and Y their summed CPU times in seconds. NULL_STDOUT "1"
// sends the commands' standard output to /dev/null.
//
// Why a separate, statically linked program: on Linux a child's ru_maxrss
// includes the resident size of the process it was forked from (the memory
// map it replaced on exec). Forked from the benchmark, which holds a file
// list, the tool would be charged for the benchmark's memory; forked from
// this small static launcher, it is charged for well under 1 MiB at most.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxCommands = 32;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

int Usage() {
  std::fprintf(stderr, "usage: xdspawn RESULT_FD NULL_STDOUT :: CMD [ARG...] [:: CMD [ARG...]]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "::") != 0) return Usage();
  const int resultFd = std::atoi(argv[1]);
  const bool nullStdout = std::strcmp(argv[2], "1") == 0;
  if (resultFd < 3) return Usage();
  ::fcntl(resultFd, F_SETFD, FD_CLOEXEC);

  // Split argv[4..] at "::" in place: each separator becomes the NULL that
  // ends the command before it.
  char** commands[kMaxCommands];
  int count = 0;
  commands[count++] = &argv[4];
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "::") != 0) continue;
    argv[i] = nullptr;
    if (i + 1 >= argc || count == kMaxCommands) return Usage();
    commands[count++] = &argv[i + 1];
  }
  for (int c = 0; c < count; ++c)
    if (commands[c][0] == nullptr) return Usage();

  int devNull = -1;
  if (nullStdout) {
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
      std::perror("xdspawn: /dev/null");
      return 2;
    }
  }

  int status = 0;
  int failed = -1;
  long maxRss = 0;
  double user = 0, sys = 0;
  timespec t0, t1;
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int c = 0; c < count; ++c) {
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("xdspawn: fork");
      return 2;
    }
    if (pid == 0) {
      if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
      ::execvp(commands[c][0], commands[c]);
      std::fprintf(stderr, "xdspawn: cannot run %s: %s\n", commands[c][0], std::strerror(errno));
      ::_exit(127);
    }
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0) {
      if (errno != EINTR) {
        std::perror("xdspawn: wait4");
        return 2;
      }
    }
    if (ru.ru_maxrss > maxRss) maxRss = ru.ru_maxrss;
    user += Seconds(ru.ru_utime);
    sys += Seconds(ru.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed = c;
      break;
    }
  }
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  const double elapsed =
      static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;

  char line[256];
  int n = std::snprintf(line, sizeof line, "status=%d failed=%d seconds=%.9f maxrss_kib=%ld user=%.6f sys=%.6f\n",
                        status, failed, elapsed, maxRss, user, sys);
  if (n <= 0 || ::write(resultFd, line, static_cast<size_t>(n)) != n) return 2;
  return 0;
}
