// The bundled sample's default.xbe: the file in the tree is the one
// examples/xbe writes, and --info on the sample image tells its title.
#include <string>

#include <gtest/gtest.h>

#include "sample_xbe.h"
#include "test_util.h"

namespace {

std::string SourceDir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

TEST(SampleXbe, TheFileInTheTreeIsTheGeneratorsOutput) {
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(SourceDir() + "/examples/sample/default.xbe", bytes));
  EXPECT_EQ(bytes, xdsample::SampleXbe())
      << "examples/sample/default.xbe differs: cmake --build build --target sample-xbe";
}

TEST(SampleXbe, InfoOnTheSampleTellsTheTitle) {
  xdtest::ScratchDir dir;
  const auto packed = xdtest::RunBinary(XDPACK_BIN, {"-q", SourceDir() + "/examples/sample", "sample.xiso"}, dir.path());
  ASSERT_EQ(packed.status, 0) << packed.out;
  const auto r = xdtest::RunTool({"--info", "sample.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"Title: XDImage Sample\n", "Title ID: XD-001 (58440001)\n",
                           "Regions: North America, Japan, rest of the world\n", "Disc: 1\n",
                           "Version: 1\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

}  // namespace
