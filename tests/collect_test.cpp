// Finding the images of a run over many: arguments and searched trees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/collect.h"
#include "source/source.h"
#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"

namespace {

using xdtest::ScratchDir;

// The image must be at least 200,000 bytes long, the last cut MakeFolder asks for, or WriteSplit
// finds its bounds out of order and fails.
std::vector<xdimg::Node> Tree() {
  return {xdimg::File("default.xbe", "XBEH"), xdimg::GenFile("data.bin", 300000, 7)};
}

// A folder of every kind: plain, split in three, CCI, CSO, nested, with a
// text file, an empty file and a file that only looks like a CCI's start.
void MakeFolder(const ScratchDir& dir) {
  const std::string plain = dir / "plain.iso";
  // ASSERT_* returns from the enclosing function on failure, so MakeFolder has to return void.
  ASSERT_TRUE(xdimg::WriteImage(plain, Tree()));
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "sub/deeper").c_str(), 0755), 0);
  // The cut at 70,001 falls inside a sector, so the second part does not begin on a sector
  // boundary. The parts become Game.1.iso, Game.2.iso and Game.3.iso.
  ASSERT_TRUE(xdcont::WriteSplit(plain, dir / "sub/Game.1.iso", {70001, 200000}));
  ASSERT_TRUE(xdcont::WriteCci(plain, dir / "sub/deeper/b.cci", xdcont::Options{}));
  ASSERT_TRUE(xdcont::WriteCso(plain, dir / "a.cso", xdcont::Options{}));
  ASSERT_TRUE(xdimg::WriteFile(dir / "notes.txt", "not an image\n"));
  ASSERT_TRUE(xdimg::WriteFile(dir / "sub/empty.iso", ""));
  ASSERT_TRUE(xdimg::WriteFile(dir / "sub/Game.txt", std::string(70000, 'x')));
}

std::vector<std::string> Relatives(const xd::Collection& c) {
  std::vector<std::string> out;
  for (const auto& i : c.images) out.push_back(i.relative);
  return out;
}

TEST(Collect, SearchedFolderTable) {
  ScratchDir dir;
  MakeFolder(dir);
  const std::string root = dir.path();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool recursive;
    // For an image found by searching, the path below the searched folder; for a file named as an
    // argument, its bare name.
    std::vector<std::string> relatives;
    // Files the search met that are no image. The whole tree has three, notes.txt, sub/empty.iso
    // and sub/Game.txt, and sub alone has two. Further parts of a split set do not count.
    uint64_t passedOver;
  } cases[] = {
      {"a whole tree, in path order, each set once", {root}, true,
       {"a.cso", "plain.iso", "sub/Game.1.iso", "sub/deeper/b.cci"}, 3},
      {"a split set named by its middle part, and again by its first", {root + "/sub/Game.2.iso",
       root + "/sub/Game.1.iso"}, false, {"Game.1.iso"}, 0},
      {"a set by its last part, then the tree holding it: once", {root + "/sub/Game.3.iso", root + "/sub/"},
       true, {"Game.1.iso", "deeper/b.cci"}, 2},
      {"arguments keep their order", {root + "/plain.iso", root + "/a.cso"}, false,
       {"plain.iso", "a.cso"}, 0},
      {"an argument holding no image is handed on", {root + "/notes.txt"}, false, {"notes.txt"}, 0},
  };
  for (const Case& c : cases) {
    // Puts the row's description into the message of a failed check below.
    SCOPED_TRACE(c.what);
    const xd::Collection got = xd::CollectImages(c.args, xd::CollectOptions{c.recursive});
    EXPECT_EQ(Relatives(got), c.relatives);
    EXPECT_EQ(got.passedOver, c.passedOver);
    EXPECT_TRUE(got.problems.empty());
  }
}

TEST(Collect, SplitSetKnowsEveryPart) {
  ScratchDir dir;
  MakeFolder(dir);
  // Starting from the middle part shows that the set is completed in both directions, and without
  // a recursive search.
  const xd::Collection got = xd::CollectImages({dir / "sub/Game.2.iso"}, {});
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].path, dir / "sub/Game.1.iso");
  // Parts come in the order of their numbers, whichever one was named.
  EXPECT_EQ(got.images[0].parts,
            (std::vector<std::string>{dir / "sub/Game.1.iso", dir / "sub/Game.2.iso", dir / "sub/Game.3.iso"}));
  EXPECT_FALSE(got.images[0].directory);
}

TEST(Collect, DirectoryWithoutSearchIsHandedBack) {
  ScratchDir dir;
  MakeFolder(dir);
  const xd::Collection got = xd::CollectImages({dir / "sub"}, {});
  ASSERT_EQ(got.images.size(), 1u);
  // Without the recursive option the folder itself is the one entry, marked as a directory, and
  // the images inside it are not listed.
  EXPECT_TRUE(got.images[0].directory);
  EXPECT_EQ(got.images[0].path, dir / "sub");
  EXPECT_EQ(got.images[0].relative, "sub");
}

TEST(Collect, UnreadableFilesAndBrokenContainersAreProblems) {
  ScratchDir dir;
  MakeFolder(dir);
  // A CCI whose header cannot be trusted: its magic says what it is.
  ASSERT_TRUE(xdimg::WriteFile(dir / "broken.cci", std::string("CCIM") + std::string(60, '\xff')));
  // Root may read a file whatever its mode, so for root plain.iso stays an image and is not
  // expected among the problems.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod((dir / "plain.iso").c_str(), 0), 0);
  const xd::Collection got = xd::CollectImages({dir.path()}, xd::CollectOptions{true});
  // Each at its place among the images: a.cso, plain.iso, sub/Game.1.iso, ...
  std::vector<std::pair<std::string, size_t>> places;
  for (const auto& p : got.problems) {
    places.emplace_back(p.path, p.before);
    EXPECT_FALSE(p.reason.empty());
  }
  // The second value is the number of images listed ahead of the problem. Only a.cso sorts before
  // broken.cci, hence 1; plain.iso gets 1 too, since broken.cci is not itself an image.
  std::vector<std::pair<std::string, size_t>> expected{{dir / "broken.cci", 1}};
  if (!root) expected.emplace_back(dir / "plain.iso", 1);
  EXPECT_EQ(places, expected);
  EXPECT_EQ(got.images.at(0).relative, "a.cso");
  // The same three files as in the untouched folder: a problem is not also counted as passed over.
  EXPECT_EQ(got.passedOver, 3u);
}

TEST(Collect, SplitPartNames) {
  struct Case {
    const char* path;
    bool split;
    const char* prefix;
    const char* suffix;
    uint64_t k;
  } cases[] = {
      {"Game.1.iso", true, "Game.", ".iso", 1},
      {"dir/Game.b.12.cci", true, "dir/Game.b.", ".cci", 12},
      {"Game.01.iso", false, "", "", 0},      // a leading zero
      {"dir/.2.iso", false, "", "", 0},       // no NAME
      {"Game.2.", false, "", "", 0},          // no EXT
      {"Game.2", false, "", "", 0},           // no number between dots
      {"d.3/Game.iso", false, "", "", 0},     // the dots of a directory's name
      {"Game.x2.iso", false, "", "", 0},
  };
  for (const Case& c : cases) {
    std::string prefix, suffix;
    uint64_t k = 0;
    EXPECT_EQ(xd::SplitPartName(c.path, prefix, suffix, k), c.split) << c.path;
    // For a name that is refused, the contents of prefix, suffix and k are left unchecked.
    if (!c.split) continue;
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(suffix, c.suffix);
    EXPECT_EQ(k, c.k);
  }
}

}  // namespace
