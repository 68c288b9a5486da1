// xdpack's output formats: CCI (read back by the tests' own decoder), split
// sets, kept layouts, and what a failed or interrupted run leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cci_decoder.h"
#include "container_writer.h"
#include "host/host.h"
#include "image_writer.h"
#include "sink.h"
#include "source/source.h"
#include "test_util.h"
#include "writer.h"

namespace {

using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdtest::FileContents;
using xdtest::RunBinary;
using xdtest::RunTool;
using xdtest::ScratchDir;
using xdtest::Tree;

constexpr uint64_t kSector = 2048;
const std::string kHint = "Try 'xdpack --help' for more information.\n";

using xdtest::Pack;

using xdtest::Epoch;

std::string SampleDir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/")) + "/examples/sample";
}

// What a layout can get wrong: sizes around a sector, files of no bytes,
// empty and nested directories, sectors that compress and ones that do not.
std::vector<xdimg::Node> Crossing() {
  return {GenFile("default.xbe", 5000, 1), File("zero", ""), GenFile("one", 1, 2),
          GenFile("s2047", 2047, 3), GenFile("s2048", 2048, 4), GenFile("s2049", 2049, 5),
          File("zeros", std::string(3 * kSector + 7, '\0')), Dir("empty", {}),
          Dir("d", {GenFile("big", 100000, 6), Dir("e", {}), File("z", ""),
                    File("text", std::string(9000, 'x'))})};
}

// The names in dir, sorted; temporary files and parts show up here.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, contents] : Tree(dir)) names.push_back(path);
  return names;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// NAME.1.EXT, NAME.2.EXT, ... for as long as they exist.
std::vector<std::string> PartsOf(const std::string& out) {
  std::vector<std::string> parts;
  while (Exists(xd::SplitPartPath(out, parts.size() + 1)))
    parts.push_back(xd::SplitPartPath(out, parts.size() + 1));
  return parts;
}

std::string Decoded(const std::vector<std::string>& paths, int level = 0) {
  std::string sectors, why;
  EXPECT_TRUE(xdcci::DecodeCciSet(paths, sectors, &why, level)) << why;
  return sectors;
}

uint32_t U32(const std::string& b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Places the bytes of `fs` at byte `base` of a new sparse file, after a video
// partition of 0x5A bytes, as a full-disc dump holds its filesystem.
void WriteDump(const std::string& fs, const std::string& to, uint64_t base) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(base)), 0);
  const std::string video(std::min<uint64_t>(base, 65536), 'Z');
  ASSERT_EQ(::pwrite(fd, video.data(), video.size(), 0), static_cast<ssize_t>(video.size()));
  ASSERT_EQ(::pwrite(fd, fs.data(), fs.size(), static_cast<off_t>(base)),
            static_cast<ssize_t>(fs.size()));
  ::close(fd);
}

// ---- the decoder itself -------------------------------------------------------------

