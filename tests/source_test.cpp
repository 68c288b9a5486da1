// Images in containers and split sets: every command gives on each of them
// what it gives on the plain image holding the same bytes (faults are in
// source_faults_test.cpp). The containers come from the tests' own writer
// (tests/container_writer), which shares no code with lib/source/.
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_writer.h"
#include "image_writer.h"
#include "source/source.h"
#include "test_util.h"

namespace {

using xdcont::Codec;
using xdcont::Framing;
using xdcont::Layout;
using xdcont::Options;
using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;
using xdtest::RunTool;
using xdtest::ScratchDir;

constexpr uint64_t kSector = 2048;
constexpr uint64_t kXgd1 = 0x18300000;  // where an XGD1 dump's filesystem starts

using xdtest::Lines;

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// ---- the writer's own blocks ---------------------------------------------------------

// The hand-made LZ4 blocks decode, through the library, to what they were made of.
TEST(ContainerWriter, HandMadeBlocksDecode) {
  std::string mixed = xdimg::GeneratedString(5, 0, 700) + std::string(900, 'r') +
                      xdimg::GeneratedString(6, 0, 440) + std::string(8, '\0');
  const std::vector<std::string> inputs = {
      std::string(kSector, '\0'), mixed, xdimg::GeneratedString(7, 0, kSector),
      std::string(kSector - 7, 'a') + "bcdefgh", std::string(14, 'x'), "", "short"};
  for (const std::string& in : inputs) {
    for (const std::string& block : {xdcont::LiteralLz4(in), xdcont::RunsLz4(in)}) {
      std::string out(in.size() + 16, '?');
      const int got = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                          static_cast<int>(out.size()));
      ASSERT_EQ(got, static_cast<int>(in.size())) << in.size();
      EXPECT_EQ(out.substr(0, in.size()), in);
    }
  }
  EXPECT_LT(xdcont::RunsLz4(std::string(kSector, '\0')).size(), 40u);
  EXPECT_GT(xdcont::LiteralLz4(std::string(kSector, '\0')).size(), kSector);
}

// ---- one image, every source ------------------------------------------------------------

// A root table of several sectors, a file of many sectors, nested directories.
std::vector<Node> MixedTree() {
  std::vector<Node> root;
  for (int i = 0; i < 150; ++i)
    root.push_back(File("entry-" + std::to_string(i) + std::string(i % 23, 'x'), std::string(i % 3, 'e')));
  root.push_back(GenFile("big.bin", 300000, 11));
  root.push_back(Dir("media", {GenFile("intro.bik", 5000, 3),
                               Dir("music", {GenFile("t.wma", 10, 4), Dir("none", {})})}));
  root.push_back(File("zero", ""));
  return root;
}

struct Written {
  std::string path;       // the plain image
  uint64_t bigSector = 0; // where big.bin's data starts
};

Written WriteMixed(const std::string& path) {
  std::vector<xdimg::EntryPlacement> placements;
  xdimg::WriteOptions opt;
  opt.placements = &placements;
  EXPECT_TRUE(xdimg::WriteImage(path, MixedTree(), opt));
  Written w{path, 0};
  for (const auto& p : placements)
    if (p.path == "big.bin") w.bigSector = p.sector;
  EXPECT_GT(w.bigSector, 36u);
  return w;
}

// The image at `from` with its filesystem moved to byte kXgd1 of a sparse file.
void WriteDump(const std::string& from, const std::string& to) {
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(from, bytes));
  ASSERT_TRUE(xdimg::WriteFile(to, ""));
  ASSERT_EQ(::truncate(to.c_str(), static_cast<off_t>(kXgd1 + bytes.size())), 0);
  ASSERT_TRUE(xdcont::PatchBytes(to, kXgd1, bytes));
}

// What each command gives on an image, the image's name replaced by IMAGE
// and the extraction root's by DEST.
struct Outcome {
  std::vector<std::string> runs;  // per command: status, then its output
  std::map<std::string, std::map<std::string, std::string>> trees;
};

