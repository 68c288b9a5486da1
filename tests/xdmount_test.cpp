// xdmount through the kernel: every kind of source mounted and compared with
// xdunpack's extraction, reads at odd offsets and across sector and part
// boundaries, hostile images walked without a hang, and the ways a mount
// ends. Every mount is unmounted when its test ends, passed or failed.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"
#include "xdmount_util.h"

namespace {

using namespace xdmounttest;
using xdimg::Dir;
using xdimg::File;
using xdimg::Fill;
using xdimg::GenFile;
using xdimg::Node;
using xdimg::PutDirEnt;
using xdtest::ScratchDir;

constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDir = 0x10;
constexpr uint32_t kRoot = 33;

// ---- images ---------------------------------------------------------------------------

// The image's creation time: 2001-11-15 00:00:00.1234567 UTC.
constexpr int64_t kUnixTime = 1005782400;
constexpr uint64_t kFileTime = uint64_t{kUnixTime} * 10000000 + 116444736000000000ull + 1234567;

void SetTime(std::string& img, uint64_t fileTime) {
  xdimg::PutU32(img, 65536 + 28, static_cast<uint32_t>(fileTime));
  xdimg::PutU32(img, 65536 + 32, static_cast<uint32_t>(fileTime >> 32));
}

std::vector<Node> SampleTree() {
  return {
      File("readme.txt", "hello\n"),
      File("empty", ""),
      GenFile("big.bin", 3 * 2048 + 123, 7),
      GenFile("huge.bin", 300001, 8),
      Dir("media", {GenFile("intro.bik", 5000, 9), Dir("deep", {File("x", "x")}), Dir("void", {})}),
      Dir("Space and \xC3\xBCn\xC3\xAF", {File("name with spaces", "s")}),
  };
}

struct Sample {
  std::string bytes;          // the plain image
  uint64_t hugeOffset = 0;    // where huge.bin's data starts in it
};

Sample MakeSample(const ScratchDir& dir) {
  std::vector<xdimg::EntryPlacement> where;
  xdimg::WriteOptions opt;
  opt.placements = &where;
  EXPECT_TRUE(xdimg::WriteImage(dir / "sample.iso", SampleTree(), opt));
  Sample s;
  EXPECT_TRUE(xdtest::ReadFile(dir / "sample.iso", s.bytes));
  SetTime(s.bytes, kFileTime);
  for (const auto& p : where)
    if (p.path == "huge.bin") s.hugeOffset = uint64_t{p.sector} * kSector;
  EXPECT_NE(s.hugeOffset, 0u);
  return s;
}

struct Raw {
  std::string img;
  Raw() {
    xdimg::PutVolumeDescriptor(img, kRoot, 2048);
    Table(kRoot);
  }
  void Table(uint32_t s) { Fill(img, uint64_t{s} * kSector, kSector, 0xFF); }
  void Data(uint32_t s, const std::string& bytes) {
    img.resize(std::max<size_t>(img.size(), uint64_t{s} * kSector));
    img.replace(uint64_t{s} * kSector, bytes.size(), bytes);
  }
};

std::string Write(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
  EXPECT_TRUE(xdimg::WriteFile(dir / name, bytes));
  return dir / name;
}

// ---- the command line -------------------------------------------------------------------

TEST(XdMount, CommandLine) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  Sample s = MakeSample(dir);
  const std::string image = Write(dir, "game.iso", s.bytes);
  Write(dir, "short", std::string(100, '\0'));
  Write(dir, "zeros", std::string(200000, '\0'));
  Write(dir, "part.1.cci", "CCIM");
  ::mkdir((dir / "mnt").c_str(), 0755);
  const std::string hint = "Try 'xdmount --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "xdmount: no IMAGE given\n" + hint},
      {{"game.iso"}, 2, "xdmount: no MOUNTPOINT given\n" + hint},
      {{"game.iso", "mnt", "more"}, 2, "xdmount: unexpected argument 'more'\n" + hint},
      {{"-x", "game.iso", "mnt"}, 2, "xdmount: invalid option -- 'x'\n" + hint},
      {{"--nope", "game.iso", "mnt"}, 2, "xdmount: unrecognized option '--nope'\n" + hint},
      {{"game.iso", "mnt", "-o"}, 2, "xdmount: option requires an argument -- 'o'\n" + hint},
      {{"-o", "no_such_option", "game.iso", "mnt"}, 2, "fuse: unknown option(s): `-o no_such_option'\n" + hint},
      {{"missing.iso", "mnt"}, 1, "Error opening missing.iso\n"},
      {{"short", "mnt"}, 1, "short is too short to be an XDVDFS image: it ends before its volume descriptor\n"},
      {{"zeros", "mnt"}, 1,
       "zeros holds no XDVDFS filesystem: no volume descriptor signature, and no entries read from byte 0\n"},
      {{"part.1.cci", "mnt"}, 1, "Error opening part.1.cci: part.1.cci: not a CCI: no complete CCIM header\n"},
      {{"game.iso", "nowhere"}, 1, "xdmount: cannot mount on nowhere: No such file or directory\n"},
      {{"game.iso", "game.iso"}, 1, "xdmount: cannot mount on game.iso: Not a directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), XDMOUNT_BIN);
    const RunResult r = RunCommand(argv, dir.path());
    const bool mounted = IsMountPoint(dir / "mnt");
    EnsureUnmounted(dir / "mnt");
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(mounted) << c.err;
  }
  const RunResult help = xdtest::RunBinary(XDMOUNT_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: xdmount [OPTION]... IMAGE MOUNTPOINT\n", 0), 0u);
  const RunResult version = xdtest::RunBinary(XDMOUNT_BIN, {"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("xdmount ", 0), 0u);
}

// ---- every kind of source ------------------------------------------------------------

struct SourceKind {
  const char* name;
  // Writes the source of the sample image into dir; returns the path to mount.
  std::function<std::string(const ScratchDir&, const Sample&)> make;
  uint64_t partCut = 0;  // for a split set: where the first part ends
};

constexpr uint64_t kXgd3Start = 34078720;
constexpr uint64_t kCutInHuge = 100001;  // into huge.bin's data: odd, inside a sector

const SourceKind kKinds[] = {
    {"plain", [](const ScratchDir& d, const Sample& s) { return Write(d, "game.iso", s.bytes); }},
    {"xgd3-dump",
     [](const ScratchDir& d, const Sample& s) {
       const std::string path = d / "dump.iso";
       const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       EXPECT_EQ(::pwrite(fd, s.bytes.data(), s.bytes.size(), kXgd3Start), static_cast<ssize_t>(s.bytes.size()));
       ::close(fd);
       return path;
     }},
    {"split",
     [](const ScratchDir& d, const Sample& s) {
       const uint64_t cut = s.hugeOffset + kCutInHuge;
       Write(d, "game.2.iso", s.bytes.substr(cut));
       return Write(d, "game.1.iso", s.bytes.substr(0, cut));
     }},
    {"cci", [](const ScratchDir& d, const Sample& s) { return Write(d, "game.cci", MakeCci(s.bytes)); }},
};

class EverySource : public ::testing::TestWithParam<SourceKind> {};

TEST_P(EverySource, ShowsTheTreeAndReadsAnyRange) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  const Sample s = MakeSample(dir);
  Write(dir, "plain.iso", s.bytes);
  ASSERT_EQ(xdtest::RunTool({"plain.iso", "out"}, dir.path()).status, 0);
  const auto expected = xdtest::Tree(dir / "out");
  const std::string image = GetParam().make(dir, s);
  Mounted m(image, dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  EXPECT_EQ(xdtest::Tree(dir / "mnt"), expected);

  // Modes, owner, times, sizes; inode numbers unique.
  std::set<ino_t> inodes;
  for (const auto& [rel, contents] : expected) {
    const struct stat st = Stat(m / rel);
    const bool isDir = rel.back() == '/';
    EXPECT_EQ(st.st_mode, isDir ? (S_IFDIR | 0555u) : (S_IFREG | 0444u)) << rel;
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(st.st_mtim.tv_sec, kUnixTime) << rel;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700) << rel;
    EXPECT_EQ(st.st_atim.tv_sec, kUnixTime);
    EXPECT_EQ(st.st_ctim.tv_sec, kUnixTime);
    if (!isDir) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), contents.size()) << rel;
    }
    EXPECT_TRUE(inodes.insert(st.st_ino).second) << rel;
  }

  // Reads at odd offsets, across sectors, across the parts of a split set
  // (huge.bin holds the cut), and at and past the end; through the kernel's
  // cache and as asked (O_DIRECT).
  const uint64_t size = 300001;
  const std::pair<uint64_t, size_t> ranges[] = {
      {0, 1},          {1, 2046},         {2047, 2},  {2048, 2048},
      {4095, 4099},    {kCutInHuge - 3, 7}, {kCutInHuge, 1}, {kCutInHuge - 1, 70000},
      {size - 5, 10},  {size, 1},         {size + 4096, 3}, {0, size},
  };
  for (bool direct : {false, true}) {
    for (const auto& [off, n] : ranges) {
      const size_t want = off >= size ? 0 : std::min<uint64_t>(n, size - off);
      EXPECT_EQ(Pread(m / "huge.bin", off, n, direct), xdimg::GeneratedString(8, off, want))
          << GetParam().name << " at " << off << " direct " << direct;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EverySource, ::testing::ValuesIn(kKinds),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// A split set with a part missing in the middle is mounted as far as it is
// read, and the missing part is named first, on standard error.
TEST(XdMount, SplitSetWithAGapNamesTheMissingPart) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  const Sample s = MakeSample(dir);
  const uint64_t cut = s.hugeOffset + kCutInHuge;
  Write(dir, "game.1.iso", s.bytes.substr(0, cut));
  Write(dir, "game.3.iso", s.bytes.substr(cut));
  Mounted m(dir / "game.1.iso", dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  const std::string line = dir / "game.2.iso is missing: the set " + dir / "game.1.iso is read up to it\n";
  EXPECT_EQ(m.run.err.substr(0, line.size()), line) << m.run.err;
  EXPECT_EQ(m.run.err.find("missing", line.size()), std::string::npos) << m.run.err;
  EXPECT_EQ(Stat(m / "readme.txt").st_size, 6);
}

TEST(XdMount, ImagePackedByXdpackShowsItsTree) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "tree", SampleTree()));
  ASSERT_EQ(RunCommand({"env", "SOURCE_DATE_EPOCH=1700000000", XDPACK_BIN, "-q", dir / "tree", dir / "packed.iso"})
                .status,
            0);
  std::map<std::string, ino_t> inodes;
  {
    Mounted m(dir / "packed.iso", dir / "mnt");
    ASSERT_TRUE(m.Up()) << m.run.err;
    EXPECT_EQ(xdtest::Tree(dir / "mnt"), xdtest::Tree(dir / "tree"));
    EXPECT_EQ(Stat(m / "media/intro.bik").st_mtime, 1700000000);
    // Read-only, named after the image, of type fuse.xdmount.
    const std::string info = MountInfo(dir / "mnt");
    EXPECT_NE(info.find(" ro,"), std::string::npos) << info;
    EXPECT_NE(info.find(" - fuse.xdmount " + dir / "packed.iso "), std::string::npos) << info;
    for (const auto& [rel, contents] : xdtest::Tree(dir / "mnt")) inodes[rel] = Stat(m / rel).st_ino;
  }
  // The same numbers on the next mount.
  Mounted again(dir / "packed.iso", dir / "mnt");
  ASSERT_TRUE(again.Up()) << again.run.err;
  for (const auto& [rel, ino] : inodes) EXPECT_EQ(Stat(again / rel).st_ino, ino) << rel;
}

