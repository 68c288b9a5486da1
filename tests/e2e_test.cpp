// The whole run, through the built binary: what it prints, its exit status,
// and every byte it leaves on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Dir;
using xdimg::EmptyStyle;
using xdimg::File;
using xdimg::Fill;
using xdimg::GenFile;
using xdimg::Node;
using xdimg::PutDirEnt;
using xdimg::PutVolumeDescriptor;
using xdtest::RunTool;
using xdtest::ScratchDir;
using xdtest::Tree;

constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDir = 0x10;
constexpr uint32_t kRoot = 33;  // the root table's sector in the raw fixtures
const std::string kDone = "\nExtraction complete.\n";

std::string Contents(const Node& n) {
  if (n.data.generated) return xdimg::GeneratedString(n.data.seed, 0, n.data.size);
  return n.data.bytes;
}

// What a run must print and leave below `root` for a tree written with
// `placements`: tables are walked depth first, each in the order its entries
// lie; files and empty directories print one line each.
void Expect(const std::vector<Node>& nodes, const std::string& rel,
            const std::map<std::string, uint64_t>& where, const std::string& root,
            std::string& lines, std::map<std::string, std::string>& tree) {
  std::vector<const Node*> order;
  for (const Node& n : nodes) order.push_back(&n);
  std::sort(order.begin(), order.end(), [&](const Node* a, const Node* b) {
    return where.at(rel + a->name) < where.at(rel + b->name);
  });
  for (const Node* n : order) {
    std::string out = n->name;
    std::replace(out.begin(), out.end(), '\\', '/');
    if (!n->isDir) {
      lines += "Extracting " + root + rel + out + "\n";
      tree[rel + out] = Contents(*n);
      continue;
    }
    tree[rel + out + "/"] = "<dir>";
    if (n->children.empty()) lines += "Extracting " + root + rel + out + "/\n";
    Expect(n->children, rel + n->name + "/", where, root, lines, tree);
  }
}

struct Built {
  std::string image;
  std::string lines;                       // expected standard output
  std::map<std::string, std::string> tree;  // expected tree below the root
  std::vector<xdimg::EntryPlacement> placements;
};

Built Build(const ScratchDir& dir, const std::vector<Node>& nodes, const std::string& root,
            xdimg::WriteOptions opt = {}) {
  Built b;
  b.image = dir / "image.xiso";
  opt.placements = &b.placements;
  std::string err;
  EXPECT_TRUE(xdimg::WriteImage(b.image, nodes, opt, &err)) << err;
  std::map<std::string, uint64_t> where;
  for (const auto& p : b.placements) where[p.path] = p.entryOffset;
  Expect(nodes, "", where, root, b.lines, b.tree);
  b.lines += kDone;
  // Directories that hold something come into being through their contents.
  for (auto it = b.tree.begin(); it != b.tree.end(); ++it) {
    std::string p = it->first;
    if (!p.empty() && p.back() == '/') p.pop_back();
    for (size_t s = p.rfind('/'); s != std::string::npos; s = p.rfind('/', s - 1)) {
      b.tree[p.substr(0, s + 1)] = "<dir>";
      if (s == 0) break;
    }
  }
  return b;
}

std::vector<Node> MixedTree() {
  return {
      File("default.xbe", "XBEH and then some"),
      GenFile("empty.bin", 0, 1),
      GenFile("one.bin", 1, 2),
      GenFile("block-1.bin", 16383, 3),
      GenFile("block.bin", 16384, 4),
      GenFile("block+1.bin", 16385, 5),
      GenFile("big.bin", 3 * 1024 * 1024 + 7, 6),
      Dir("media",
          {GenFile("intro.bik", 70000, 7),
           Dir("music", {GenFile("track01.wma", 5000, 8), Dir("nothing", {})}),
           Dir("padded-empty", {}, EmptyStyle::PaddingTable)}),
      Dir("Saves", {}, EmptyStyle::ZeroSector),
      File("dir\\inside\\name.txt", "a backslash in a name separates directories"),
  };
}