TEST(CciDecoder, TakesXdpackOutputAndRefusesEveryBrokenRule) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "src", Crossing()));
  ASSERT_EQ(Pack({"-q", "src", "good.cci"}, dir.path()).status, 0);
  const std::string good = FileContents(dir / "good.cci");
  xdcci::Decoded d;
  std::string why;
  ASSERT_TRUE(xdcci::DecodeCci(good, d, &why, 12)) << why;
  EXPECT_GT(d.stored, 0u);
  EXPECT_GT(d.compressed, 0u);
  EXPECT_EQ(d.sectors.size(), U32(good, 8));

  // Where things lie: the index, a stored block, a compressed block with padding.
  const uint64_t index = U32(good, 16);
  const uint64_t sectors = (good.size() - index) / 4 - 1;
  uint64_t stored = 0, padded = 0;
  for (uint64_t s = 0; s < sectors; ++s) {
    const uint32_t e = U32(good, index + 4 * s);
    const uint64_t pos = uint64_t{e & 0x7FFFFFFF} << 2;
    if ((e & 0x80000000) == 0 && stored == 0) stored = s;
    if ((e & 0x80000000) != 0 && good[pos] != 0 && padded == 0) padded = s;
  }
  ASSERT_NE(stored, 0u);
  ASSERT_NE(padded, 0u);
  auto pos = [&](uint64_t s) { return uint64_t{U32(good, index + 4 * s) & 0x7FFFFFFF} << 2; };
  auto put = [](uint64_t at, std::string bytes) {
    return [at, bytes](std::string& f) { f.replace(at, bytes.size(), bytes); };
  };
  auto flip = [](uint64_t at, uint8_t bit) {
    return [at, bit](std::string& f) { f[at] = static_cast<char>(f[at] ^ bit); };
  };
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"magic", put(0, "CCIX")},
      {"header size", flip(4, 1)},
      {"size of the sectors", flip(9, 8)},
      {"index offset", flip(16, 4)},
      {"block size", flip(25, 8)},
      {"version", flip(28, 2)},
      {"index shift", flip(29, 1)},
      {"reserved bytes", flip(31, 1)},
      {"sentinel", flip(good.size() - 4, 1)},
      {"a byte after the index", [](std::string& f) { f += '\0'; }},
      {"a stored block marked compressed", flip(index + 4 * stored + 3, 0x80)},
      {"a compressed block marked stored", flip(index + 4 * padded + 3, 0x80)},
      {"padding count above 3", put(pos(padded), "\x04")},
      {"a padding count that leaves the block's end as LZ4",
       put(pos(padded), std::string(1, '\0'))},
      {"a padding byte not zero", put(pos(padded + 1) - 1, "\x01")},
      {"a damaged LZ4 block", flip(pos(padded) + 1, 0x10)},
      {"an entry out of place", flip(index + 4 * stored, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    c.damage(bad);
    EXPECT_FALSE(xdcci::DecodeCci(bad, d, &why)) << "taken";
  }

  // Blocks made by the tests' container writer: a form of 2,040 bytes or
  // more, a block one byte short, and sectors stored that LZ4 HC shrinks.
  ASSERT_TRUE(xdimg::WriteFile(
      dir / "plain.iso", std::string(kSector, 'x') + xdimg::GeneratedString(7, 0, 3 * kSector)));
  auto every = [](xdcont::Codec c) {
    xdcont::Options o;
    o.codec = [c](uint64_t, const std::string&) { return c; };
    return o;
  };
  xdcont::Options shortBlock;
  shortBlock.replace[1] = xdcont::CciBlock(xdcont::LibraryLz4(std::string(2047, 'q')));
  const struct {
    const char* what;
    xdcont::Options opt;
    int level;
  } made[] = {
      {"literal-only block", every(xdcont::Codec::Literal), 0},
      {"block one byte short", shortBlock, 0},
      {"compressible sector stored", every(xdcont::Codec::Stored), 12},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.what);
    ASSERT_TRUE(xdcont::WriteCci(dir / "plain.iso", dir / "made.cci", m.opt, nullptr, &why)) << why;
    EXPECT_FALSE(xdcci::DecodeCciFile(dir / "made.cci", d, &why, m.level)) << "taken";
  }
}

// ---- round trips -----------------------------------------------------------------------

// A CCI holds exactly the sectors of the plain image the same command
// writes, decompresses to it, and extracts to the tree it was made from.
TEST(PackFormats, DirectoryToCciToPlainToTree) {
  Epoch epoch;
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "gen", Crossing()));
  for (const std::string& src : {SampleDir(), dir / "gen"}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(Pack({"-q", src, "out.cci"}, dir.path()).status, 0);
    ASSERT_EQ(Pack({"-q", "--format=iso", src, "plain.cci"}, dir.path()).status, 0);
    ASSERT_EQ(Pack({"-q", "--format=cci", src, "forced.iso"}, dir.path()).status, 0);
    const std::string plain = FileContents(dir / "plain.cci");
    EXPECT_EQ(plain.size() % kSector, 0u);
    EXPECT_EQ(Decoded({dir / "out.cci"}, 12), plain);
    EXPECT_EQ(FileContents(dir / "forced.iso"), FileContents(dir / "out.cci"));
    ASSERT_EQ(Pack({"-q", "out.cci", "back.iso"}, dir.path()).status, 0);
    EXPECT_EQ(FileContents(dir / "back.iso"), plain);
    for (const char* image : {"out.cci", "back.iso"}) {
      ScratchDir::RemoveTree(dir / "x");
      ASSERT_EQ(RunTool({"-q", "--sync=none", image, "x"}, dir.path()).status, 0) << image;
      EXPECT_EQ(Tree(dir / "x"), Tree(src)) << image;
    }
  }
}

