// The library leaves its caller's process as it found it: a program's own
// signal handlers and umask stay in place across a write, nothing is
// printed, and the new image takes the permissions the umask leaves.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "xdimage/xdimage.h"

namespace {

using xdtest::ScratchDir;
using xdtest::Tree;

void CallersHandler(int) {}

struct Handlers {
  std::vector<void (*)(int)> seen;
  explicit Handlers(const std::vector<int>& sigs) {
    for (int sig : sigs) {
      struct sigaction sa = {};
      ::sigaction(sig, nullptr, &sa);
      seen.push_back(sa.sa_handler);
    }
  }
  bool operator==(const Handlers& o) const { return seen == o.seen; }
};

TEST(LibraryProcess, WritingLeavesTheCallersHandlersUmaskAndConsoleAlone) {
  ScratchDir dir;
  const std::vector<int> sigs = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
  struct sigaction own = {};
  own.sa_handler = CallersHandler;
  ::sigaction(SIGINT, &own, nullptr);
  const mode_t oldMask = ::umask(027);
  const Handlers before(sigs);

  xdimage::NewEntry file;
  file.path = "a/b.bin";
  file.size = 5000;
  file.read = [](uint64_t, void* buf, size_t n) {
    std::fill_n(static_cast<char*>(buf), n, 'x');
    return xdimage::Status();
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string plain = dir.path() + "/plain.iso", cci = dir.path() + "/small.cci";
  xdimage::WriteOptions cciOptions;
  cciOptions.cci = true;
  const xdimage::Status a = xdimage::WriteImage({file}, plain, {});
  const xdimage::Status b = xdimage::WriteImage({file}, cci, cciOptions);
  // A failed write (a folder where the image should go) cleans up after itself.
  const xdimage::Status c = xdimage::WriteImage({file}, dir.path(), {});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(a.ok()) << a.message;
  EXPECT_TRUE(b.ok()) << b.message;
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(Handlers(sigs) == before) << "a handler was replaced";
  EXPECT_EQ(::umask(oldMask), 027);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  struct stat st = {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Tree(dir.path()).size(), 2u) << "a temporary file was left behind";
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