TEST(Run, NoArgumentsPrintsUsage) {
  ScratchDir dir;
  const auto r = RunTool({}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nxdunpack - unpacks Xbox DVD filesystem (XDVDFS) images\nUsage:\n  xdunpack IMAGE [DEST]\n");
  EXPECT_TRUE(Tree(dir.path()).empty());
}

TEST(Run, ImagesThatCannotBeRead) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteFile(dir / "short.xiso", std::string(65536 + 2047, '\0')));
  ::mkdir((dir / "adir").c_str(), 0777);
  struct Case {
    std::string image, out;
  } cases[] = {
      {"missing.xiso", "Error opening missing.xiso\n"},
      {"adir", "Error opening adir\n"},
      {"short.xiso", "short.xiso is too short to be an XDVDFS image: it ends before its volume descriptor\n"},
  };
  for (const Case& c : cases) {
    const auto r = RunTool({c.image, "out"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.image;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(::access((dir / "out").c_str(), F_OK), -1);
}

class RoundTrip : public ::testing::TestWithParam<xdimg::Order> {};

TEST_P(RoundTrip, EveryFileByteForByteInWalkOrder) {
  ScratchDir dir;
  xdimg::WriteOptions opt;
  opt.order = GetParam();
  const Built b = Build(dir, MixedTree(), "out/", opt);
  const auto r = RunTool({b.image, "out"}, dir.path());
  EXPECT_EQ(r.out, b.lines);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Tree(dir / "out"), b.tree);
}

INSTANTIATE_TEST_SUITE_P(Orders, RoundTrip,
                         ::testing::Values(xdimg::Order::PreOrder, xdimg::Order::LevelOrder));

TEST(Run, ExtractionRootForms) {
  ScratchDir dir;
  const std::vector<Node> nodes = {Dir("d", {File("f", "x")}), File("g", "yy")};
  struct Case {
    std::vector<std::string> extra;  // arguments after the image
    std::string printedRoot;
    std::string onDisk;              // below the scratch directory
  } cases[] = {
      {{"out"}, "out/", "out"},
      {{"out/"}, "out/", "out"},
      {{"out", "ignored", "too"}, "out/", "out"},
      {{}, "./", "."},
      {{""}, "./", "."},
      {{"nested/deeper"}, "nested/deeper/", "nested/deeper"},
  };
  for (const Case& c : cases) {
    ScratchDir run;
    const Built b = Build(run, nodes, c.printedRoot);
    std::vector<std::string> args = {b.image};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = RunTool(args, run.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, b.lines);
    EXPECT_EQ(xdtest::FileContents(run / (c.onDisk + "/d/f")), "x");
    EXPECT_EQ(xdtest::FileContents(run / (c.onDisk + "/g")), "yy");
  }
}

TEST(Run, EmptyRootCreatesNothing) {
  for (uint32_t sector : {0u, kRoot}) {
    ScratchDir dir;
    std::string img;
    PutVolumeDescriptor(img, sector, sector == 0 ? 2048 : 0);  // one field zero
    Fill(img, kRoot * 2048, 2048, 0xFF);
    ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
    const auto r = RunTool({"i", "out"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDone);
    EXPECT_EQ(::access((dir / "out").c_str(), F_OK), -1);
  }
  // A root table of padding only: nothing to extract, and the root is not made.
  ScratchDir dir;
  const Built b = Build(dir, {}, "out/");
  const auto r = RunTool({b.image, "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(::access((dir / "out").c_str(), F_OK), -1);
}

// Hundreds of entries over several sectors: some of them start with 0xFF
// (their left child sits at a unit with 0xFF as its low byte) and must not be
// mistaken for padding.
TEST(Run, LargeDirectoriesWithEntriesStartingWithFF) {
  for (auto order : {xdimg::Order::PreOrder, xdimg::Order::LevelOrder}) {
    // Where entries land depends on the lengths of the names before them:
    // vary them until both directories hold entries that begin with 0xFF.
    for (int variant = 0;; ++variant) {
      ASSERT_LT(variant, 200) << "no layout with entries beginning with 0xFF";
      std::vector<Node> many;
      for (int i = 0; i < 700; ++i) {
        std::string name = "file_" + std::to_string(i * 7919 % 1000) +
                           std::string((i * 31 + variant) % 23, 'x') + ".dat";
        many.push_back(File(name, std::to_string(i)));
      }
      ScratchDir run;
      xdimg::WriteOptions opt;
      opt.order = order;
      const Built b = Build(run, {Dir("big", many), File("after", "a")}, "out/", opt);
      size_t startingWithFF = 0;
      for (const auto& p : b.placements) startingWithFF += p.path.starts_with("big/") && (p.left & 0xFF) == 0xFF;
      if (startingWithFF == 0) continue;
      const auto r = RunTool({b.image, "out"}, run.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, b.lines);
      EXPECT_EQ(Tree(run / "out"), b.tree);
      break;
    }
  }
}

TEST(Run, DataBeyondFourGiB) {
  ScratchDir dir;
  xdimg::WriteOptions opt;
  opt.dataStartSector = (uint64_t{5} << 30) / 2048;  // 5 GiB
  const Built b = Build(dir, {GenFile("far.bin", 100000, 11), Dir("d", {GenFile("farther", 3000, 12)})},
                        "out/", opt);
  const auto r = RunTool({b.image, "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, b.lines);
  EXPECT_EQ(Tree(dir / "out"), b.tree);
}

// With --sync=end and none the files are filled on a second thread while
// the walk creates the next ones: a file that cannot be created among
// hundreds that can keeps its place in the output, and every byte arrives.
TEST(Run, EverySyncModePrintsAndWritesTheSame) {
  std::vector<Node> nodes;
  for (int d = 0; d < 3; ++d) {
    std::vector<Node> files;
    for (int f = 0; f < 120; ++f)
      files.push_back(GenFile("f" + std::to_string(f), static_cast<uint64_t>(f * 97 % 9000), d * 1000 + f));
    nodes.push_back(Dir("d" + std::to_string(d), files));
  }
  nodes.push_back(MixedTree().at(6));  // big.bin, of several MiB
  ScratchDir dir;
  const Built b = Build(dir, nodes, "out/");
  const std::string blocked = "out/d1/f60";
  for (const std::string sync : {"file", "end", "none"}) {
    ScratchDir::RemoveTree(dir / "out");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "out/d1").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / blocked).c_str(), 0777), 0);
    const auto r = RunTool({"--sync=" + sync, b.image, "out"}, dir.path());
    std::string want = b.lines;
    const std::string line = "Extracting " + blocked + "\n";
    ASSERT_NE(want.find(line), std::string::npos);
    want.replace(want.find(line), line.size(), "ERROR 139: Could not create " + blocked + "\n");
    EXPECT_EQ(r.out, want) << sync;
    EXPECT_EQ(r.status, 1) << sync;
    std::map<std::string, std::string> tree = b.tree;
    tree[blocked.substr(4) + "/"] = "<dir>";
    tree.erase(blocked.substr(4));
    EXPECT_EQ(Tree(dir / "out"), tree) << sync;
  }
}

// The files waiting for the second thread hold descriptors: near the limit
// on open files, every file is still made, as with one thread.
TEST(Run, FillingAsideNeedsNoMoreOpenFiles) {
  std::vector<Node> files;
  for (int f = 0; f < 60; ++f) files.push_back(GenFile("f" + std::to_string(f), 3000, f));
  ScratchDir dir;
  const Built b = Build(dir, {Dir("d", files)}, "out/");
  for (const std::string sync : {"file", "end", "none"}) {
    ScratchDir::RemoveTree(dir / "out");
    const auto r = xdtest::RunCommand(
        {"sh", "-c", "ulimit -n 12 && exec \"$0\" --sync=" + sync + " image.xiso out", XDUNPACK_BIN}, dir.path());
    EXPECT_EQ(r.out, b.lines) << sync;
    EXPECT_EQ(r.status, 0) << sync;
    EXPECT_EQ(Tree(dir / "out"), b.tree) << sync;
  }
}

// Output that cannot be written fails the run and says why; the files are
// extracted all the same.
TEST(Run, OutputThatCannotBeWrittenFailsTheRun) {
  ScratchDir dir;
  const Built b = Build(dir, MixedTree(), "out/");
  struct Case {
    std::string args;
    bool extracts;
  };
  for (const Case& c : {Case{"--list image.xiso", false}, Case{"image.xiso out", true}, Case{"--help", false}}) {
    ScratchDir::RemoveTree(dir / "out");
    const auto r = xdtest::RunCommand({"sh", "-c", "exec \"$0\" " + c.args + " > /dev/full", XDUNPACK_BIN}, dir.path());
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "xdunpack: cannot write the output: No space left on device\n") << c.args;
    if (c.extracts) {
      EXPECT_EQ(Tree(dir / "out"), b.tree) << c.args;
    }
  }
}

TEST(Run, ExistingOutputIsReplacedOrReported) {
  ScratchDir dir;
  const Built b = Build(dir, {File("shorter", "new"), File("isdir", "x"), Dir("isfile", {}),
                              File("fine", "ok")}, "out/");
  ::mkdir((dir / "out").c_str(), 0777);
  ASSERT_TRUE(xdimg::WriteFile(dir / "out/shorter", std::string(100000, 'o')));
  ::mkdir((dir / "out/isdir").c_str(), 0777);
  ASSERT_TRUE(xdimg::WriteFile(dir / "out/isfile", "a file"));
  const auto r = RunTool({b.image, "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Extracting out/shorter\n"), std::string::npos);
  EXPECT_NE(r.out.find("ERROR 139: Could not create out/isdir\n"), std::string::npos);
  EXPECT_NE(r.out.find("ERROR 139: Could not create out/isfile/\n"), std::string::npos);
  EXPECT_NE(r.out.find("Extracting out/fine\n"), std::string::npos);
  EXPECT_EQ(xdtest::FileContents(dir / "out/shorter"), "new");
  EXPECT_EQ(xdtest::FileContents(dir / "out/fine"), "ok");
  EXPECT_EQ(xdtest::FileContents(dir / "out/isfile"), "a file");
  EXPECT_TRUE(r.out.ends_with(kDone));
}

TEST(Run, NeverOverwritesTheImageItself) {
  ScratchDir dir;
  const Built b = Build(dir, {File("image.xiso", "would destroy the image"), File("other", "o")}, "./");
  std::string before;
  ASSERT_TRUE(xdtest::ReadFile(b.image, before));
  const auto r = RunTool({"image.xiso"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Refusing to overwrite the image itself with ./image.xiso\n"), std::string::npos);
  EXPECT_EQ(xdtest::FileContents(b.image), before);
  EXPECT_EQ(xdtest::FileContents(dir / "other"), "o");
}

// ---- hand-made images for what no mastering tool writes -------------------------

struct Raw {
  std::string img;
  Raw(uint32_t rootSize = 2048) {
    PutVolumeDescriptor(img, kRoot, rootSize);
    Fill(img, kRoot * 2048, 2048, 0xFF);
  }
  // A table of 0xFF at sector s.
  void Table(uint32_t s) { Fill(img, uint64_t{s} * 2048, 2048, 0xFF); }
  void Data(uint32_t s, const std::string& bytes) {
    img.resize(std::max<size_t>(img.size(), uint64_t{s} * 2048));
    img.replace(uint64_t{s} * 2048, bytes.size(), bytes);
  }
};

struct Outcome {
  xdtest::RunResult run;
  std::map<std::string, std::string> tree;
};

// sync: the --sync mode, or empty for the default.
Outcome Extract(const std::string& img, const ScratchDir& dir, const std::string& sync = "") {
  EXPECT_TRUE(xdimg::WriteFile(dir / "i", img));
  Outcome o;
  o.run = sync.empty() ? RunTool({"i", "out"}, dir.path()) : RunTool({"--sync=" + sync, "i", "out"}, dir.path());
  o.tree = Tree(dir.path());
  o.tree.erase("i");
  return o;
}

TEST(Hostile, LoopsAndSharedTablesAreWalkedOnce) {
  Raw r;
  // root: "a" -> table 40 ; "b" -> table 40 again ; "up" -> the root itself
  PutDirEnt(r.img, kRoot * 2048 + 0, 0, 8, 40, 2048, kDir, "a");
  PutDirEnt(r.img, kRoot * 2048 + 16, 0, 0, 40, 2048, kDir, "b");
  PutDirEnt(r.img, kRoot * 2048 + 32, 0, 0, kRoot, 2048, kDir, "up");
  r.Table(40);
  // table 40: a file, and "back" leading to table 40 (its own ancestor)
  PutDirEnt(r.img, 40 * 2048 + 0, 0, 0, 50, 2, kFile, "f");
  PutDirEnt(r.img, 40 * 2048 + 16, 0, 0, 40, 2048, kDir, "back");
  r.Data(50, "hi");
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.out,
            "Extracting out/a/f\n"
            "Not walking out/a/back/: its table was walked already (a loop or a shared table)\n"
            "Not walking out/b/: its table was walked already (a loop or a shared table)\n"
            "Not walking out/up/: its table was walked already (a loop or a shared table)\n" + kDone);
  EXPECT_EQ(o.run.status, 1);
  EXPECT_EQ(o.tree, (std::map<std::string, std::string>{{"out/", "<dir>"}, {"out/a/", "<dir>"}, {"out/a/f", "hi"}}));
}

// Thirty levels, each of two directories sharing the next level's table:
// 2^30 walks if tables were walked per reference.
TEST(Hostile, TableBombEndsAtOnce) {
  Raw r;
  const uint32_t levels = 30;
  for (uint32_t i = 0; i < levels; ++i) {
    const uint32_t s = i == 0 ? kRoot : 40 + i;
    r.Table(s);
    PutDirEnt(r.img, uint64_t{s} * 2048, 0, 4, 41 + i, 2048, kDir, "x");
    PutDirEnt(r.img, uint64_t{s} * 2048 + 16, 0, 0, 41 + i, 2048, kDir, "y");
  }
  r.Table(40 + levels);
  PutDirEnt(r.img, uint64_t{40 + levels} * 2048, 0, 0, 0, 0, kFile, "leaf");
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.status, 1);
  size_t lines = std::count(o.run.out.begin(), o.run.out.end(), '\n');
  EXPECT_EQ(lines, levels + 1 /*leaf*/ + 2 /*closing*/);
  EXPECT_NE(o.run.out.find("Extracting out/x/x/x/"), std::string::npos);
}

// Tables at different sectors whose lengths overlap: a table of n sectors,
// each holding a directory whose table is the next sector on, to the end. Read
// as separate tables, every sector would be read by every directory above it
// (n^2/2 entries, each reported); instead each byte is read as one table only.
TEST(Hostile, OverlappingTablesAreReadOnce) {
  Raw r;
  const uint32_t n = 200;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = kRoot + i;
    r.Table(s);
    PutDirEnt(r.img, uint64_t{s} * 2048, 0, 0, s + 1, (n - i) * 2048, kDir, "d");
  }
  r.Table(kRoot + n);
  PutDirEnt(r.img, uint64_t{kRoot + n} * 2048, 0, 0, 0, 0, kFile, "leaf");
  // The root claims all n + 1 sectors.
  PutVolumeDescriptor(r.img, kRoot, (n + 1) * 2048);
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.status, 1);
  std::string deepest = "out/";
  for (uint32_t i = 0; i < n; ++i) deepest += "d/";
  const std::string leaf = "Extracting " + deepest + "leaf\n";
  ASSERT_EQ(o.run.out.substr(0, leaf.size()), leaf);
  // Then, from the innermost out, each table reports once where it runs into
  // the one below it.
  const size_t lines = std::count(o.run.out.begin(), o.run.out.end(), '\n');
  EXPECT_EQ(lines, 1 + n + 2) << o.run.out.substr(0, 2000);
  EXPECT_NE(o.run.out.find("Table of out/d/ runs into the table of another directory: not read further\n"),
            std::string::npos);
  EXPECT_EQ(o.run.out.find("Not walking"), std::string::npos);
}

