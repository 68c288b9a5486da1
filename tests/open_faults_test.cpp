// Files that hold no image, containers whose descriptor sector does not
// decode, and container headers that claim more sectors than any disc
// holds: each is refused with one line that names why, status 1, and no
// figure read from bytes that do not say it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"
#include "xdimage/xdimage.h"

namespace {

using xdimg::File;
using xdtest::RunTool;
using xdtest::ScratchDir;

constexpr uint64_t kSector = 2048;
constexpr uint64_t kLargestDisc = 4267015;  // sectors of an XGD3 full-disc dump

std::string N(uint64_t v) { return std::to_string(v); }

// ---- a file that holds no image -------------------------------------------------------------

TEST(NoImage, InfoOnRandomBytesSaysSoAndFails) {
  ScratchDir dir;
  std::mt19937 gen(19);
  std::string bytes(70 * 1024, '\0');
  for (char& b : bytes) b = static_cast<char>(gen());
  ASSERT_TRUE(xdimg::WriteFile(dir / "noise.bin", bytes));
  const std::string line =
      "noise.bin holds no XDVDFS filesystem: no volume descriptor signature, and no entries read from byte 0\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--info", "noise.bin"}, {"--info", "--json", "noise.bin"}, {"noise.bin", "out"}, {"-l", "noise.bin"}}) {
    const auto r = RunTool(args, dir.path());
    EXPECT_EQ(r.out, line) << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1) << args[0];
  }
}

// A FIFO named as an image: refused at once, never waited on for a writer.
TEST(NoImage, FifoIsRefusedWithoutWaiting) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.iso").c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--info", "pipe.iso"}, {"--digest", "pipe.iso"}, {"pipe.iso", "out"}}) {
    const auto r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.out.find("pipe.iso"), std::string::npos) << args[0] << ": " << r.out;
  }
}

// ---- a container whose descriptor's sector does not decode -----------------------------------

