// The Windows build, run under wine: what only Windows has. Backslashes in
// what is printed, drive letters and \\?\ roots, paths past 260 characters,
// names Windows cannot hold (devices, streams, trailing dots), name bytes as
// Windows-1252 characters, and files that stand in the way.
//
// Wine shows the Linux tree as drive Z:, so a scratch directory /tmp/x is
// Z:\tmp\x to the tool; what it writes is read back here through Linux paths.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Dir;
using xdimg::File;
using xdimg::Node;
using xdtest::RunResult;
using xdtest::ScratchDir;
using xdtest::Tree;

const std::string kDone = "\nExtraction complete.\n";

// Runs the .exe and keeps its output as it is, '\' separators and all.
RunResult RunExe(const std::vector<std::string>& args, const std::string& cwd) {
  ::setenv("XD_RAW_OUTPUT", "1", 1);
  RunResult r = xdtest::RunTool(args, cwd);
  ::unsetenv("XD_RAW_OUTPUT");
  return r;
}

// The Windows name of a Linux path, through wine's drive Z:.
std::string DrivePath(const std::string& linuxPath) {
  std::string p = "Z:" + linuxPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// The lines of a run's output before the closing line, sorted: the order of
// entries in a table is the image writer's business, not these tests'.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::string body = out;
  if (body.ends_with(kDone)) body.resize(body.size() - kDone.size());
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string WriteImage(const ScratchDir& dir, const std::vector<Node>& nodes) {
  const std::string path = dir / "image.xiso";
  std::string err;
  EXPECT_TRUE(xdimg::WriteImage(path, nodes, {}, &err)) << err;
  return path;
}

TEST(Windows, BackslashSeparatesPrintedPaths) {
  ScratchDir dir;
  const std::string image = WriteImage(
      dir, {Dir("media", {File("intro.bin", "intro"), Dir("empty", {})}),
            File("a\\b/c.txt", "both separators")});
  const RunResult r = RunExe({image, "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(kDone)) << r.out;
  EXPECT_EQ(Lines(r.out), Sorted({"Extracting out\\media\\intro.bin", "Extracting out\\media\\empty\\",
                                  "Extracting out\\a\\b\\c.txt"}));
  EXPECT_EQ(Tree(dir / "out"), (std::map<std::string, std::string>{
                                   {"a/", "<dir>"},
                                   {"a/b/", "<dir>"},
                                   {"a/b/c.txt", "both separators"},
                                   {"media/", "<dir>"},
                                   {"media/empty/", "<dir>"},
                                   {"media/intro.bin", "intro"}}));
}

// The root is printed as typed, with one '\' added unless it ends with a
// separator; drive letters, '/' and \\?\ all reach the same directory.
// In the cases, "@" stands for the scratch directory as a Windows path.
TEST(Windows, ExtractionRootForms) {
  struct Case {
    std::vector<std::string> dest;  // the DEST argument, if any
    std::string printedRoot;        // what the lines start with after "Extracting "
    std::string onDisk;             // below the scratch directory
  } cases[] = {
      {{"@\\out"}, "@\\out\\", "out"},
      {{"@\\out\\"}, "@\\out\\", "out"},
      {{"@/out"}, "@/out\\", "out"},
      {{"\\\\?\\@\\out"}, "\\\\?\\@\\out\\", "out"},
      {{"out/"}, "out/", "out"},
      {{}, ".\\", "."},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto fill = [&](std::string s) {
      if (const size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, DrivePath(dir.path()));
      return s;
    };
    const std::string image = WriteImage(dir, {Dir("d", {File("f", "x")})});
    std::vector<std::string> args = {image};
    for (const auto& d : c.dest) args.push_back(fill(d));
    const RunResult r = RunExe(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Extracting " + fill(c.printedRoot) + "d\\f\n" + kDone);
    EXPECT_EQ(xdtest::FileContents(dir / (c.onDisk + "/d/f")), "x") << fill(c.printedRoot);
  }
}

// Every path goes to Windows with the \\?\ prefix: the 260-character limit
// of older calls does not apply, relative root or absolute.
TEST(Windows, PathsLongerThan260Characters) {
  for (bool absolute : {false, true}) {
    ScratchDir dir;
    const std::string level(60, 'p');
    Node leaf = File("file-at-the-bottom.txt", "deep");
    for (int i = 0; i < 5; ++i) leaf = Dir(level + std::to_string(i), {leaf});
    const std::string image = WriteImage(dir, {leaf});
    const std::string root = absolute ? DrivePath(dir.path()) + "\\out" : "out";
    std::string printed = root + "\\";
    std::string rel;
    for (int i = 4; i >= 0; --i) {
      printed += level + std::to_string(i) + "\\";
      rel += level + std::to_string(i) + "/";
    }
    printed += "file-at-the-bottom.txt";
    ASSERT_GT(printed.size(), 300u);
    const RunResult r = RunExe({image, root}, dir.path());
    EXPECT_EQ(r.status, 0) << absolute;
    EXPECT_EQ(r.out, "Extracting " + printed + "\n" + kDone);
    EXPECT_EQ(xdtest::FileContents(dir / ("out/" + rel + "file-at-the-bottom.txt")), "deep");
  }
}

// Names Windows cannot hold are refused before any call is made with them:
// no device is opened, no alternate data stream written, no name trimmed into
// another, and nothing lands outside the root. Their neighbours are extracted.
TEST(Windows, NamesWindowsCannotHoldAreRefused) {
  const std::vector<std::string> refused = {
      "CON", "con.txt", "COM1.bin", "lpt9", "Aux", "NUL.tar.gz", "prn", "CON .txt", "com\xB9",
      "CONIN$", "a:b", "C:evil", "what?", "star*", "pipe|", "less<", "more>", "quote\"",
      "control\x01", "tab\tname", "dot.", "space ", "..."};
  const std::vector<std::string> allowed = {"ok.txt", "CONSOLE.txt", "COM10", "xnul", "..name",
                                            "name.with.dots", " leading space", "com\xB9x"};
  std::vector<Node> nodes;
  for (const auto& n : refused) nodes.push_back(File(n, "must not be written"));
  for (const auto& n : allowed) nodes.push_back(File(n, "fine"));
  nodes.push_back(Dir("CON", {File("inside.txt", "must not be written")}));
  nodes.push_back(Dir("LPT1", {}));
  nodes.push_back(Dir("sub", {File("aux.dat", "must not be written"), File("kept", "fine")}));

  ScratchDir dir;
  ::mkdir((dir / "sandbox").c_str(), 0777);
  const std::string image = WriteImage(dir, nodes);
  const RunResult r = RunExe({image, "out"}, dir / "sandbox");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(kDone)) << r.out;

  std::vector<std::string> lines;
  for (const auto& n : refused) lines.push_back("ERROR 139: Could not create out\\" + n);
  lines.push_back("ERROR 139: Could not create out\\CON\\inside.txt");
  lines.push_back("ERROR 139: Could not create out\\LPT1\\");
  lines.push_back("ERROR 139: Could not create out\\sub\\aux.dat");
  std::map<std::string, std::string> tree = {{"sandbox/", "<dir>"}, {"sandbox/out/", "<dir>"},
                                             {"sandbox/out/sub/", "<dir>"},
                                             {"sandbox/out/sub/kept", "fine"}};
  lines.push_back("Extracting out\\sub\\kept");
  for (const auto& n : allowed) {
    lines.push_back("Extracting out\\" + n);
    // On the Linux side wine keeps names as UTF-8: 0xB9 is U+00B9.
    std::string onDisk = n;
    if (const size_t at = onDisk.find('\xB9'); at != std::string::npos) onDisk.replace(at, 1, "\xC2\xB9");
    tree["sandbox/out/" + onDisk] = "fine";
  }
  EXPECT_EQ(Lines(r.out), Sorted(lines));
  std::map<std::string, std::string> got = Tree(dir.path());
  got.erase("image.xiso");
  EXPECT_EQ(got, tree);
}

// Names shaped like Windows paths of their own (a share, a drive, a device
// namespace) are names below the root, or refused: nothing lands elsewhere.
TEST(Windows, PathShapedNamesStayBelowTheRoot) {
  ScratchDir dir;
  ::mkdir((dir / "sandbox").c_str(), 0777);
  const std::string image =
      WriteImage(dir, {File("\\\\server\\share\\x", "share"), File(".\\dot", "dot"),
                       File("C:\\evil", "no"), File("\\\\?\\Z:\\evil", "no"), File("\\\\.\\CON", "no")});
  const RunResult r = RunExe({image, "out"}, dir / "sandbox");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), Sorted({"Extracting out\\\\\\server\\share\\x", "Extracting out\\.\\dot",
                                  "ERROR 139: Could not create out\\C:\\evil",
                                  "ERROR 139: Could not create out\\\\\\?\\Z:\\evil",
                                  "ERROR 139: Could not create out\\\\\\.\\CON"}));
  std::map<std::string, std::string> got = Tree(dir.path());
  got.erase("image.xiso");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"sandbox/", "<dir>"},
                                                    {"sandbox/out/", "<dir>"},
                                                    {"sandbox/out/dot", "dot"},
                                                    {"sandbox/out/server/", "<dir>"},
                                                    {"sandbox/out/server/share/", "<dir>"},
                                                    {"sandbox/out/server/share/x", "share"}}));
}

