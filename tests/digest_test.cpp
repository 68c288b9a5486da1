// --list --hash against the real sha256sum, and --digest: the same for every
// layout and container of a tree, another for another tree.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;
using xdtest::RunCommand;
using xdtest::RunTool;
using xdtest::ScratchDir;

// Names sha256sum escapes (a newline, a backslash cannot be one: it
// separates), names of every byte value, an empty file and one of several
// reads' worth.
std::vector<Node> Tree() {
  return {
      File("default.xbe", "XBEH"),
      GenFile("big.bin", 5 << 20, 7),
      File("empty", ""),
      File("line\nbreak", "two lines"),
      File("cr\rname", "a carriage return"),
      File("caf\xE9", "a Latin-1 byte"),
      Dir("media", {GenFile("intro.bik", 70000, 3), Dir("none", {}),
                    Dir("padded", {}, xdimg::EmptyStyle::PaddingTable)}),
  };
}

TEST(Hash, Sha256sumChecksAnExtractionWithTheListing) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "game.iso", Tree()));
  ASSERT_EQ(RunTool({"-q", "game.iso", "out"}, dir.path()).status, 0);
  struct Case {
    const char* option;
    const char* checker;
    size_t hexLength;
  } cases[] = {{"--hash", "sha256sum", 64}, {"--hash=sha1", "sha1sum", 40}, {"--hash=md5", "md5sum", 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const auto list = RunTool({"--list", c.option, "game.iso"}, dir.path());
    ASSERT_EQ(list.status, 0) << list.out;
    ASSERT_TRUE(xdimg::WriteFile(dir / "LIST", list.out));
    // One line per file, none for a directory, every one on one line.
    size_t lines = 0;
    for (char ch : list.out) lines += ch == '\n';
    EXPECT_EQ(lines, 7u) << list.out;
    // The newline escaped, and a backslash before the line.
    const size_t escaped = list.out.find("  line\\nbreak\n");
    ASSERT_NE(escaped, std::string::npos) << list.out;
    ASSERT_GT(escaped, c.hexLength);
    EXPECT_EQ(list.out[escaped - c.hexLength - 1], '\\') << list.out;
    const auto check = RunCommand({c.checker, "--strict", "-c", "../LIST"}, dir / "out");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "");
  }
  // --only narrows it as it narrows a listing; a changed file fails the check.
  const auto only = RunTool({"--list", "--hash", "--only", "media", "game.iso"}, dir.path());
  EXPECT_EQ(only.out.find("big.bin"), std::string::npos);
  EXPECT_NE(only.out.find("  media/intro.bik\n"), std::string::npos) << only.out;
  ASSERT_TRUE(xdimg::WriteFile(dir / "LIST", only.out));
  ASSERT_TRUE(xdimg::WriteFile(dir / "out/media/intro.bik", "changed"));
  EXPECT_NE(RunCommand({"sha256sum", "-c", "../LIST"}, dir / "out").status, 0);
}

// A file whose data runs past the image's end has no line: it is reported
// as an extraction reports it, and the status is 1.
TEST(Hash, DataCutByTheEndIsReported) {
  ScratchDir dir;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 4, 34, 4, 0x20, "a");
  xdimg::PutDirEnt(img, 33 * 2048 + 16, 0, 0, 34, 5000, 0x20, "cut");
  img += std::string(2048, 'x');
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--list", "--hash", dir / "i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "2481a63c85a62cf889d2b149f1a52e985a9341750173fe01eff50cc27b5941b5  a\n"
            "Data of cut is cut short by the end of the image: 2048 of 5000 bytes read\n");
}

std::string Digest(const std::string& image, int* status = nullptr) {
  const auto r = RunTool({"--digest", image});
  if (status != nullptr) *status = r.status;
  const size_t sep = r.out.find("  ");
  EXPECT_EQ(r.out, r.out.substr(0, sep) + "  " + image + "\n");
  return r.out.substr(0, sep);
}