// Empty directories may share one sector of padding: that is no loop.
TEST(Hostile, EmptyDirectoriesSharingAPaddingTable) {
  Raw r;
  PutDirEnt(r.img, kRoot * 2048, 0, 4, 40, 2048, kDir, "e1");
  PutDirEnt(r.img, kRoot * 2048 + 16, 0, 0, 40, 2048, kDir, "e2");
  r.Table(40);
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.out, "Extracting out/e1/\nExtracting out/e2/\n" + kDone);
  EXPECT_EQ(o.run.status, 0);
}

TEST(Hostile, ImageEndsEarly) {
  struct Case {
    const char* what;
    std::function<void(Raw&)> build;
    std::string out;
    std::map<std::string, std::string> tree;
  };
  const Case cases[] = {
      {"file data runs past the end",
       [](Raw& r) {
         PutDirEnt(r.img, kRoot * 2048, 0, 0, 40, 5000, kFile, "cut.bin");
         r.Data(40, std::string(1000, 'c'));
       },
       "Extracting out/cut.bin\n"
       "Data of out/cut.bin is cut short by the end of the image: 1000 of 5000 bytes extracted\n",
       {{"out/", "<dir>"}, {"out/cut.bin", std::string(1000, 'c')}}},
      {"file data starts past the end",
       [](Raw& r) { PutDirEnt(r.img, kRoot * 2048, 0, 0, 4000, 10, kFile, "gone"); },
       "Extracting out/gone\n"
       "Data of out/gone is cut short by the end of the image: 0 of 10 bytes extracted\n",
       {{"out/", "<dir>"}, {"out/gone", ""}}},
      {"a table starts past the end",
       [](Raw& r) {
         PutDirEnt(r.img, kRoot * 2048, 0, 4, 4000, 2048, kDir, "far");
         PutDirEnt(r.img, kRoot * 2048 + 20, 0, 0, 0, 0, kFile, "after");
       },
       "\nFILE ACCESS ERROR: seeking into file failed!\nCould not extract from out/far/\n"
       "Extracting out/after\n",
       {{"out/", "<dir>"}, {"out/after", ""}}},
      {"a table runs past the end",
       [](Raw& r) {
         PutDirEnt(r.img, kRoot * 2048, 0, 0, 40, 4096, kDir, "d");
         r.Table(40);
         PutDirEnt(r.img, 40 * 2048, 0, 4, 0, 0, kFile, "whole");
         PutDirEnt(r.img, 40 * 2048 + 20, 0, 0, 0, 0, kFile, "cut-in-its-name");
         r.img.resize(40 * 2048 + 38);
       },
       "Extracting out/d/whole\nTable of out/d/ is cut short by the end of the image\n",
       {{"out/", "<dir>"}, {"out/d/", "<dir>"}, {"out/d/whole", ""}}},
  };
  // Every mode prints and writes the same, whichever thread fills the files.
  for (const Case& c : cases) {
    for (const std::string sync : {"file", "end", "none"}) {
      Raw r;
      c.build(r);
      ScratchDir dir;
      const Outcome o = Extract(r.img, dir, sync);
      EXPECT_EQ(o.run.out, c.out + kDone) << c.what << ", --sync=" << sync;
      EXPECT_EQ(o.run.status, 1) << c.what << ", --sync=" << sync;
      EXPECT_EQ(o.tree, c.tree) << c.what << ", --sync=" << sync;
    }
  }
}