// Image name bytes of 0x80 and above are Windows-1252 characters (the five
// bytes it leaves undefined are the control characters of the same number);
// what the user typed is UTF-8. The printed line keeps the image's bytes.
TEST(Windows, NameBytesAreWindows1252AndArgumentsUtf8) {
  ScratchDir dir;
  const std::string image = WriteImage(
      dir, {File("\xE9t\xE9.txt", "e"), File("\x80uro", "euro"), File("\x81undefined", "u"),
            Dir("\xC9", {File("\x9C", "oe")})});
  const std::string root = "sortie-\xC3\xA9";  // "sortie-é" as typed: UTF-8
  const RunResult r = RunExe({image, root}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out), Sorted({"Extracting " + root + "\\\xE9t\xE9.txt",
                                  "Extracting " + root + "\\\x80uro",
                                  "Extracting " + root + "\\\x81undefined",
                                  "Extracting " + root + "\\\xC9\\\x9C"}));
  // Wine keeps Windows names as UTF-8 on the Linux side.
  EXPECT_EQ(Tree(dir / root), (std::map<std::string, std::string>{
                                  {"\xC3\xA9t\xC3\xA9.txt", "e"},
                                  {"\xE2\x82\xACuro", "euro"},
                                  {"\xC2\x81undefined", "u"},
                                  {"\xC3\x89/", "<dir>"},
                                  {"\xC3\x89/\xC5\x93", "oe"}}));
}