// Every kind of input is written in both formats, and each gives the
// sectors of the plain rewrite.
TEST(PackFormats, EveryInputKindInBothFormats) {
  ScratchDir dir;
  xdimg::WriteOptions opt;
  opt.order = xdimg::Order::LevelOrder;
  opt.dataStartSector = 300;
  ASSERT_TRUE(xdimg::WriteImage(dir / "game.iso", Crossing(), opt));
  ASSERT_EQ(Pack({"-q", "game.iso", "re.iso"}, dir.path()).status, 0);
  const std::string game = FileContents(dir / "game.iso"), re = FileContents(dir / "re.iso");
  ASSERT_NE(re, game);  // laid out anew
  std::string why;
  WriteDump(game, dir / "dump.iso", 0xFD90000);
  ASSERT_TRUE(xdcont::WriteSplit(dir / "game.iso", dir / "split.1.iso", {70001, 300000}, &why))
      << why;
  xdcont::Options cuts;
  cuts.cuts = {40, 200};
  ASSERT_TRUE(xdcont::WriteCci(dir / "game.iso", dir / "c.cci", {}, nullptr, &why)) << why;
  ASSERT_TRUE(xdcont::WriteCci(dir / "game.iso", dir / "cs.1.cci", cuts, nullptr, &why)) << why;
  ASSERT_TRUE(xdcont::WriteCso(dir / "game.iso", dir / "c.cso", {}, nullptr, &why)) << why;
  ASSERT_EQ(Pack({"-q", "game.iso", "own.cci"}, dir.path()).status, 0);
  for (const char* in :
       {"game.iso", "dump.iso", "split.1.iso", "c.cci", "cs.1.cci", "c.cso", "own.cci"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(Pack({"-q", in, "o.iso"}, dir.path()).status, 0);
    ASSERT_EQ(Pack({"-q", in, "o.cci"}, dir.path()).status, 0);
    EXPECT_EQ(FileContents(dir / "o.iso"), re);
    EXPECT_EQ(Decoded({dir / "o.cci"}, 12), re);
  }
}

// ---- --keep-layout ----------------------------------------------------------------------

// A dump of each kind, with junk wherever its filesystem uses nothing: the
// kept image holds the used sectors in place, zeros elsewhere, and ends
// with the last used sector. An input cut inside that sector keeps what it
// holds of it.
TEST(KeepLayout, UsedSectorsInPlaceTheRestZero) {
  ScratchDir dir;
  std::vector<xdimg::EntryPlacement> placed;
  xdimg::WriteOptions opt;
  opt.order = xdimg::Order::LevelOrder;
  opt.dataStartSector = 120;
  opt.placements = &placed;
  std::vector<xdimg::Node> tree = Crossing();
  tree.push_back(Dir("pad", {}, xdimg::EmptyStyle::PaddingTable));
  tree.push_back(GenFile("last", 3000, 9));  // the level order's last: its data ends the image
  ASSERT_TRUE(xdimg::WriteImage(dir / "fs.iso", tree, opt));
  std::string fs = FileContents(dir / "fs.iso");
  std::vector<bool> used(fs.size() / kSector + 3, false);
  uint64_t usedEnd = 0;  // the end of the last used byte
  auto use = [&](uint64_t sector, uint64_t size) {
    for (uint64_t s = sector; s < sector + (size + kSector - 1) / kSector; ++s) used[s] = true;
    if (size != 0) usedEnd = std::max(usedEnd, sector * kSector + size);
  };
  use(32, kSector);
  use(U32(fs, 65536 + 20), U32(fs, 65536 + 24));
  for (const auto& p : placed) use(p.sector, p.size);
  ASSERT_NE(usedEnd % kSector, 0u);
  fs.resize(used.size() * kSector);  // and three sectors of junk behind
  for (uint64_t s = 0; s < used.size(); ++s)
    if (!used[s]) fs.replace(s * kSector, kSector, xdimg::GeneratedString(s, 0, kSector));
  const uint64_t end = (usedEnd + kSector - 1) / kSector * kSector;
  std::string kept(end, '\0');
  for (uint64_t s = 0; s < end / kSector; ++s)
    if (used[s]) kept.replace(s * kSector, kSector, fs, s * kSector, kSector);
  std::string cutKept = kept;
  std::fill(cutKept.begin() + static_cast<ptrdiff_t>(usedEnd), cutKept.end(), '\0');

  const struct {
    uint64_t base;
    bool cut;  // the input ends with the last used byte
  } cases[] = {{0, false}, {0x18300000, false}, {0xFD90000, false}, {0x2080000, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    SCOPED_TRACE(c.cut);
    WriteDump(c.cut ? fs.substr(0, usedEnd) : fs, dir / "in.iso", c.base);
    ASSERT_EQ(Pack({"-q", "--keep-layout", "in.iso", "k.iso"}, dir.path()).status, 0);
    ASSERT_EQ(Pack({"-q", "--keep-layout", "in.iso", "k.cci"}, dir.path()).status, 0);
    const std::string& want = c.cut ? cutKept : kept;
    EXPECT_TRUE(FileContents(dir / "k.iso") == want);
    EXPECT_TRUE(Decoded({dir / "k.cci"}, 12) == want);
  }
  const auto r = Pack({"--keep-layout", dir.path(), "k2.iso"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "xdpack: --keep-layout takes an image, not a directory\n" + kHint);
  EXPECT_FALSE(Exists(dir / "k2.iso"));
}

// ---- --split ----------------------------------------------------------------------------

// A root table of four sectors (33-36: 30 entries of 216 bytes, 9 to a
// sector) and files of ten sectors each from sector 37: a part boundary
// every 35 sectors falls first inside the table, then inside files.
std::vector<xdimg::Node> Wide() {
  std::vector<xdimg::Node> t;
  for (int i = 0; i < 30; ++i)
    t.push_back(GenFile(std::string(198, 'n') + std::to_string(10 + i), 20000, i));
  return t;
}

// The length of the first block of a CCI part.
uint64_t FirstBlock(const std::string& part) {
  const std::string f = FileContents(part);
  const uint64_t index = U32(f, 16);
  return ((U32(f, index + 4) & 0x7FFFFFFF) - (U32(f, index) & 0x7FFFFFFF)) * 4;
}

TEST(Split, PartsWithinBytesJoinToTheWholeImage) {
  Epoch epoch;
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "src", Wide()));
  ASSERT_EQ(Pack({"-q", "src", "whole.iso"}, dir.path()).status, 0);
  const std::string whole = FileContents(dir / "whole.iso");
  ASSERT_EQ(U32(whole, 65536 + 20), 33u);
  ASSERT_EQ(U32(whole, 65536 + 24), 4 * kSector);
  ASSERT_EQ(whole.size(), 337 * kSector);

  const struct {
    const char* out;
    uint64_t bytes;
  } cases[] = {{"game.iso", 35 * kSector + 100}, {"game.cci", 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir / c.out;
    for (int k = 1; k <= 60; ++k) ASSERT_TRUE(xdimg::WriteFile(xd::SplitPartPath(out, k), "old"));
    ASSERT_EQ(Pack({"-q", "--split=" + std::to_string(c.bytes), "src", c.out}, dir.path()).status,
              0);
    const std::vector<std::string> parts = PartsOf(out);
    ASSERT_GE(parts.size(), 10u);  // plain: 9 of 35 sectors and one of 22
    for (size_t k = parts.size() + 1; k <= 60; ++k)
      EXPECT_FALSE(Exists(xd::SplitPartPath(out, k))) << k;
    EXPECT_FALSE(Exists(out));
    const bool cci = std::string(c.out).ends_with(".cci");
    std::string joined;
    for (size_t k = 0; k < parts.size(); ++k) {
      const std::string part = FileContents(parts[k]);
      EXPECT_LE(part.size(), c.bytes) << parts[k];
      joined += part;
      if (!cci) {  // whole sectors; every part but the last as many as fit
        EXPECT_EQ(part.size() % kSector, 0u) << parts[k];
        EXPECT_EQ(part.size(), k + 1 < parts.size() ? 35 * kSector : 22 * kSector) << parts[k];
      } else if (k + 1 < parts.size()) {  // the next block would not fit
        EXPECT_GT(part.size() + 4 + FirstBlock(parts[k + 1]), c.bytes) << parts[k];
      }
    }
    EXPECT_TRUE((cci ? Decoded(parts, 12) : joined) == whole);
    ScratchDir::RemoveTree(dir / "x");
    ASSERT_EQ(RunTool({"-q", "--sync=none", parts[0], "x"}, dir.path()).status, 0);
    EXPECT_EQ(Tree(dir / "x"), Tree(dir / "src"));
  }
  // What fits in one part is written as IMAGE itself.
  for (const char* one : {"one.iso", "one.cci"}) {
    ASSERT_EQ(Pack({"-q", "--split", "src", one}, dir.path()).status, 0);
    EXPECT_FALSE(Exists(xd::SplitPartPath(dir / one, 1)));
    EXPECT_TRUE((one[4] == 'c' ? Decoded({dir / one}) : FileContents(dir / one)) == whole);
  }
}

TEST(Split, PartNames) {
  const struct {
    const char* out;
    const char* part3;
  } cases[] = {{"game.iso", "game.3.iso"}, {"d/game.cci", "d/game.3.cci"}, {"game", "game.3"},
               {"a.b/game", "a.b/game.3"}, {"x.y.iso", "x.y.3.iso"}};
  for (const auto& c : cases) EXPECT_EQ(xd::SplitPartPath(c.out, 3), c.part3);
}

// ---- threads, levels, option values -------------------------------------------------------

TEST(PackFormats, SameBytesOnAnyNumberOfThreadsAndValidAtEveryLevel) {
  Epoch epoch;
  ScratchDir dir;
  // 9 MiB: more than two batches of 2,048 sectors, zeros and stretches that
  // do not compress.
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0777), 0);
  const int fd = ::open((dir / "src/mixed").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 9 << 20), 0);
  for (int i = 0; i < 9; ++i) {
    const std::string chunk = xdimg::GeneratedString(i, 0, 100000);
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), (i << 20) + 777), 100000);
  }
  ::close(fd);
  for (const char* j : {"1", "2", "7"})
    ASSERT_EQ(Pack({"-q", "-j", j, "src", std::string("j") + j + ".cci"}, dir.path()).status, 0);
  const std::string one = FileContents(dir / "j1.cci");
  EXPECT_TRUE(FileContents(dir / "j2.cci") == one);
  EXPECT_TRUE(FileContents(dir / "j7.cci") == one);
  ASSERT_EQ(Pack({"-q", "--level=1", "src", "l1.cci"}, dir.path()).status, 0);
  EXPECT_TRUE(Decoded({dir / "l1.cci"}, 1) == Decoded({dir / "j1.cci"}, 12));
}

