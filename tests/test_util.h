// Small helpers shared by the tests: scratch directories, running the built
// tool, and reading back what it wrote.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace xdtest {

// A fresh directory, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = ::testing::TempDir();
    if (base.empty() || base.back() != '/') base += '/';
    std::string tmpl = base + "xdunpack-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~ScratchDir() { RemoveTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  static void RemoveTree(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(p.c_str(), 0700);
      if (DIR* d = ::opendir(p.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) RemoveTree(p + "/" + n);
      }
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;  // everything on standard output
  std::string err;  // everything on standard error
};

inline std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs argv (argv[0] a path, or a name found on PATH) in directory cwd, with
// its standard output and error kept apart.
inline RunResult RunCommand(const std::vector<std::string>& args, const std::string& cwd = ".") {
  char outName[] = "/tmp/xdtest-out-XXXXXX";
  char errName[] = "/tmp/xdtest-err-XXXXXX";
  int outFd = ::mkstemp(outName), errFd = ::mkstemp(errName);
  ::unlink(outName);
  ::unlink(errName);
  RunResult r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  r.out = ReadAll(outFd);
  r.err = ReadAll(errFd);
  ::close(outFd);
  ::close(errFd);
  return r;
}

// Runs the built program `bin` (e.g. XDPACK_BIN) with args, in directory cwd.
inline RunResult RunBinary(const std::string& bin, const std::vector<std::string>& args,
                           const std::string& cwd = ".") {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), bin);
  return RunCommand(argv, cwd);
}

#ifdef XDPACK_BIN
// Runs the built xdpack with args, in directory cwd.
inline RunResult Pack(const std::vector<std::string>& args, const std::string& cwd = ".") {
  return RunBinary(XDPACK_BIN, args, cwd);
}
#endif

// SOURCE_DATE_EPOCH for the runs made while it lives: a tree packed twice
// gives the same bytes.
struct Epoch {
  explicit Epoch(const char* value = "1000000000") { ::setenv("SOURCE_DATE_EPOCH", value, 1); }
  Epoch(const Epoch&) = delete;
  Epoch& operator=(const Epoch&) = delete;
  ~Epoch() { ::unsetenv("SOURCE_DATE_EPOCH"); }
};

// Runs the built tool with args, in directory cwd.
inline RunResult RunTool(const std::vector<std::string>& args, const std::string& cwd = ".") {
  return RunBinary(XDUNPACK_BIN, args, cwd);
}

inline bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out = ReadAll(fd);
  ::close(fd);
  return true;
}

// The lines of a tool's output, without their newlines; a last line
// without one counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

inline std::string FileContents(const std::string& path) {
  std::string s;
  EXPECT_TRUE(ReadFile(path, s)) << path;
  return s;
}

// Everything below dir: relative path -> contents for files, "<dir>" for
// directories (their paths end with '/').
inline std::map<std::string, std::string> Tree(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, std::string> t;
  DIR* d = ::opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return t;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel + n;
    struct stat st;
    ::lstat((dir + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      t[r + "/"] = "<dir>";
      auto sub = Tree(dir, r + "/");
      t.insert(sub.begin(), sub.end());
    } else {
      std::string c;
      ReadFile(dir + "/" + r, c);
      t[r] = c;
    }
  }
  return t;
}

}  // namespace xdtest