// A file standing where one is extracted is replaced, never written into:
// a hard link's other name keeps its bytes, a link's target is untouched.
TEST(Windows, StandingFilesAreReplacedNotWrittenThrough) {
  ScratchDir dir;
  const std::string image =
      WriteImage(dir, {File("linked", "new bytes"), File("symlinked", "new bytes"), File("plain", "new")});
  ::mkdir((dir / "out").c_str(), 0777);
  ASSERT_TRUE(xdimg::WriteFile(dir / "victim", "old contents of the victim"));
  ASSERT_TRUE(xdimg::WriteFile(dir / "target", "old contents of the target"));
  ASSERT_TRUE(xdimg::WriteFile(dir / "out/plain", std::string(10000, 'o')));
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "out/linked").c_str()), 0);
  ASSERT_EQ(::symlink("../target", (dir / "out/symlinked").c_str()), 0);
  const RunResult r = RunExe({image, "out"}, dir.path());
  EXPECT_EQ(xdtest::FileContents(dir / "victim"), "old contents of the victim");
  EXPECT_EQ(xdtest::FileContents(dir / "target"), "old contents of the target");
  EXPECT_EQ(xdtest::FileContents(dir / "out/linked"), "new bytes");
  EXPECT_EQ(xdtest::FileContents(dir / "out/plain"), "new");
  EXPECT_NE(r.out.find("Extracting out\\linked\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Extracting out\\plain\n"), std::string::npos) << r.out;
  // Wine shows a Linux symbolic link as the file it points to; it is removed
  // and a new file made in its place, or refused: never written through.
  struct stat st;
  ASSERT_EQ(::lstat((dir / "out/symlinked").c_str(), &st), 0);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(xdtest::FileContents(dir / "out/symlinked"), "new bytes");
    EXPECT_EQ(r.status, 0) << r.out;
  } else {
    EXPECT_NE(r.out.find("ERROR 139: Could not create out\\symlinked\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
  }
}

// --sync=end flushes the run's files at the end, without the administrator
// rights a volume flush would take.
TEST(Windows, SyncAtTheEnd) {
  ScratchDir dir;
  const std::string image = WriteImage(dir, {File("a", "aa"), Dir("d", {File("b", "bbb")})});
  const RunResult r = RunExe({"--sync=end", image, "out"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Lines(r.out), Sorted({"Extracting out\\a", "Extracting out\\d\\b"}));
  EXPECT_EQ(xdtest::FileContents(dir / "out/a"), "aa");
  EXPECT_EQ(xdtest::FileContents(dir / "out/d/b"), "bbb");
}

}  // namespace