// Files are filled on a second thread with --sync=end and none: a name the
// image holds twice ends with the later file's bytes, as it does when one
// thread creates and fills, and failures among the files keep their place
// in the output and in the status.
TEST(Hostile, NameHeldTwiceEndsWithTheLaterFile) {
  for (const std::string sync : {"file", "end", "none"}) {
    Raw r;
    PutDirEnt(r.img, kRoot * 2048, 0, 5, 40, 5000, kFile, "same");
    PutDirEnt(r.img, kRoot * 2048 + 20, 0, 5, 45, 3, kFile, "same");
    PutDirEnt(r.img, kRoot * 2048 + 40, 0, 0, 4000, 10, kFile, "zgone");
    r.Data(40, std::string(5000, 'l'));
    r.Data(45, "new");
    ScratchDir dir;
    const Outcome o = Extract(r.img, dir, sync);
    EXPECT_EQ(o.run.out,
              "Extracting out/same\nExtracting out/same\nExtracting out/zgone\n"
              "Data of out/zgone is cut short by the end of the image: 0 of 10 bytes extracted\n" + kDone)
        << sync;
    EXPECT_EQ(o.run.status, 1) << sync;
    EXPECT_EQ(o.tree, (std::map<std::string, std::string>{{"out/", "<dir>"}, {"out/same", "new"}, {"out/zgone", ""}}))
        << sync;
  }
}

