// --verify DEST IMAGE: quiet on a fresh extraction, one line for each kind
// of difference, and no link in DEST followed.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdtest::RunTool;
using xdtest::ScratchDir;

// The one tree behind both the quiet run and the differences: three files and two directories,
// counts the quiet summary spells out. `media/none` is empty, so a plain rmdir can take it away,
// and `a.txt` is 5 bytes, the size quoted in the size message. Changing an entry here means
// changing the expected texts below.
std::vector<xdimg::Node> Tree() {
  return {
      File("a.txt", "alpha"),
      GenFile("big.bin", 3 << 20, 5),
      Dir("media", {GenFile("intro.bik", 70000, 3), Dir("none", {})}),
  };
}

TEST(Verify, QuietOnAFreshExtraction) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "game.iso", Tree()));
  ASSERT_EQ(RunTool({"-q", "game.iso", "out"}, dir.path()).status, 0);
  const auto r = RunTool({"--verify", "out", "game.iso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // The whole output is compared, so a stray line about any entry fails the test too.
  EXPECT_EQ(r.out, "out holds exactly the tree of game.iso: 3 files, 2 directories\n");
  EXPECT_EQ(r.err, "");
}

TEST(Verify, EachKindOfDifference) {
  ScratchDir outside;
  // Same generator arguments as `media` in Tree(), so a verify that went through the link would
  // find nothing to report there.
  ASSERT_TRUE(xdimg::WriteTree(outside.path(), {GenFile("intro.bik", 70000, 3), Dir("none", {})}));
  ASSERT_TRUE(xdimg::WriteFile(outside / "alpha", "alpha"));
  const std::string media = outside.path();
  struct Case {
    const char* what;
    // Returns false when the change itself could not be made, which stops the test before a verify
    // of an unchanged tree.
    std::function<bool(const ScratchDir&)> change;
    std::string lines;  // before the summary
  } cases[] = {
      {"a file missing", [](const ScratchDir& d) { return ::unlink((d / "out/media/intro.bik").c_str()) == 0; },
       "missing file: media/intro.bik\n"},
      {"a directory missing", [](const ScratchDir& d) { return ::rmdir((d / "out/media/none").c_str()) == 0; },
       "missing directory: media/none/\n"},
      {"another size",
       [](const ScratchDir& d) { return xdimg::WriteFile(d / "out/a.txt", "alpha!"); },
       "other size (6 bytes on disk, 5 in the image): a.txt\n"},
      {"other bytes",
       [](const ScratchDir& d) {
         std::string s;
         if (!xdtest::ReadFile(d / "out/big.bin", s)) return false;
         // Flipping one bit always alters the byte while the size stays equal, so only a
         // comparison of contents can notice. The offset is 2097152 + 17 = 2097169, the number in
         // the expected line.
         s[(2 << 20) + 17] ^= 1;  // in the second read
         return xdimg::WriteFile(d / "out/big.bin", s);
       },
       "other bytes (first at byte 2097169): big.bin\n"},
      {"a directory where a file was",
       [](const ScratchDir& d) {
         return ::unlink((d / "out/a.txt").c_str()) == 0 && ::mkdir((d / "out/a.txt").c_str(), 0755) == 0;
       },
       "other kind (a directory on disk, a file in the image): a.txt\n"},
      {"a link to the same bytes where a file was",
       [&](const ScratchDir& d) {
         return ::unlink((d / "out/a.txt").c_str()) == 0 &&
                ::symlink((outside / "alpha").c_str(), (d / "out/a.txt").c_str()) == 0;
       },
       "other kind (a link on disk, a file in the image): a.txt\n"},
      {"a link to the same tree where a directory was: not followed",
       [&](const ScratchDir& d) {
         // The tree has to go first, as symlink fails on a name that exists. One line is expected
         // for `media` and none for what lay below it.
         xdtest::ScratchDir::RemoveTree(d / "out/media");
         return ::symlink(media.c_str(), (d / "out/media").c_str()) == 0;
       },
       "other kind (a link on disk, a directory in the image): media\n"},
      {"extras",
       [](const ScratchDir& d) {
         // `more/inside` gets no line of its own: an extra directory is reported once, for all it
         // holds.
         return xdimg::WriteFile(d / "out/media/new", "n") && ::mkdir((d / "out/more").c_str(), 0755) == 0 &&
                xdimg::WriteFile(d / "out/more/inside", "i") &&
                ::symlink("a.txt", (d / "out/link").c_str()) == 0;
       },
       "extra link: link\nextra directory: more/\nextra file: media/new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new extraction for each case keeps one change from showing up in the next. Removing it
    // unlinks links without following them, so `outside` lasts through the loop.
    ScratchDir dir;
    ASSERT_TRUE(xdimg::WriteImage(dir / "game.iso", Tree()));
    ASSERT_EQ(RunTool({"-q", "game.iso", "out"}, dir.path()).status, 0);
    ASSERT_TRUE(c.change(dir));
    const auto r = RunTool({"--verify", "out", "game.iso"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // One difference is one line, so the newlines give the summary's count: the extras make "3
    // differences", a single line "1 difference".
    size_t n = 0;
    for (char ch : c.lines) n += ch == '\n';
    EXPECT_EQ(r.out, c.lines + std::to_string(n) + (n == 1 ? " difference" : " differences") +
                         " between out and game.iso\n");
  }
}

// The image's damage is reported as an extraction reports it, and the run
// fails even where DEST holds what could be read.
TEST(Verify, DamagedImageFails) {
  ScratchDir dir;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  // The fill must come before the entry, which is written over the start of the same sector.
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 34, 5000, 0x20, "cut");
  // The entry claims 5000 bytes from sector 34, but the image ends after that one sector, leaving
  // 2048 to read.
  img += std::string(2048, 'x');
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  RunTool({"-q", "i", "out"}, dir.path());
  const auto r = RunTool({"--verify", "out", "i"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // The readable bytes match, hence 0 differences; the unread part alone makes the status 1.
  EXPECT_EQ(r.out, "Data of cut is cut short by the end of the image: 2048 of 5000 bytes read\n"
                   "0 differences between out and i, 1 part of the image not read\n");
  const auto none = RunTool({"--verify", "nowhere", "i"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "nowhere is not a directory\n");
}

}  // namespace