TEST(PackFormats, BadOptionValuesAreUsageErrors) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "src", {File("f", "x")}));
  const std::vector<std::vector<std::string>> cases = {
      {"--format=zip"}, {"--format=ISO"}, {"--split=100"}, {"--split=4095"}, {"--split=4k"},
      {"--level=13"},   {"--level=0"},    {"-j", "0"},     {"--jobs=two"}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"src", "out.cci"});
    const auto r = Pack(args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("xdpack: invalid ", 0), 0u) << r.err;
    // One line, then the hint.
    EXPECT_EQ(r.err.find('\n') + 1 + kHint.size(), r.err.size()) << r.err;
    EXPECT_TRUE(r.err.ends_with(kHint)) << r.err;
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"src/", "src/f"}));
  }
}

// ---- what a failed or interrupted run leaves ----------------------------------------------

// Starts xdpack in cwd, its output thrown away; limit: the largest file it
// may write (RLIMIT_FSIZE, a write past it failing with EFBIG), 0 for none.
pid_t StartPack(std::vector<std::string> args, const std::string& cwd, rlim_t limit = 0) {
  args.insert(args.begin(), XDPACK_BIN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (limit != 0) {
      const rlimit r{limit, limit};
      ::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(cwd.c_str()) == 0) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// An output directory holding an earlier image and an earlier split set of
// each format, to be left as they are.
void WriteOldOutputs(const std::string& dir) {
  ::mkdir(dir.c_str(), 0777);
  for (const char* out : {"game.iso", "game.cci"}) {
    ASSERT_TRUE(xdimg::WriteFile(dir + "/" + out, "old"));
    for (int k = 1; k <= 4; ++k)
      ASSERT_TRUE(xdimg::WriteFile(xd::SplitPartPath(dir + "/" + out, k), "old"));
  }
}

TEST(PackFailures, NoImageWhereNoneCanBeWritten) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteTree(dir / "src", Wide()));
  ASSERT_TRUE(xdimg::WriteFile(dir / "file", "x"));
  WriteOldOutputs(dir / "out");
  const auto before = Tree(dir.path());
  for (const char* out : {"missing/game.cci", "file/game.iso"}) {
    const auto r = Pack({"-q", "src", out}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("ERROR creating a temporary file beside ") + out),
              std::string::npos)
        << r.out;
  }
  // A write that fails in the first part (the file size limit).
  for (const char* split : {"--split=300000", "--split=100000"}) {
    for (const char* out : {"out/game.iso", "out/game.cci"}) {
      SCOPED_TRACE(out);
      const int status = Wait(StartPack({"-q", split, "src", out}, dir.path(), 90000));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
  }
  EXPECT_EQ(Tree(dir.path()), before);
}