// Sector numbers are multiplied out in 64 bits: 0x00200021 * 2,048 is
// 4 GiB + 67,584, which a 32-bit product would wrap to 67,584 (sector 33).
TEST(Hostile, SectorsAndSizesAtTheirLimits) {
  const uint32_t wraps33 = 0x00200021, wraps40 = 0x00200028;
  struct Case {
    const char* what;
    std::function<void(Raw&)> build;
    std::string out;
  };
  const Case cases[] = {
      {"root table beyond 4 GiB",
       [&](Raw& r) { PutVolumeDescriptor(r.img, wraps33, 2048); },
       "\nFILE ACCESS ERROR: seeking into file failed!\nCould not extract from out/\n"},
      {"directory and file beyond 4 GiB, and sizes of 0xFFFFFFFF",
       [&](Raw& r) {
         PutDirEnt(r.img, kRoot * 2048, 0, 4, wraps33, 0xFFFFFFFF, kDir, "d");
         PutDirEnt(r.img, kRoot * 2048 + 16, 0, 8, wraps40, 0xFFFFFFFF, kFile, "f");
         PutDirEnt(r.img, kRoot * 2048 + 32, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, kFile, "g");
         r.Data(40, "must not be read");
       },
       "\nFILE ACCESS ERROR: seeking into file failed!\nCould not extract from out/d/\n"
       "Extracting out/f\n"
       "Data of out/f is cut short by the end of the image: 0 of 4294967295 bytes extracted\n"
       "Extracting out/g\n"
       "Data of out/g is cut short by the end of the image: 0 of 4294967295 bytes extracted\n"},
  };
  for (const Case& c : cases) {
    Raw r;
    c.build(r);
    ScratchDir dir;
    const Outcome o = Extract(r.img, dir);
    EXPECT_EQ(o.run.out, c.out + kDone) << c.what;
    EXPECT_EQ(o.run.status, 1) << c.what;
    for (const auto& [path, contents] : o.tree) EXPECT_EQ(contents.find("must not"), std::string::npos);
  }
}

