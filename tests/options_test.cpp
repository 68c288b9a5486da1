// The tool's options end to end, through the built binary: listing, --only,
// --quiet, the flush modes, usage errors, and images as people keep them
// (full-disc dumps, files without a filesystem).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"
#include "host/host.h"
#include "image_writer.h"
#include "test_util.h"
#include "unpack/xdunpack.h"

namespace {

using xdimg::Dir;
using xdimg::EmptyStyle;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;
using xdtest::RunTool;
using xdtest::ScratchDir;
using xdtest::Tree;

const std::string kDone = "\nExtraction complete.\n";

// A small game: files, nested directories, empty directories of both kinds,
// and names that differ only in case from the paths the tests ask for.
std::vector<Node> Game() {
  return {
      File("default.xbe", "XBEH"),
      Dir("Media", {GenFile("Intro.bik", 5000, 1),
                    Dir("Music", {File("track01.wma", "t1"), File("Track02.wma", "t2")}),
                    Dir("empty", {}, EmptyStyle::PaddingTable)}),
      Dir("saves", {}),
      File("readme.txt", "hello"),
  };
}

std::string WriteGame(const ScratchDir& dir, std::vector<xdimg::EntryPlacement>* placements = nullptr) {
  const std::string image = dir / "game.iso";
  xdimg::WriteOptions opt;
  opt.placements = placements;
  std::string err;
  EXPECT_TRUE(xdimg::WriteImage(image, Game(), opt, &err)) << err;
  return image;
}

// The lines a full extraction of the game prints, in walk order.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

TEST(List, EveryEntryInWalkOrderAndNothingWritten) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto full = RunTool({image, "out"}, dir.path());
  ASSERT_EQ(full.status, 0);

  const auto r = RunTool({"--list", image}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Every extracted path is listed, in the same order, directories before
  // what they hold; a directory that holds something has a line of its own.
  std::vector<std::string> expected;
  for (const std::string& line : Lines(full.out))
    if (line.starts_with("Extracting out/")) expected.push_back(line.substr(15));
  std::vector<std::string> listed;
  for (const std::string& line : Lines(r.out))
    if (line != "Media/" && line != "Media/Music/") listed.push_back(line);
  EXPECT_EQ(listed, expected);
  const auto lines = Lines(r.out);
  const auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
  EXPECT_LT(at("Media/"), at("Media/Intro.bik"));
  EXPECT_LT(at("Media/Music/"), at("Media/Music/track01.wma"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Media/empty/"), 1);  // a padding table: once

  ScratchDir clean;
  const auto again = RunTool({"-l", image}, clean.path());
  EXPECT_EQ(again.out, r.out);
  EXPECT_TRUE(Tree(clean.path()).empty());
}

TEST(List, VerboseGivesSizeAndSectorBeforeThePath) {
  ScratchDir dir;
  std::vector<xdimg::EntryPlacement> placements;
  const std::string image = WriteGame(dir, &placements);
  const auto r = RunTool({"-lv", image}, dir.path());
  EXPECT_EQ(r.status, 0);
  for (const auto& p : placements) {
    char line[600];
    std::snprintf(line, sizeof line, "%10u %10u %s", p.size, p.sector, p.path.c_str());
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(List, DamagedTablesAreReportedAndSetTheStatus) {
  ScratchDir dir;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 900, 2048, 0x10, "far");     // table past the end
  xdimg::PutDirEnt(img, 33 * 2048 + 20, 0, 0, 34, 8, 0x20, "ok.bin");
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--list", "i"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\nFILE ACCESS ERROR: seeking into file failed!\nCould not extract from far/\nok.bin\n");
}

TEST(Only, PathsIgnoringCaseAndSeparators) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto full = RunTool({image, "out"}, dir.path());
  const auto fullTree = Tree(dir / "out");
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> prefixes;  // extracted lines are those of the full run under these
  } cases[] = {
      {{"media/music"}, {"out/Media/Music/"}},
      {{"MEDIA\\MUSIC\\TRACK02.WMA"}, {"out/Media/Music/Track02.wma"}},
      {{"/Media//Music/"}, {"out/Media/Music/"}},
      {{"README.TXT", "media/EMPTY"}, {"out/Media/empty/", "out/readme.txt"}},
      // Given out of order and nested: walk order, each entry once.
      {{"media/music/track01.wma", "saves", "Media"}, {"out/Media/", "out/saves/"}},
  };
  for (const Case& c : cases) {
    ScratchDir run;
    std::vector<std::string> args;
    for (const auto& p : c.only) args.insert(args.end(), {"--only", p});
    args.insert(args.end(), {image, "out"});
    const auto r = RunTool(args, run.path());
    std::string expected;
    for (const std::string& line : Lines(full.out))
      for (const std::string& p : c.prefixes)
        if (line.starts_with("Extracting " + p)) expected += line + "\n";
    EXPECT_EQ(r.out, expected + kDone) << c.only[0];
    EXPECT_EQ(r.status, 0);
    for (const auto& [path, contents] : Tree(run / "out")) {
      ASSERT_TRUE(fullTree.count(path)) << path;
      EXPECT_EQ(contents, fullTree.at(path)) << path;
    }
  }
}

TEST(Only, MissingPathsAreReportedAndTheOthersStillExtracted) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto r = RunTool({"--only", "nothing/here", "--only", "readme.txt/inside", "--only",
                          "media/Intro.bik", "--only", "Media/Intro", image, "out"},
                         dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Not found in the image: nothing/here\n"
            "Not found in the image: readme.txt/inside\n"
            "Not found in the image: Media/Intro\n"
            "Extracting out/Media/Intro.bik\n" + kDone);
  EXPECT_EQ(Tree(dir / "out").size(), 2u);  // Media/ and the file
}