// Driven in process: a flush that fails, and a part that cannot take its
// name. Neither leaves a part, nor touches the earlier set.
TEST(PackFailures, FlushOrRenameFaultsKeepTheEarlierSet) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteFile(dir / "data", xdimg::GeneratedString(1, 0, 40000)));
  std::unique_ptr<xd::Source> in;
  ASSERT_EQ(xd::OpenPlainFile(dir / "data", in), 0);
  xd::PackTree tree = xd::NewPackTree();
  xd::AddPackEntry(tree, 0, "f", false, 40000);
  xd::PackLayout layout;
  ASSERT_TRUE(xd::LayOut(tree, layout).empty());
  xd::PackSource source;
  source.open = [&](uint32_t, xd::Source*& from, uint64_t& offset) {
    from = in.get();
    offset = 0;
    return 0;
  };
  WriteOldOutputs(dir / "out");
  ASSERT_EQ(::mkdir((dir / "out/clash.3.iso").c_str(), 0777), 0);  // part 3 cannot be renamed there
  const auto before = Tree(dir.path());
  const struct {
    const char* out;
    xd::OutputFormat format;
    uint64_t split;
    xd::PackStep step;
  } cases[] = {
      {"game.iso", xd::OutputFormat::Iso, 16384, xd::PackStep::Sync},
      {"game.cci", xd::OutputFormat::Cci, 8192, xd::PackStep::Sync},
      {"game.cci", xd::OutputFormat::Cci, 0, xd::PackStep::Sync},
      {"clash.iso", xd::OutputFormat::Iso, 16384, xd::PackStep::Rename},
      {"clash.cci", xd::OutputFormat::Cci, 4096, xd::PackStep::Done},  // the clash was .iso's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    SCOPED_TRACE(c.split);
    xd::SinkOptions options;
    options.format = c.format;
    options.splitBytes = c.split;
    options.threads = 2;
    xd::HostSetSyncFault(c.step == xd::PackStep::Sync ? EIO : 0);
    const xd::PackOutcome o =
        xd::WritePackedImage(dir / "out/" + c.out, tree, layout, 0, source, options);
    xd::HostSetSyncFault(0);
    EXPECT_EQ(o.step, c.step);
    if (c.step != xd::PackStep::Done) {
      EXPECT_EQ(Tree(dir.path()), before);
      continue;
    }
    EXPECT_GT(o.written.size(), 1u);
    EXPECT_EQ(Decoded(o.written).substr(tree.entries[1].sector * kSector, 40000),
              FileContents(dir / "data"));
    for (const std::string& part : o.written) ::unlink(part.c_str());
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// Interrupted while compressing: every part written so far is removed and
// the earlier image and set stay as they were.
TEST(PackFailures, AnInterruptedRunLeavesNothingBehind) {
  ScratchDir src, dir;
  const int fd = ::open((src / "zeros").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);
  WriteOldOutputs(dir.path());
  const auto before = Tree(dir.path());
  const struct {
    int signal;
    std::vector<std::string> args;
    size_t temps;  // temporary files to wait for
  } cases[] = {{SIGINT, {"game.cci"}, 1}, {SIGTERM, {"--split=65536", "game.cci"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    std::vector<std::string> args = {"-q", "-j", "1", "--level=12", src.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = StartPack(args, dir.path());
    size_t temps = 0;
    for (int wait = 0; temps < c.temps && wait < 60000; ++wait) {
      ::usleep(1000);
      temps = 0;
      for (const std::string& name : Listing(dir.path()))
        temps += name.find(".xdpack-") != std::string::npos;
    }
    EXPECT_GE(temps, c.temps);
    ::kill(pid, c.signal);
    const int status = Wait(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

}  // namespace