TEST(DescriptorSector, InfoAndCheckNameTheContainersFinding) {
  ScratchDir dir;
  const std::string image = dir / "small.iso";
  ASSERT_TRUE(xdimg::WriteImage(image, {File("a.txt", "hello")}));
  // A block a sector short: it decodes, but not to a whole sector.
  const xdcont::RawBlock cciBad = xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')));
  const xdcont::RawBlock csoBad{std::string("\x05\0\0\0garbage!", 12), true};
  struct Case {
    const char* name;
    bool cso;
    std::vector<uint64_t> cuts;
    std::string opened;  // what is named first
    std::function<std::string(const xdcont::Layout&)> finding;
  } cases[] = {
      {"cci", false, {}, "c.cci",
       [](const xdcont::Layout& l) {
         return "c.cci: sector 32: the compressed block at byte " + N(l.blockPos[32]) +
                " does not decode to exactly 2048 bytes";
       }},
      // Sector 32 lies in the second part of the set.
      {"split cci", false, {20}, "c.1.cci",
       [](const xdcont::Layout& l) {
         return "c.2.cci: sector 32: the compressed block at byte " + N(l.blockPos[32]) +
                " does not decode to exactly 2048 bytes";
       }},
      {"cso", true, {}, "c.cso",
       [](const xdcont::Layout& l) {
         return "c.cso: sector 32: the block at byte " + N(l.blockPos[32]) +
                " of 12 bytes does not decode to exactly 2048 bytes in either framing";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xdcont::Options opt;
    opt.cuts = c.cuts;
    opt.replace[32] = c.cso ? csoBad : cciBad;
    xdcont::Layout lay;
    std::string err;
    const std::string out = dir / c.opened;
    ASSERT_TRUE(c.cso ? xdcont::WriteCso(image, out, opt, &lay, &err) : xdcont::WriteCci(image, out, opt, &lay, &err))
        << err;
    const std::string line = "Error opening " + std::string(c.opened) + ": " + c.finding(lay) + "\n";
    for (const char* mode : {"--info", "--check", "--list"}) {
      const auto r = RunTool({mode, c.opened}, dir.path());
      EXPECT_EQ(r.out, line) << mode;
      EXPECT_EQ(r.status, 1) << mode;
    }
    // The library names the same sector and block.
    xdimage::Image opened;
    const xdimage::Status st = opened.Open(out);
    EXPECT_EQ(st.code, xdimage::kCorrupt);
    EXPECT_NE(st.message.find(c.finding(lay)), std::string::npos) << st.message;
  }
}

// ---- headers that claim more than the largest disc -------------------------------------------

// A file of `size` bytes that takes no room: the header at its start, the
// rest a hole.
void Sparse(const std::string& path, const std::string& head, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A CCI header for `sectors` sectors with its index right behind it (no
// blocks), and the size of a file that holds that index.
std::string CciHeader(uint64_t sectors, uint64_t& fileSize) {
  std::string h(32, '\0');
  h.replace(0, 4, "CCIM");
  xdimg::PutU32(h, 4, 32);
  xdimg::PutU32(h, 8, static_cast<uint32_t>(sectors * kSector));
  xdimg::PutU32(h, 12, static_cast<uint32_t>(sectors * kSector >> 32));
  xdimg::PutU32(h, 16, 32);
  xdimg::PutU32(h, 24, 2048);
  h[28] = 1;
  h[29] = 2;
  fileSize = 32 + 4 * (sectors + 1);
  return h;
}

std::string CsoHeader(uint64_t sectors, uint64_t& fileSize) {
  std::string h(24, '\0');
  h.replace(0, 4, "CISO");
  xdimg::PutU32(h, 4, 24);
  xdimg::PutU32(h, 8, static_cast<uint32_t>(sectors * kSector));
  xdimg::PutU32(h, 12, static_cast<uint32_t>(sectors * kSector >> 32));
  xdimg::PutU32(h, 16, 2048);
  h[20] = 2;
  fileSize = 24 + 4 * (sectors + 1);
  return h;
}

TEST(HugeIndex, RefusedPastTheLargestDisc) {
  ScratchDir dir;
  const std::string tooMany = [] {
    const uint64_t s = kLargestDisc + 1;
    return "the header's uncompressed size of " + N(s * kSector) + " bytes (" + N(s) +
           " sectors) is more than the largest disc holds (4267015 sectors)";
  }();
  // At the bound the index is read whole: all zeros, it does not increase,
  // and the descriptor's sector is what fails.
  const std::string atBound = "sector 32: the index does not increase: the block at byte 0 ends at byte 0";
  struct Case {
    std::string name;
    bool cso;
    uint64_t sectors;
    std::string line;  // after "Error opening NAME: "
  } cases[] = {
      {"over.cci", false, kLargestDisc + 1, "over.cci: " + tooMany},
      {"far.cci", false, uint64_t{1} << 36, ""},
      {"over.cso", true, kLargestDisc + 1, "over.cso: " + tooMany},
      {"far.cso", true, uint64_t{1} << 36, ""},
      {"bound.cci", false, kLargestDisc, "bound.cci: " + atBound},
      {"bound.cso", true, kLargestDisc, "bound.cso: " + atBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t size = 0;
    const std::string head = c.cso ? CsoHeader(c.sectors, size) : CciHeader(c.sectors, size);
    Sparse(dir / c.name, head, size);
    std::string line = c.line;
    if (line.empty())
      line = c.name + ": the header's uncompressed size of " + N(c.sectors * kSector) + " bytes (" + N(c.sectors) +
             " sectors) is more than the largest disc holds (4267015 sectors)";
    for (const char* mode : {"--info", "--check"}) {
      const auto r = RunTool({mode, c.name}, dir.path());
      EXPECT_EQ(r.out, "Error opening " + c.name + ": " + line + "\n") << mode;
      EXPECT_EQ(r.status, 1);
    }
  }
}

// The parts of a split CCI together: the set may not pass the largest disc
// either.
TEST(HugeIndex, SplitCciRefusedWhenItsPartsTogetherPassTheLargestDisc) {
  ScratchDir dir;
  uint64_t size1 = 0, size2 = 0;
  const std::string h1 = CciHeader(kLargestDisc, size1);
  const std::string h2 = CciHeader(1, size2);
  Sparse(dir / "g.1.cci", h1, size1);
  Sparse(dir / "g.2.cci", h2, size2);
  const auto r = RunTool({"--info", "g.1.cci"}, dir.path());
  EXPECT_EQ(r.out, "Error opening g.1.cci: g.2.cci: the header's uncompressed size of 2048 bytes takes the set to " +
                       N(kLargestDisc + 1) + " sectors, more than the largest disc holds (4267015 sectors)\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