Outcome RunEverything(const ScratchDir& dir, const std::string& image) {
  Outcome o;
  const std::vector<std::vector<std::string>> commands = {
      {"--sync=none", "IMAGE", "DEST"},
      {"--list", "IMAGE"},
      {"--list", "-v", "IMAGE"},
      {"--sync=none", "--only", "media/music", "--only", "big.bin", "IMAGE", "DEST"},
      {"--info", "IMAGE"},
      {"--check", "IMAGE"}};
  for (const auto& command : commands) {
    const std::string dest = "dest-" + std::to_string(o.runs.size());
    std::vector<std::string> args;
    for (const std::string& a : command) args.push_back(a == "IMAGE" ? image : a == "DEST" ? dest : a);
    const auto r = RunTool(args, dir.path());
    std::string out;
    for (const std::string& line : Lines(r.out))
      if (line.rfind("Container:", 0) != 0) out += line + "\n";
    out = Replaced(Replaced(out, image, "IMAGE"), dest, "DEST");
    o.runs.push_back(std::to_string(r.status) + "\n" + out + r.err);
    if (std::find(command.begin(), command.end(), "DEST") != command.end()) {
      o.trees[command[1]] = xdtest::Tree(dir / dest);
      ScratchDir::RemoveTree(dir / dest);
    }
  }
  return o;
}

void ExpectSame(const ScratchDir& dir, const Outcome& want, const std::string& other) {
  SCOPED_TRACE(other);
  const Outcome got = RunEverything(dir, other);
  ASSERT_EQ(got.runs.size(), want.runs.size());
  for (size_t i = 0; i < want.runs.size(); ++i) EXPECT_EQ(got.runs[i], want.runs[i]) << "command " << i;
  EXPECT_EQ(got.trees, want.trees);
}

// Every byte of the source, read in pieces of odd sizes at odd places.
std::string ReadThrough(const std::string& path) {
  std::unique_ptr<xd::Source> src;
  const xd::OpenResult r = xd::OpenSource(path, src);
  EXPECT_TRUE(r.Ok()) << path << ": " << r.path << ": " << r.reason;
  if (!r.Ok()) return "";
  std::string all(static_cast<size_t>(src->size), '\0');
  const size_t pieces[] = {1, 2047, 5000, 3, 70000, 2048};
  uint64_t at = 0;
  for (size_t i = 0; at < src->size; ++i) {
    int err = 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pieces[i % 6], src->size - at));
    const int64_t got = src->ReadAt(all.data() + at, n, at, &err);
    EXPECT_EQ(got, static_cast<int64_t>(n)) << path << " at " << at << ": " << xd::SourceErrorText(err);
    if (got != static_cast<int64_t>(n)) return "";
    at += n;
  }
  return all;
}

// The sources of one image: each a way to build it, and the path to give the tool.
struct Variant {
  std::string name;
  std::function<void(const std::string& image, const std::string& out)> make;
  std::string path;  // relative to the scratch directory
};

std::vector<Variant> Variants(uint64_t table, uint64_t big) {
  auto cci = [](Options opt) {
    return [opt](const std::string& image, const std::string& out) {
      std::string err;
      ASSERT_TRUE(xdcont::WriteCci(image, out, opt, nullptr, &err)) << err;
    };
  };
  // A CSO cut inside the header, inside the index, inside the block of
  // `table`'s second sector and inside one of `big`'s blocks.
  auto cso = [table, big](Options opt, bool split) {
    return [opt, table, big, split](const std::string& image, const std::string& out) mutable {
      Layout lay;
      std::string err;
      ASSERT_TRUE(xdcont::WriteCso(image, out + ".whole", opt, &lay, &err)) << err;
      ::unlink((out + ".whole").c_str());
      if (split) opt.cuts = {10, 100, lay.blockPos[table + 1] + 3, lay.blockPos[big + 5] + 1};
      ASSERT_TRUE(xdcont::WriteCso(image, out, opt, nullptr, &err)) << err;
    };
  };
  Options mixed, bare, split, shift0;  // a CSO's default framing: length words
  bare.framing = Framing::Bare;
  shift0.csoShift = 0;
  shift0.framing = Framing::Bare;
  split.cuts = {table + 1, big + 7, big + 7, big + 8};  // the third part holds no sector
  Options stored, library;
  stored.codec = [](uint64_t, const std::string&) { return Codec::Stored; };
  library.codec = [](uint64_t, const std::string&) { return Codec::Library; };
  return {
      {"cci", cci(mixed), "c.cci"},
      {"cci of stored blocks", cci(stored), "s.cci"},
      {"split cci", cci(split), "c.1.cci"},
      {"cso, length words", cso(mixed, false), "l.cso"},
      {"cso, bare blocks", cso(bare, false), "b.cso"},
      {"cso, bare blocks, shift 0", cso(shift0, false), "z.cso"},
      {"cso of library blocks, split", cso(library, true), "l.1.cso"},
      {"split image",
       [table, big](const std::string& image, const std::string& out) {
         // Parts of one byte and of none among them.
         const uint64_t inTable = (table + 1) * kSector - 777;
         ASSERT_TRUE(xdcont::WriteSplit(image, out, {1, inTable, inTable, big * kSector + 100001}));
       },
       "p.1.iso"},
  };
}