// ---- hostile images --------------------------------------------------------------------

// A directory leading back to its own table, another to the root's, and two
// unrelated directories sharing one table: every walk ends; the shared
// table is one directory (one inode) in two places; a loop shows empty.
TEST(Hostile, LoopsShowEmptyAndSharedTablesShowAsOne) {
  SKIP_WITHOUT_FUSE();
  Raw r;
  PutDirEnt(r.img, kRoot * kSector + 0, 0, 4, 40, 2048, kDir, "a");
  PutDirEnt(r.img, kRoot * kSector + 16, 0, 8, 40, 2048, kDir, "b");
  PutDirEnt(r.img, kRoot * kSector + 32, 0, 0, kRoot, 2048, kDir, "up");
  r.Table(40);
  PutDirEnt(r.img, 40 * kSector + 0, 4, 0, 50, 2, kFile, "f");
  PutDirEnt(r.img, 40 * kSector + 16, 0, 0, 40, 2048, kDir, "back");
  r.Data(50, "hi");
  ScratchDir dir;
  Mounted m(Write(dir, "loops.iso", r.img), dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  const RunResult find = Timed({"find", dir / "mnt"});
  EXPECT_EQ(find.status, 0) << find.err;
  std::vector<std::string> lines;
  std::istringstream in(find.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(dir.path().size()));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/mnt", "/mnt/a", "/mnt/a/back", "/mnt/a/f", "/mnt/b",
                                             "/mnt/b/back", "/mnt/b/f", "/mnt/up"}));
  const RunResult tar = Timed({"tar", "-cf", dir / "all.tar", "-C", dir / "mnt", "."});
  EXPECT_EQ(tar.status, 0) << tar.err;
  EXPECT_EQ(Stat(m / "a").st_ino, Stat(m / "b").st_ino);
  EXPECT_NE(Stat(m / "a/back").st_ino, Stat(m / "a").st_ino);
  EXPECT_TRUE(S_ISDIR(Stat(m / "a/back").st_mode));
  EXPECT_EQ(List(m / "a/back"), std::vector<std::string>{});
  EXPECT_EQ(List(m / "up"), std::vector<std::string>{});
  EXPECT_EQ(xdtest::FileContents(m / "b/f"), "hi");
}