// A name of 255 bytes 0xFF is a name like any other.
TEST(Hostile, NameOfAllFF) {
  Raw r;
  const std::string name(255, '\xFF');
  PutDirEnt(r.img, kRoot * 2048, 0, 0, 40, 3, kFile, name);
  r.Data(40, "abc");
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.out, "Extracting out/" + name + "\n" + kDone);
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.tree.at("out/" + name), "abc");
}

TEST(Hostile, UnsafeNamesStayInsideTheRoot) {
  Raw r;
  const std::vector<std::pair<uint8_t, std::string>> entries = {
      {kFile, ".."}, {kFile, "..\\escaped"}, {kFile, "a/../../escaped"}, {kDir, ".."},
      {kDir, "sub\\..\\.."}, {kFile, "\\"}, {kFile, ""}, {kFile, "ok\\..name"},
  };
  uint64_t off = kRoot * 2048;
  for (const auto& [attr, name] : entries) {
    PutDirEnt(r.img, off, 0, 0, attr == kDir ? kRoot : 40, 2, attr, name);
    off += (14 + name.size() + 3) / 4 * 4;
  }
  r.Data(40, "zz");
  ScratchDir dir;
  ::mkdir((dir / "sandbox").c_str(), 0777);
  ASSERT_TRUE(xdimg::WriteFile(dir / "sandbox/i", r.img));
  const auto run = RunTool({"i", "out"}, dir / "sandbox");
  EXPECT_EQ(run.out,
            "Refusing unsafe path out/..\n"
            "Refusing unsafe path out/../escaped\n"
            "Refusing unsafe path out/a/../../escaped\n"
            "Refusing unsafe path out/../\n"
            "Refusing unsafe path out/sub/../../\n"
            "ERROR 139: Could not create out//\n"
            "ERROR 139: Could not create out/\n"
            "Extracting out/ok/..name\n" + kDone);
  EXPECT_EQ(run.status, 1);
  auto tree = Tree(dir.path());
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"sandbox/", "<dir>"},
                                                      {"sandbox/i", r.img},
                                                      {"sandbox/out/", "<dir>"},
                                                      {"sandbox/out/ok/", "<dir>"},
                                                      {"sandbox/out/ok/..name", "zz"}}));
}

