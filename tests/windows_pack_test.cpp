// The Windows build of xdpack, run under wine, and the Windows xdunpack on
// containers: names packed from a Windows tree become Windows-1252 bytes in
// the image (the mirror of how xdunpack.exe names the files it extracts), a
// name Windows-1252 cannot hold is refused, and images are read and
// rewritten from a CCI and from a split set as from a plain file.
//
// Wine shows Linux names, which are UTF-8, as the characters they spell.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;
using xdtest::RunResult;
using xdtest::ScratchDir;
using xdtest::Tree;

constexpr size_t kSector = 2048;

// Runs one of the .exe tools with its output as it is, '\' separators and all.
RunResult RunExe(const char* bin, const std::vector<std::string>& args, const std::string& cwd) {
  ::setenv("XD_RAW_OUTPUT", "1", 1);
  RunResult r = xdtest::RunBinary(bin, args, cwd);
  ::unsetenv("XD_RAW_OUTPUT");
  return r;
}
RunResult Pack(const std::vector<std::string>& args, const std::string& cwd) {
  return RunExe(XDPACK_BIN, args, cwd);
}
RunResult Unpack(const std::vector<std::string>& args, const std::string& cwd) {
  return RunExe(XDUNPACK_BIN, args, cwd);
}

// The lines of an output, sorted, empty ones left out.
std::vector<std::string> SortedLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool HasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Each name as the Linux side holds it (UTF-8), and the Windows-1252 bytes
// the image must hold for it. "Ã©" is C3 A9 in Windows-1252, which read as
// UTF-8 would be "é": a path joined from it must still name its own file.
struct HeldName {
  std::string onDisk, inImage;
} const kHeldNames[] = {
    {"\xC3\xA9t\xC3\xA9.txt", "\xE9t\xE9.txt"},  // été.txt
    {"\xE2\x82\xACuro", "\x80uro"},              // €uro: 0x80
    {"\xC2\x81undefined", "\x81undefined"},      // U+0081: one of the five undefined bytes
    {"\xC3\x83\xC2\xA9", "\xC3\xA9"},            // Ã©
    {"\xC3\xA9", "\xE9"},                        // é
    {"plain.txt", "plain.txt"},
};