// The file at `from`, `offset` bytes further in a new file at `to`.
void WriteDump(const std::string& from, const std::string& to, uint64_t offset) {
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(from, bytes));
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Digest, SameForEveryLayoutAndContainer) {
  ScratchDir dir;
  const std::string plain = dir / "plain.iso";
  ASSERT_TRUE(xdimg::WriteImage(plain, Tree()));
  const std::string expected = Digest(plain);
  ASSERT_EQ(expected.size(), 64u);

  xdimg::WriteOptions levels;
  levels.order = xdimg::Order::LevelOrder;
  levels.dataStartSector = 900;
  ASSERT_TRUE(xdimg::WriteImage(dir / "levels.iso", Tree(), levels));
  ASSERT_EQ(xdtest::RunBinary(XDPACK_BIN, {"-q", plain, dir / "rewrite.iso"}).status, 0);
  ASSERT_TRUE(xdtest::RunBinary(XDPACK_BIN, {"-q", "--format=cci", plain, dir / "packed.cci"}).status == 0);
  WriteDump(plain, dir / "xgd3.iso", 34078720);
  ASSERT_TRUE(xdcont::WriteSplit(plain, dir / "split.1.iso", {1234567}));
  ASSERT_TRUE(xdcont::WriteCci(plain, dir / "game.cci", xdcont::Options{}));
  ASSERT_TRUE(xdcont::WriteCso(plain, dir / "game.cso", xdcont::Options{}));
  for (const char* name : {"levels.iso", "rewrite.iso", "packed.cci", "xgd3.iso", "split.1.iso",
                           "game.cci", "game.cso"}) {
    SCOPED_TRACE(name);
    int status = -1;
    EXPECT_EQ(Digest(dir / name, &status), expected);
    EXPECT_EQ(status, 0);
  }
}

TEST(Digest, AnotherTreeAnotherDigest) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "a.iso", Tree()));
  const std::string base = Digest(dir / "a.iso");
  struct Case {
    const char* what;
    std::vector<Node> tree;
  } cases[] = {
      {"one byte", {File("default.xbe", "XBEh")}},
      {"one name", {File("Default.xbe", "XBEH")}},
      {"an empty directory more", {Dir("none", {})}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Node> tree = Tree();
    if (c.tree[0].isDir)
      tree.push_back(c.tree[0]);
    else
      tree[0] = c.tree[0];
    ASSERT_TRUE(xdimg::WriteImage(dir / "b.iso", tree));
    EXPECT_NE(Digest(dir / "b.iso"), base);
  }
}

// The digest is that of the text the manual defines: one tree worked by hand.
TEST(Digest, MatchesItsDefinition) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "i.iso", {File("b", "xyz"), Dir("a", {File("c", "")}), Dir("a b", {})}));
  const std::string text =
      "D a\n"
      "D a b\n"
      "F 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 a/c\n"
      "F 3 3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282 b\n";
  ASSERT_TRUE(xdimg::WriteFile(dir / "text", text));
  const auto sum = RunCommand({"sha256sum", dir / "text"});
  EXPECT_EQ(Digest(dir / "i.iso"), sum.out.substr(0, 64));
}

// What cannot be read whole gives no digest.
TEST(Digest, DamageGivesNone) {
  ScratchDir dir;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 34, 5000, 0x20, "cut");
  img += std::string(2048, 'x');
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--digest", dir / "i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Data of cut is cut short by the end of the image: 2048 of 5000 bytes read\n"
                   "No digest of " + (dir / "i") + ": its tree could not be read whole\n");
}

}  // namespace

namespace {

// The new options where they do not belong: a usage error, status 2.
TEST(Usage, HashJsonVerifyDigestMisused) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "i.iso", {File("a", "b")}));
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line on standard error
  } cases[] = {
      {{"--hash", "i.iso"}, "xdunpack: --hash goes with --list"},
      {{"--list", "--hash=sha512", "i.iso"}, "xdunpack: invalid value 'sha512' for --hash (sha256, sha1 or md5)"},
      {{"--list", "--hash", "-v", "i.iso"}, "xdunpack: --hash and --verbose make two different listings: give one"},
      {{"--verify", "--json", "out", "i.iso"}, "xdunpack: --json goes with --list, --info or --check"},
      {{"--verify", "i.iso"}, "xdunpack: no IMAGE given"},
      {{"--verify", "out", "i.iso", "more"}, "xdunpack: unexpected argument 'more'"},
      {{"--digest", "--list", "i.iso"},
       "xdunpack: --list, --info, --check, --verify and --digest are different runs: give one"},
      {{"--digest", "--only", "a", "i.iso"},
       "xdunpack: --only goes with extracting or --list, not with --verify or --digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const auto r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first);
  }
  // --hash takes its value only after '=': the next argument is the image.
  EXPECT_EQ(RunTool({"--list", "--hash", "i.iso"}, dir.path()).status, 0);
}

}  // namespace