// Damage fails the request that meets it, with EIO, and nothing else: a
// table past the image's end, file data past it, and a CCI sector that does
// not decode.
TEST(Hostile, DamageFailsOnlyTheRequestsThatMeetIt) {
  SKIP_WITHOUT_FUSE();
  Raw r;
  PutDirEnt(r.img, kRoot * kSector + 0, 0, 0, 9000, 2048, kDir, "far");
  PutDirEnt(r.img, kRoot * kSector + 20, 0, 0, 44, 6 * 2048, kFile, "bad.bin");
  PutDirEnt(r.img, kRoot * kSector + 44, 0, 0, 42, 5, kFile, "good");
  PutDirEnt(r.img, kRoot * kSector + 64, 0, 0, 50, 5000, kFile, "past-end.bin");
  std::string bad;
  for (int i = 0; i < 6 * 2048; ++i) bad += static_cast<char>('a' + i % 26);
  r.Data(42, "good!");
  r.Data(44, bad);
  r.Data(50, std::string(1000, 'p'));  // the CCI pads it to 2,048 bytes: 3,000 missing
  ScratchDir dir;
  // Sector 46 (bad.bin's bytes 4,096-6,143, the first half of its second
  // page) does not decode.
  Mounted m(Write(dir, "damaged.cci", MakeCci(r.img, {46})), dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  const std::string eio = "errno " + std::to_string(EIO);

  EXPECT_EQ(List(m / "far"), std::vector<std::string>{eio});
  EXPECT_EQ(Stat(m / "past-end.bin").st_size, 5000);
  EXPECT_EQ(Pread(m / "past-end.bin", 0, 2048, false), std::string(1000, 'p') + std::string(1048, '\0'));
  EXPECT_EQ(Pread(m / "past-end.bin", 2040, 20, false), eio);
  EXPECT_EQ(Pread(m / "bad.bin", 0, 4096, false), bad.substr(0, 4096));
  EXPECT_EQ(Pread(m / "bad.bin", 5000, 1, false), eio);  // a page holding sector 46
  EXPECT_EQ(Pread(m / "bad.bin", 4095, 1, true), bad.substr(4095, 1));
  EXPECT_EQ(Pread(m / "bad.bin", 4095, 2, true), eio);
  EXPECT_EQ(Pread(m / "bad.bin", 6144, 2048, true), bad.substr(6144, 2048));
  EXPECT_EQ(Pread(m / "bad.bin", 8192, 4096, false), bad.substr(8192, 4096));
  const RunResult cat = Timed({"cat", m / "bad.bin"});
  EXPECT_NE(cat.status, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  const RunResult find = Timed({"find", dir / "mnt"});
  EXPECT_EQ(find.status, 1) << find.err;  // "far" cannot be listed
  // Still serving.
  EXPECT_EQ(xdtest::FileContents(m / "good"), "good!");
  EXPECT_EQ(Pread(m / "bad.bin", 0, 6 * 2048, true), eio);
  EXPECT_EQ(Pread(m / "bad.bin", 10000, 100, true), bad.substr(10000, 100));
}

TEST(Hostile, TableCutByTheEndOfTheImageListsWhatItHolds) {
  SKIP_WITHOUT_FUSE();
  Raw r;
  PutDirEnt(r.img, kRoot * kSector, 0, 0, 40, 4096, kDir, "d");
  r.Table(40);
  PutDirEnt(r.img, 40 * kSector, 0, 4, 0, 0, kFile, "whole");
  PutDirEnt(r.img, 40 * kSector + 20, 0, 0, 0, 0, kFile, "cut-in-its-name");
  r.img.resize(40 * kSector + 38);
  ScratchDir dir;
  Mounted m(Write(dir, "cut.iso", r.img), dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  const std::string eio = "errno " + std::to_string(EIO);
  EXPECT_EQ(List(m / "d"), (std::vector<std::string>{"whole", eio}));
  EXPECT_EQ(Stat(m / "d/whole").st_size, 0);
  struct stat st {};
  EXPECT_EQ(::stat((m / "d/other").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
}

// Names no file can have are left out, and told once; names that differ
// in case only are two names, each found as itself.
TEST(Names, LeftOutAndLookedUpByteForByte) {
  SKIP_WITHOUT_FUSE();
  Raw r;
  const std::vector<std::string> names = {"..", "a\\b", "", ".", "x/y", "ok", "a", "A"};
  uint64_t at = kRoot * kSector;
  for (size_t i = 0; i < names.size(); ++i) {
    PutDirEnt(r.img, at, 0, 0, 40 + static_cast<uint32_t>(i), 1, kFile, names[i]);
    r.Data(40 + static_cast<uint32_t>(i), std::string(1, static_cast<char>('0' + i)));
    at += (14 + names[i].size() + 3) / 4 * 4;
  }
  ScratchDir dir;
  const std::string image = Write(dir, "names.iso", r.img);
  Foreground fg(image, dir / "mnt", dir / "err");
  ASSERT_TRUE(fg.WaitMounted());
  EXPECT_EQ(List(dir / "mnt"), (std::vector<std::string>{"ok", "a", "A"}));
  EXPECT_EQ(xdtest::FileContents(dir / "mnt/a"), "6");
  EXPECT_EQ(xdtest::FileContents(dir / "mnt/A"), "7");
  struct stat st {};
  EXPECT_EQ(::stat((dir / "mnt/OK").c_str(), &st), -1);
  EXPECT_EQ(List(dir / "mnt").size(), 3u);
  ::kill(fg.Pid(), SIGINT);
  EXPECT_EQ(fg.Wait(10), 0);
  const std::string err = xdtest::FileContents(dir / "err");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_NE(err.find("xdmount: Leaving out the entry at byte 67584 named \"..\": no file can have that name\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("named \"a\\x5Cb\""), std::string::npos) << err;
}

// A table whose listing is too large to keep, listed over many replies,
// each read from where the last stopped: every name once, in order, and
// the same when listed again; and names are found in it.
TEST(Names, TableTooLargeToKeepIsListedWhole) {
  SKIP_WITHOUT_FUSE();
  Raw r;
  const size_t count = 30000, perSector = 7, slot = 272;  // entries of 14 + 255 bytes
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    names.push_back(std::string(6 - number.size(), '0') + number + std::string(249, 'n'));
    const uint32_t sector = kRoot + static_cast<uint32_t>(i / perSector);
    if (i % perSector == 0) r.Table(sector);
    PutDirEnt(r.img, sector * kSector + i % perSector * slot, 0, 0, 0, 0, kFile, names.back());
  }
  xdimg::PutVolumeDescriptor(r.img, kRoot, static_cast<uint32_t>((count + perSector - 1) / perSector * kSector));
  ScratchDir dir;
  Mounted m(Write(dir, "wide.iso", r.img), dir / "mnt");
  ASSERT_TRUE(m.Up()) << m.run.err;
  EXPECT_EQ(List(dir / "mnt"), names);
  EXPECT_EQ(Stat(m / names[count - 1]).st_size, 0);
  EXPECT_EQ(Stat(m / names[12345]).st_size, 0);
  EXPECT_EQ(List(dir / "mnt"), names);
}

// ---- ending a mount -----------------------------------------------------------------------

TEST(Ending, ForegroundStopsOnSignalsAndOnUnmount) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  const std::string image = Write(dir, "game.iso", MakeSample(dir).bytes);
  for (const std::string how : {"SIGINT", "SIGTERM", "fusermount3 -u"}) {
    Foreground fg(image, dir / "mnt", dir / "err");
    ASSERT_TRUE(fg.WaitMounted()) << how;
    EXPECT_EQ(xdtest::FileContents(dir / "mnt/readme.txt"), "hello\n");
    if (how == "SIGINT") ::kill(fg.Pid(), SIGINT);
    if (how == "SIGTERM") ::kill(fg.Pid(), SIGTERM);
    if (how == "fusermount3 -u") {
      EXPECT_EQ(RunCommand({"fusermount3", "-u", dir / "mnt"}).status, 0);
    }
    EXPECT_EQ(fg.Wait(10), 0) << how;
    EXPECT_FALSE(IsMountPoint(dir / "mnt")) << how;
    EXPECT_EQ(xdtest::FileContents(dir / "err"), "") << how;
  }
}

// While a file is open the mount is busy: a plain unmount fails and the
// mount serves on; a lazy one detaches it, the open file still reads, and
// the process ends once it is closed.
TEST(Ending, UnmountWhileAFileIsOpen) {
  SKIP_WITHOUT_FUSE();
  ScratchDir dir;
  const std::string image = Write(dir, "game.iso", MakeSample(dir).bytes);
  Foreground fg(image, dir / "mnt", dir / "err");
  ASSERT_TRUE(fg.WaitMounted());
  const int fd = ::open((dir / "mnt/huge.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const RunResult busy = RunCommand({"fusermount3", "-u", dir / "mnt"});
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
  EXPECT_TRUE(IsMountPoint(dir / "mnt"));
  EXPECT_EQ(xdtest::FileContents(dir / "mnt/readme.txt"), "hello\n");
  EXPECT_EQ(RunCommand({"fusermount3", "-uz", dir / "mnt"}).status, 0);
  EXPECT_FALSE(IsMountPoint(dir / "mnt"));
  std::string buf(5000, '\0');
  EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 200000), 5000);
  EXPECT_EQ(buf, xdimg::GeneratedString(8, 200000, 5000));
  EXPECT_EQ(fg.Wait(0), Foreground::kRunning);
  ::close(fd);
  EXPECT_EQ(fg.Wait(10), 0);
}

}  // namespace
