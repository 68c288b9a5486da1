// The installed tool: `cmake --install` (what `make install PREFIX=P` runs)
// into a scratch prefix, then the binary and the manual page that landed
// there are used as a person would use them.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using xdtest::ScratchDir;

using xdtest::RunCommand;

bool OnPath(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v " + tool + " >/dev/null"}).status == 0;
}

// One installation shared by the tests of this file.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new ScratchDir();
    install_ = new xdtest::RunResult(
        RunCommand({XD_CMAKE_COMMAND, "--install", XD_BINARY_DIR, "--prefix", prefix_->path()}));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  void SetUp() override {
    ASSERT_EQ(install_->status, 0) << install_->out << install_->err;
  }

  static std::string Bin() { return *prefix_ / (std::string(XD_BINDIR) + "/xdunpack"); }
  static std::string Page() { return *prefix_ / (std::string(XD_MANDIR) + "/man1/xdunpack.1"); }

  static ScratchDir* prefix_;
  static xdtest::RunResult* install_;
};

ScratchDir* Installed::prefix_ = nullptr;
xdtest::RunResult* Installed::install_ = nullptr;

TEST_F(Installed, PlacesTheToolAndThePage) {
  EXPECT_EQ(::access(Bin().c_str(), X_OK), 0) << Bin();
  std::string page;
  ASSERT_TRUE(xdtest::ReadFile(Page(), page)) << Page();
  EXPECT_EQ(page, xdtest::FileContents(std::string(XD_SOURCE_DIR) + "/man/xdunpack.1"));
}

TEST_F(Installed, ToolRunsFromThePrefix) {
  const xdtest::RunResult version = RunCommand({Bin(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.rfind("xdunpack ", 0) == 0) << version.out;

  // The bundled sample, extracted by the installed copy, is the tree it was made from.
  ScratchDir work;
  const xdtest::RunResult run = RunCommand({Bin(), std::string(XD_BINARY_DIR) + "/sample.xiso", "out"}, work.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Extracting out/default.xbe\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.size() >= 22 && run.out.compare(run.out.size() - 22, 22, "\nExtraction complete.\n") == 0)
      << run.out;
  EXPECT_EQ(xdtest::Tree(work / "out"), xdtest::Tree(std::string(XD_SOURCE_DIR) + "/examples/sample"));
}

// The page names the version the tool reports, and every long option its
// help text offers.
TEST_F(Installed, PageMatchesTheTool) {
  const std::string page = xdtest::FileContents(Page());
  const std::string version = RunCommand({Bin(), "--version"}).out;  // "xdunpack X.Y.Z\n"
  ASSERT_GT(version.size(), 10u);
  const std::string number = version.substr(9, version.find('\n') - 9);
  EXPECT_NE(page.find("\"xdunpack " + number + "\""), std::string::npos) << "the .TH line lacks " << number;

  const std::string help = RunCommand({Bin(), "--help"}).out;
  std::set<std::string> options;
  const std::regex longOption("--([a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), longOption), end; it != end; ++it)
    options.insert((*it)[1]);
  EXPECT_GE(options.size(), 10u) << help;
  for (const std::string& name : options) {
    std::string escaped;  // as man(7) source writes it: every '-' as "\-"
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\-\\-" + escaped), std::string::npos) << "--" << name << " is not in the page";
  }
}

// Rendered with every warning on, the page draws none.
TEST_F(Installed, PageRendersWithoutWarnings) {
  xdtest::RunResult r;
  if (OnPath("groff")) {
    r = RunCommand({"groff", "-man", "-Tutf8", "-ww", "-z", Page()});
  } else if (OnPath("man")) {
    r = RunCommand({"man", "--warnings=w", "-l", Page()});
  } else {
    GTEST_SKIP() << "neither groff nor man is installed";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