TEST(Only, FoundThroughATableWhoseTreeIsBroken) {
  ScratchDir dir;
  std::vector<xdimg::EntryPlacement> placements;
  const std::string image = WriteGame(dir, &placements);
  // Cut every link of the root table and send the first entry's right link
  // into the middle of a name: the search cannot find anything but the
  // first entry, so the table must be read through.
  int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const auto& p : placements) {
    if (p.path.find('/') != std::string::npos) continue;
    const uint8_t links[4] = {0, 0, p.tableOffset == 0 ? uint8_t{5} : uint8_t{0}, 0};
    ASSERT_EQ(::pwrite(fd, links, 4, static_cast<off_t>(p.entryOffset)), 4);
  }
  ::close(fd);
  const auto r = RunTool({"--only", "SAVES", "--only", "readme.txt", "-l", image}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("saves/\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("readme.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out).size(), 2u);
}

// A name that holds a separator is extracted (and listed) as nested
// directories; --only takes the path it is listed under. A PATH ending with a
// separator names a directory only.
TEST(Only, NamesHoldingSeparatorsAndTrailingSeparators) {
  ScratchDir dir;
  const std::string image = dir / "i.iso";
  ASSERT_TRUE(xdimg::WriteImage(image, {File("a\\b", "AB"), File("c", "C"), Dir("d", {File("e", "E")})}));
  struct Case {
    std::string only, out;
    int status;
  } cases[] = {
      {"A/B", "Extracting out/a/b\n", 0},
      {"a\\b", "Extracting out/a/b\n", 0},
      {"c/", "Not found in the image: c/\n", 1},
      {"d\\", "Extracting out/d/e\n", 0},
  };
  for (const Case& c : cases) {
    ScratchDir run;
    const auto r = RunTool({"--only", c.only, image, "out"}, run.path());
    EXPECT_EQ(r.out, c.out + kDone) << c.only;
    EXPECT_EQ(r.status, c.status) << c.only;
  }
}

TEST(Quiet, NoExtractingLinesButFailuresStillPrinted) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  ASSERT_TRUE(xdimg::WriteFile(dir / "out", "a file where the root should be"));
  const auto blocked = RunTool({"-q", image, "out"}, dir.path());
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.out.find("ERROR 139: Could not create out/default.xbe\n"), std::string::npos);
  EXPECT_EQ(blocked.out.find("Extracting"), std::string::npos);

  const auto r = RunTool({image, "dest", "--quiet"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(xdtest::FileContents(dir / "dest/Media/Music/Track02.wma"), "t2");
}

TEST(Sync, EveryModeExtractsTheSameTree) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto base = RunTool({image, "out"}, dir.path());
  for (const std::string mode : {"file", "end", "none"}) {
    ScratchDir run;
    const auto r = RunTool({"--sync=" + mode, image, "out"}, run.path());
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.out, base.out) << mode;
    EXPECT_EQ(Tree(run / "out"), Tree(dir / "out")) << mode;
  }
}