// Paths longer than the host allows are reported, not fatal.
TEST(Hostile, PathsBeyondTheHostLimit) {
  Raw r;
  const std::string longName(255, 'L');
  for (uint32_t i = 0; i < 20; ++i) {
    const uint32_t s = i == 0 ? kRoot : 40 + i;
    r.Table(s);
    PutDirEnt(r.img, uint64_t{s} * 2048, 0, 0, 41 + i, 2048, kDir, longName);
  }
  r.Table(60);
  PutDirEnt(r.img, 60 * 2048, 0, 0, 0, 0, kFile, "deep.txt");
  ScratchDir dir;
  const Outcome o = Extract(r.img, dir);
  EXPECT_EQ(o.run.status, 1);
  EXPECT_EQ(o.run.out.rfind("ERROR 139: Could not create out/" + longName + "/", 0), 0u);
  EXPECT_TRUE(o.run.out.ends_with("/deep.txt\n" + kDone));
}

// 100,000 directories, each inside the last: the run ends in order.
TEST(Hostile, HundredThousandNestedDirectories) {
  const uint32_t depth = 100000;
  ScratchDir dir;
  const std::string path = dir / "deep.xiso";
  {
    std::string head;
    PutVolumeDescriptor(head, kRoot, 15);
    ASSERT_TRUE(xdimg::WriteFile(path, head));
  }
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string t;
  for (uint32_t i = 0; i < depth; ++i) {
    t.clear();
    // Each table holds one entry, exactly 15 bytes: the table ends with it.
    PutDirEnt(t, 0, 0, 0, i + 1 == depth ? 0 : kRoot + i + 1, i + 1 == depth ? 0 : 15, kDir, "d");
    ASSERT_EQ(::pwrite(fd, t.data(), t.size(), (uint64_t{kRoot} + i) * 2048), 15);
  }
  ::close(fd);
  const auto r = RunTool({"deep.xiso", "out"}, dir.path());
  ScratchDir::RemoveTree(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("ERROR 139: Could not create out/d/d/d/", 0), 0u);
  EXPECT_TRUE(r.out.ends_with("/d/\n" + kDone));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

}  // namespace