// A tree of names Windows-1252 holds goes into the image as those bytes;
// xdunpack.exe lists those bytes (with '/' between names, as --list does
// everywhere) and extracts the same tree again. The root
// typed is UTF-8 and may hold any character.
TEST(WindowsPack, NamesBecomeWindows1252Bytes) {
  ScratchDir dir;
  const std::string root = "src-\xE6\x97\xA5";  // "src-日": the root is no name of the image
  std::vector<Node> files;
  std::vector<std::string> listed, added;
  for (const HeldName& n : kHeldNames) {
    files.push_back(File(n.onDisk, "contents of " + n.inImage));
    listed.push_back("\xC9/" + n.inImage);
    added.push_back("Adding " + root + "\\\xC9\\" + n.inImage);
  }
  ASSERT_TRUE(xdimg::WriteTree(dir / root, {Dir("\xC3\x89", files), File("\xC5\x93", "oe")}));  // É, œ
  listed.push_back("\xC9/");
  listed.push_back("\x9C");
  added.push_back("Adding " + root + "\\\x9C");

  const RunResult packed = Pack({root, "image.xiso"}, dir.path());
  EXPECT_EQ(packed.status, 0) << packed.out;
  for (const std::string& line : added)
    EXPECT_TRUE(HasLine(packed.out, line)) << line << "\n" << packed.out;

  const RunResult list = Unpack({"--list", "image.xiso"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(SortedLines(list.out), Sorted(listed));

  const RunResult unpacked = Unpack({"image.xiso", "out"}, dir.path());
  EXPECT_EQ(unpacked.status, 0) << unpacked.out;
  EXPECT_EQ(Tree(dir / "out"), Tree(dir / root));
  EXPECT_EQ(xdtest::FileContents(dir / "out/\xC3\x89/\xC3\x83\xC2\xA9"), "contents of \xC3\xA9");
}

// A name with a character Windows-1252 lacks cannot be written as the
// image's bytes: it is refused by name, status 1, and no image is left.
TEST(WindowsPack, NamesOutsideWindows1252AreRefused) {
  const std::string refused[] = {
      "\xE6\x97\xA5\xE6\x9C\xAC.txt",  // 日本.txt
      "\xC2\x80",                      // U+0080: byte 0x80 is the euro sign
      "\xF0\x9F\x98\x80",              // an emoji: a surrogate pair in UTF-16
      "\xC5\x81\xC3\xB3" "d\xC5\xBA",   // Łódź: ó is held, Ł and ź are not
  };
  ScratchDir dir;
  std::vector<Node> nodes = {File("ok.txt", "fine"), Dir("\xE4\xB8\xAD", {File("inside", "x")})};  // 中
  std::vector<std::string> lines = {"No image written.",
                                    "Refusing src\\\xE4\xB8\xAD\\: its name holds a character "
                                    "Windows-1252 cannot hold"};
  for (const std::string& n : refused) {
    nodes.push_back(File(n, "refused"));
    lines.push_back("Refusing src\\" + n + ": its name holds a character Windows-1252 cannot hold");
  }
  ASSERT_TRUE(xdimg::WriteTree(dir / "src", nodes));
  const auto before = Tree(dir.path());

  const RunResult r = Pack({"src", "image.xiso"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(SortedLines(r.out), Sorted(lines));
  EXPECT_EQ(Tree(dir.path()), before);  // no image, no temporary file
}

// ---- containers ---------------------------------------------------------------------

// A CCI of a plain image: each sector LZ4-compressed when that saves room,
// else stored; the index behind the blocks, its last entry pointing at itself.
std::string MakeCci(const std::string& image) {
  const uint64_t sectors = image.size() / kSector;
  std::string out(32, '\0');
  std::vector<uint32_t> index;
  std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(kSector)));
  for (uint64_t i = 0; i < sectors; ++i) {
    const char* sector = image.data() + i * kSector;
    const int n = LZ4_compress_default(sector, packed.data(), kSector, static_cast<int>(packed.size()));
    const uint32_t pos = static_cast<uint32_t>(out.size() >> 2);
    if (n > 0 && static_cast<size_t>(n) + 4 < kSector) {
      const unsigned pad = (4 - (1 + n) % 4) % 4;
      index.push_back(pos | 0x80000000u);
      out.push_back(static_cast<char>(pad));
      out.append(packed.data(), static_cast<size_t>(n));
      out.append(pad, '\0');
    } else {
      index.push_back(pos);
      out.append(sector, kSector);
    }
  }
  const uint64_t indexOffset = out.size();
  index.push_back(static_cast<uint32_t>(indexOffset >> 2));
  for (uint32_t e : index) out.append(reinterpret_cast<const char*>(&e), 4);  // little-endian host
  const uint32_t headerSize = 32, blockSize = kSector;
  const uint64_t bytes = sectors * kSector;
  std::memcpy(&out[0], "CCIM", 4);
  std::memcpy(&out[4], &headerSize, 4);
  std::memcpy(&out[8], &bytes, 8);
  std::memcpy(&out[16], &indexOffset, 8);
  std::memcpy(&out[24], &blockSize, 4);
  out[28] = 1;  // version
  out[29] = 2;  // index alignment
  return out;
}

// The image the container tests start from, game.iso in dir, with the tree
// xdunpack.exe makes of it in dir/want; returns the image's bytes. Its data
// has sectors LZ4 shrinks and sectors it cannot.
std::string MakeGame(const ScratchDir& dir) {
  std::vector<Node> nodes = {Dir("media", {GenFile("noise.bin", 9000, 7), File("small", "s")}),
                             File("zeros.bin", std::string(3 * kSector + 5, '\0'))};
  // What xdunpack.exe makes of it: "été.txt", UTF-8 on the Linux side.
  nodes.push_back(File("\xC3\xA9t\xC3\xA9.txt", "e"));
  EXPECT_TRUE(xdimg::WriteTree(dir / "want", nodes));
  nodes.back().name = "\xE9t\xE9.txt";
  EXPECT_TRUE(xdimg::WriteImage(dir / "game.iso", nodes));
  std::string image;
  EXPECT_TRUE(xdtest::ReadFile(dir / "game.iso", image));
  EXPECT_EQ(image.size() % kSector, 0u);
  return image;
}

// What xdpack.exe makes of the plain game.iso: every form of the same
// image rewrites into these bytes (a rewrite keeps the input's creation time).
std::string Rewritten(const ScratchDir& dir) {
  const RunResult r = Pack({"-q", "game.iso", "plain.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  return xdtest::FileContents(dir / "plain.xiso");
}

// xdunpack.exe names the container and extracts the game's tree from it;
// xdpack.exe rewrites it into the plain image's bytes.
void ExpectReadsAsGame(const ScratchDir& dir, const std::string& input, const std::string& container,
                       const std::string& rewritten) {
  SCOPED_TRACE(input);
  const RunResult info = Unpack({"--info", input}, dir.path());
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Container: " + container + ","), std::string::npos) << info.out;
  ScratchDir::RemoveTree(dir / "out");
  const RunResult r = Unpack({input, "out"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Tree(dir / "out"), Tree(dir / "want"));
  const RunResult p = Pack({"-q", input, "again.xiso"}, dir.path());
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(xdtest::FileContents(dir / "again.xiso"), rewritten);
}

// One image as a plain file, as a CCI made here and as a split set.
TEST(WindowsContainers, ReadAndRewriteEachForm) {
  ScratchDir dir;
  const std::string image = MakeGame(dir);
  const std::string cci = MakeCci(image);
  ASSERT_LT(cci.size(), image.size());
  ASSERT_TRUE(xdimg::WriteFile(dir / "game.cci", cci));
  // The set's cut falls inside file data, off a sector boundary.
  const size_t cut = image.size() - 5 * kSector - 700;
  ASSERT_TRUE(xdimg::WriteFile(dir / "game.1.iso", image.substr(0, cut)));
  ASSERT_TRUE(xdimg::WriteFile(dir / "game.2.iso", image.substr(cut)));
  const std::string rewritten = Rewritten(dir);
  ExpectReadsAsGame(dir, "game.iso", "plain file, 1 part", rewritten);
  ExpectReadsAsGame(dir, "game.cci", "CCI, 1 part", rewritten);
  ExpectReadsAsGame(dir, "game.1.iso", "split image, 2 parts", rewritten);
}

// xdpack.exe writes CCIs, compressing on several threads or one into the
// same bytes, and split CCI sets; xdunpack.exe reads each back.
TEST(WindowsContainers, XdpackWritesCci) {
  ScratchDir dir;
  MakeGame(dir);
  const std::string rewritten = Rewritten(dir);
  const struct {
    std::vector<std::string> args;
    std::string read, container;
  } runs[] = {
      {{"--format=cci", "-j", "3", "game.iso", "threads.img"}, "threads.img", "CCI, 1 part"},
      {{"-j1", "game.iso", "one.cci"}, "one.cci", "CCI, 1 part"},
      {{"--split=8192", "game.iso", "set.cci"}, "set.1.cci", "CCI, 2 parts"},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args = run.args;
    args.insert(args.begin(), "-q");
    const RunResult r = Pack(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectReadsAsGame(dir, run.read, run.container, rewritten);
  }
  EXPECT_EQ(xdtest::FileContents(dir / "threads.img"), xdtest::FileContents(dir / "one.cci"));
}

}  // namespace