// A flush that fails is a failure of the run, in either flushing mode; the
// host's seam stands in for a disk that refuses it.
TEST(Sync, AFailedFlushIsReported) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  struct Case {
    std::string mode, line;
  } cases[] = {
      {"end", "ERROR flushing " + dir.path() + "/end/ to stable storage: Input/output error\n"},
      {"file", "ERROR writing " + dir.path() + "/file/default.xbe: Input/output error\n"},
  };
  for (const Case& c : cases) {
    xd::HostSetSyncFault(EIO);
    ::testing::internal::CaptureStdout();
    const int status = xd::Run({"xdunpack", "--sync=" + c.mode, "-q", image, dir / c.mode});
    xd::HostFlushConsole();
    const std::string out = ::testing::internal::GetCapturedStdout();
    xd::HostSetSyncFault(0);
    EXPECT_EQ(status, 1) << c.mode;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(kDone)) << out;
  }
}

TEST(Usage, HelpVersionAndMistakes) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto help = RunTool({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--list", "--verbose", "--only", "--quiet", "--no-progress", "--sync",
                             "--info", "--check", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  const auto version = RunTool({"-V"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("xdunpack ")) << version.out;

  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line on standard error
  } cases[] = {
      {{"--frobnicate", image, "out"}, "xdunpack: unrecognized option '--frobnicate'"},
      {{image, "out", "-x"}, "xdunpack: invalid option -- 'x'"},
      {{"--only"}, "xdunpack: option '--only' requires an argument"},
      {{"--sync=sometimes", image, "out"}, "xdunpack: invalid value 'sometimes' for --sync (file, end or none)"},
      {{"--list", "--check", image}, "xdunpack: --list, --info and --check are three different runs: give one"},
      {{"-q"}, "xdunpack: no IMAGE given"},
      {{"-q", image, "out", "more"}, "xdunpack: unexpected argument 'more'"},
  };
  for (const Case& c : cases) {
    const auto r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.first;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first + "\nTry 'xdunpack --help' for more information.\n");
  }
  EXPECT_EQ(::access((dir / "out").c_str(), F_OK), -1);

  // An image whose name begins with '-' comes after "--".
  ASSERT_EQ(::rename(image.c_str(), (dir / "-game.iso").c_str()), 0);
  const auto dashed = RunTool({"-q", "--", "-game.iso", "out"}, dir.path());
  EXPECT_EQ(dashed.status, 0);
  EXPECT_EQ(xdtest::FileContents(dir / "out/readme.txt"), "hello");
}

// Off a terminal nothing reaches standard error, progress or not.
TEST(Usage, NothingOnStandardErrorOffATerminal) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{image, "a"}, {"--sync=end", image, "b"}, {"-l", image}}) {
    const auto r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A symbolic link to a directory already in DEST does not lead the image's
// files out of it; DEST itself may be a link.
TEST(Safety, LinkedDirectoriesInDestAreNotFollowed) {
  ScratchDir dir;
  const std::string image = dir / "i.iso";
  ASSERT_TRUE(xdimg::WriteImage(image, {Dir("ld", {File("g", "G"), Dir("e", {})}), File("f", "F")}));
  ::mkdir((dir / "outside").c_str(), 0777);
  ::mkdir((dir / "out").c_str(), 0777);
  ASSERT_EQ(::symlink("../outside", (dir / "out/ld").c_str()), 0);
  const auto r = RunTool({image, "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  auto lines = Lines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"", "ERROR 139: Could not create out/ld/e/",
                                             "ERROR 139: Could not create out/ld/g",
                                             "Extracting out/f", "Extraction complete."}));
  EXPECT_TRUE(Tree(dir / "outside").empty());

  ASSERT_EQ(::symlink("outside", (dir / "linked-root").c_str()), 0);
  const auto viaLink = RunTool({image, "linked-root"}, dir.path());
  EXPECT_EQ(viaLink.status, 0);
  EXPECT_EQ(xdtest::FileContents(dir / "outside/ld/g"), "G");
}

// ---- images as people keep them ------------------------------------------------