TEST(Sources, EveryCommandAsOnThePlainImage) {
  ScratchDir dir;
  const Written w = WriteMixed(dir / "plain.iso");
  std::string plain;
  ASSERT_TRUE(xdtest::ReadFile(w.path, plain));
  const Outcome want = RunEverything(dir, "plain.iso");
  for (const Variant& v : Variants(33, w.bigSector)) {
    SCOPED_TRACE(v.name);
    v.make(w.path, dir / v.path);
    EXPECT_TRUE(ReadThrough(dir / v.path) == plain);
    ExpectSame(dir, want, v.path);
  }
}

// A full-disc dump inside each kind: the filesystem is looked for above the source.
TEST(Sources, FullDiscDumpInEveryKind) {
  ScratchDir dir;
  const Written w = WriteMixed(dir / "bare.iso");
  WriteDump(w.path, dir / "dump.iso");
  const uint64_t fs = kXgd1 / kSector;
  const std::vector<Variant> all = Variants(fs + 33, fs + w.bigSector);
  const Outcome want = RunEverything(dir, "dump.iso");
  for (const Variant& v : all) {
    if (v.name != "split cci" && v.name != "cso of library blocks, split" && v.name != "split image")
      continue;
    SCOPED_TRACE(v.name);
    v.make(dir / "dump.iso", dir / v.path);
    ExpectSame(dir, want, v.path);
    for (uint64_t k = 1; k <= 4; ++k) ::unlink(xdcont::PartPath(dir / v.path, k).c_str());
  }
}

// A CSO holds an image of any size: the last sector's block holds the
// image's last bytes, and zeros after them.
// Bare LZ4 blocks padded with zeros, of sectors that end in none to five
// zero bytes of their own: the zeros that belong to the block are told from
// the padding.
TEST(Sources, BareCsoBlocksEndingInZeros) {
  ScratchDir dir;
  std::string bytes;
  for (int k = 0; k < 96; ++k) {
    std::string sector;
    while (sector.size() < kSector) sector += "piece" + std::to_string(k * 7 + sector.size() % 13);
    sector.resize(kSector);
    const size_t zeros = static_cast<size_t>(k % 6);
    sector[kSector - zeros - 1] = static_cast<char>('a' + k % 26);
    std::fill(sector.end() - static_cast<long>(zeros), sector.end(), '\0');
    bytes += sector;
  }
  ASSERT_TRUE(xdimg::WriteFile(dir / "zeros.bin", bytes));
  Options opt;
  opt.framing = Framing::Bare;
  opt.codec = [](uint64_t, const std::string&) { return Codec::Library; };
  Layout lay;
  ASSERT_TRUE(xdcont::WriteCso(dir / "zeros.bin", dir / "zeros.cso", opt, &lay));
  EXPECT_TRUE(ReadThrough(dir / "zeros.cso") == bytes);
}

TEST(Sources, CsoOfAnImageEndingInsideASector) {
  ScratchDir dir;
  const std::string bytes = xdimg::GeneratedString(8, 0, 5 * kSector + 333);
  ASSERT_TRUE(xdimg::WriteFile(dir / "odd.bin", bytes));
  for (const Framing framing : {Framing::LengthWord, Framing::Bare}) {
    Options opt;
    opt.framing = framing;
    opt.codec = [](uint64_t s, const std::string&) { return s == 5 ? Codec::Runs : Codec::Stored; };
    ASSERT_TRUE(xdcont::WriteCso(dir / "odd.bin", dir / "odd.cso", opt));
    EXPECT_TRUE(ReadThrough(dir / "odd.cso") == bytes);
  }
}

}  // namespace