// Places the bytes of `bare` at `offset` of a sparse file.
void PlaceAt(const std::string& bare, const std::string& path, uint64_t offset, bool truncate = true) {
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(bare, bytes));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(Dumps, AFullDiscDumpExtractsAsItsBareImage) {
  ScratchDir dir;
  const std::string image = WriteGame(dir);
  const auto bare = RunTool({image, "out"}, dir.path());
  ASSERT_EQ(bare.status, 0);
  for (uint64_t offset : {uint64_t{0x18300000}, uint64_t{0xFD90000}, uint64_t{0x2080000}}) {
    ScratchDir run;
    PlaceAt(image, run / "dump.iso", offset);
    // A video partition's bytes before the filesystem: none of them counts.
    ASSERT_TRUE(xdimg::WriteFile(run / "video", std::string(70000, 'V')));
    PlaceAt(run / "video", run / "dump.iso", 0, false);
    const auto r = RunTool({"dump.iso", "out"}, run.path());
    EXPECT_EQ(r.status, 0) << offset;
    EXPECT_EQ(r.out, bare.out) << offset;
    EXPECT_EQ(Tree(run / "out"), Tree(dir / "out")) << offset;
  }
}

TEST(Dumps, TheFirstPlaceWithTheSignatureWins) {
  ScratchDir dir;
  const std::string a = dir / "a.iso";
  const std::string b = dir / "b.iso";
  ASSERT_TRUE(xdimg::WriteImage(a, {File("a.txt", "A")}));
  ASSERT_TRUE(xdimg::WriteImage(b, {File("b.txt", "B")}));
  struct Case {
    std::vector<std::pair<std::string, uint64_t>> placed;
    std::string line;
  } cases[] = {
      {{{a, 0}, {b, 0x2080000}}, "Extracting out/a.txt\n"},            // bare before any dump
      {{{b, 0x2080000}, {a, 0x18300000}}, "Extracting out/a.txt\n"},   // XGD1 before XGD3
      {{{a, 0xFD90000}, {b, 0x2080000}}, "Extracting out/a.txt\n"},    // XGD2 before XGD3
  };
  for (const Case& c : cases) {
    ScratchDir run;
    bool first = true;
    for (const auto& [image, offset] : c.placed) {
      PlaceAt(image, run / "dump.iso", offset, first);
      first = false;
    }
    const auto r = RunTool({"dump.iso", "out"}, run.path());
    EXPECT_EQ(r.out, c.line + kDone);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Dumps, FilesWithoutASignature) {
  ScratchDir dir;
  // Zeros, long enough for every place a filesystem may start.
  {
    int fd = ::open((dir / "zeros").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_EQ(::ftruncate(fd, 0x18300000 + 70000), 0);
    ::close(fd);
  }
  ASSERT_TRUE(xdimg::WriteFile(dir / "short-zeros", std::string(70000, '\0')));
  for (const std::string name : {"zeros", "short-zeros"}) {
    const auto r = RunTool({name, "out"}, dir.path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, name + " holds no XDVDFS filesystem: no volume descriptor signature, and no "
                            "entries read from byte 0\n");
    const auto listed = RunTool({"-l", name}, dir.path());
    EXPECT_EQ(listed.status, 1);
  }
  EXPECT_EQ(::access((dir / "out").c_str(), F_OK), -1);

  // Without the signature but with entries: read from byte 0, as before.
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  std::fill(img.begin() + 65536, img.begin() + 65536 + 20, 'x');
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 34, 2, 0x20, "f");
  img.resize(35 * 2048, 'Z');
  ASSERT_TRUE(xdimg::WriteFile(dir / "unsigned", img));
  const auto r = RunTool({"unsigned", "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Extracting out/f\n" + kDone);
  EXPECT_EQ(xdtest::FileContents(dir / "out/f"), "ZZ");
  // --info tells its figures too, and of the zeros none.
  const auto info = RunTool({"--info", "unsigned"}, dir.path());
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Kind: no signature found\nFilesystem starts at byte: 0 (taken as a bare image)\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Files: 1\n"), std::string::npos) << info.out;
  const auto zeros = RunTool({"--info", "short-zeros"}, dir.path());
  EXPECT_EQ(zeros.status, 1);
  EXPECT_EQ(zeros.out, "short-zeros holds no XDVDFS filesystem: no volume descriptor signature, and no entries "
                       "read from byte 0\n");

  // The signature with an empty root: the empty image it is.
  std::string empty;
  xdimg::PutVolumeDescriptor(empty, 0, 0);
  ASSERT_TRUE(xdimg::WriteFile(dir / "empty", empty));
  const auto e = RunTool({"empty", "out2"}, dir.path());
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, kDone);
}

}  // namespace
