// xdpack: the built tool run on trees and images, the bytes of the images it
// writes read back by hand, xdunpack extracting them, and the writer's layout
// and cleanup driven directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"
#include "writer.h"

namespace {

using xdtest::RunBinary;
using xdtest::RunTool;
using xdtest::ScratchDir;
using xdtest::Tree;

using xdtest::Pack;

using xdtest::Epoch;

// Fills n bytes from a linear congruential generator, so the same n and seed give the same bytes
// in every run. The byte is taken from bits 16 to 23 of the state because the low bits of such a
// generator repeat after very few steps. The arithmetic is unsigned and wraps by design.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Makes files and directories below root: a path ending with '/' is a
// directory, any other a file holding the mapped bytes. Parents come first.
void Make(const std::string& root, const std::map<std::string, std::string>& tree) {
  ::mkdir(root.c_str(), 0777);
  for (const auto& [path, contents] : tree) {
    // Creates each ancestor in turn: "a/b/c" makes "a", then "a/b". For a path ending in '/' the
    // last slash yields the directory itself. The result of mkdir is ignored, since siblings share
    // parents that already exist.
    for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
      ::mkdir((root + "/" + path.substr(0, s)).c_str(), 0777);
    if (path.back() != '/') {
      // A failed ASSERT returns from Make alone; the calling test runs on with a partial tree,
      // already marked as failed.
      ASSERT_TRUE(xdimg::WriteFile(root + "/" + path, contents)) << path;
    }
  }
}

// What Tree() gives for such a map: directories as "<dir>", parents included.
std::map<std::string, std::string> Expected(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> t;
  for (const auto& [path, contents] : tree) {
    // Keeps the slash in the key, where Make drops it: "a/b/c" gives "a/", "a/b/" and "a/b/c".
    // Several files may add the same parent, which the map folds into one entry.
    for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
      t[path.substr(0, s + 1)] = "<dir>";
    if (path.back() != '/') t[path] = contents;
  }
  return t;
}

// The paths without their contents, in the order Tree() iterates, directories with their trailing
// slash. Tests compare it with a whole expected list, so a leftover temporary file shows up as an
// extra name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [path, contents] : Tree(dir)) names.push_back(path);
  return names;
}

// A tree with what a layout can get wrong: sizes around a sector, files of no
// bytes, empty and nested directories, names differing in case only from
// others' order, a long name, and a directory whose table spans sectors.
std::map<std::string, std::string> SampleTree() {
  std::map<std::string, std::string> t = {
      {"default.xbe", Bytes(5000, 1)},
      {"zero.bin", ""},
      {"one", "x"},
      {"s2047", Bytes(2047, 2)},
      {"s2048", Bytes(2048, 3)},
      {"s2049", Bytes(2049, 4)},
      {"Media/intro.bik", Bytes(70000, 5)},
      {"Media/music/Track01.wma", Bytes(3000, 6)},
      {"Media/music/nothing/", ""},
      {"Saves/", ""},
      {"alpha", "a"},
      {"ALPHABET", "A"},
      {"_under", "u"},
      {std::string(200, 'n'), "long name"},
  };
  // 7919 shares no factor with 1000, so the 150 numbers are distinct and come in scattered order.
  // At 14 bytes plus a name of at least 6, the entries take 3000 bytes or more, which forces the
  // table past one 2048-byte sector. A third of the files are empty; the rest hold 13 * i bytes,
  // at most 1937.
  for (int i = 0; i < 150; ++i)
    t["many/file-" + std::to_string(i * 7919 % 1000) + std::string(i % 40, 'x')] =
        i % 3 == 0 ? std::string() : Bytes(static_cast<size_t>(i * 13), static_cast<unsigned>(i));
  return t;
}

// ---- reading an image's bytes by hand --------------------------------------------

uint16_t U16(const std::string& b, uint64_t at) {
  // Little-endian. The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where
  // char is signed, which would set the upper bits of the result.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The high half is widened before the shift; left as uint16_t it would be promoted to int, and
// shifting a value with its top bit set would overflow. The bytes 00 08 00 00 give 2048.
uint32_t U32(const std::string& b, uint64_t at) { return U16(b, at) | uint32_t{U16(b, at + 2)} << 16; }
uint64_t U64(const std::string& b, uint64_t at) { return U32(b, at) | uint64_t{U32(b, at + 4)} << 32; }

// The console's order: ASCII upper-cased bytes, a prefix first.
int ConsoleOrder(const std::string& a, const std::string& b) {
  // Compares unsigned bytes after folding a-z to upper case. The direction of the folding matters
  // for the characters between 'Z' and 'a': '_' (0x5F) sorts after "alpha" here, but would sort
  // before it if names were lower-cased.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    unsigned x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return x < y ? -1 : 1;
  }
  // One name is a prefix of the other, or they are equal: "alpha" comes before "ALPHABET". Zero
  // means the names differ at most in case, which Table() reports as a failure.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Checks every layout rule on an image's bytes and returns the tree it holds
// (as Tree() would give it after an extraction).
struct Checker {
  // Table(), Visit() and Entry() work together: Table() lets Visit() collect the offsets of one
  // directory's entries, then hands each entry to Entry(), which records a file or calls Table()
  // again for a subdirectory. The image is held by reference, so the string must outlive the
  // checker.
  const std::string& img;
  std::vector<int> uses;  // per sector: how many tables or files claim it
  // Together these show that the tables lie before the file data. UINT64_MAX stands for an image
  // in which no file has any bytes.
  uint64_t lastTableSector = 0, firstDataSector = UINT64_MAX;
  std::map<std::string, std::string> tree;

  void Claim(uint64_t sector, uint64_t count, const std::string& what) {
    for (uint64_t s = sector; s < sector + count; ++s) {
      // Stops at the first sector past the end, so a wild size gives one failure instead of
      // millions and uses is not indexed out of range.
      if (s >= uses.size()) {
        ADD_FAILURE() << what << " claims sector " << s << " past the end";
        return;
      }
      ++uses[s];
    }
  }

  // Follows the tree from the entry at unit; returns its height and appends
  // the entries' offsets in order, and in pre-order.
  int Visit(uint64_t base, uint32_t size, uint32_t unit, std::vector<uint32_t>& inOrder,
            std::vector<uint32_t>& preOrder, std::vector<bool>& covered, const std::string& path) {
    // Links count units of 4 bytes: a link of 12 means the entry at byte 48 of the table. The
    // fixed part of an entry is 14 bytes, with the name's length in the last of them, so those
    // must fit before that length may be read.
    const uint32_t off = unit * 4;
    if (off + 14 > size) {
      ADD_FAILURE() << path << ": link past the table";
      return 0;
    }
    const uint32_t length = 14 + static_cast<uint8_t>(img[base + off + 13]);
    EXPECT_LE(off % 2048 + length, 2048u) << path << ": entry crosses a sector";
    // Marking bytes also ends the recursion when links form a cycle: an entry reached a second
    // time finds its first byte covered and returns. The bound on size keeps a name that runs past
    // the table from indexing beyond covered.
    for (uint32_t i = off; i < off + length && i < size; ++i) {
      if (covered[i]) {
        ADD_FAILURE() << path << ": entries overlap";
        return 0;
      }
      covered[i] = true;
    }
    // The offset is recorded here, before the children, for the check of the order on disk, and
    // again between the two subtrees for the check of the names' order.
    preOrder.push_back(off);
    // A link of 0 means no child. It cannot be mistaken for a real one, because offset 0 holds the
    // root of the tree, which is nobody's child.
    const uint16_t left = U16(img, base + off), right = U16(img, base + off + 2);
    int hl = 0, hr = 0;
    if (left != 0) hl = Visit(base, size, left, inOrder, preOrder, covered, path);
    inOrder.push_back(off);
    if (right != 0) hr = Visit(base, size, right, inOrder, preOrder, covered, path);
    // The heights of the two subtrees may differ by one at most, at every entry and not just at
    // the root, since each call checks its own pair.
    EXPECT_LE(std::abs(hl - hr), 1) << path << ": tree not balanced";
    return 1 + std::max(hl, hr);
  }

  void Table(uint64_t sector, uint32_t size, const std::string& path) {
    // These two assertions return from Table() and so guard the raw indexing below: once they
    // hold, base + size lies within the image.
    ASSERT_EQ(size % 2048, 0u) << path << ": table not whole sectors";
    ASSERT_LE(sector * 2048 + size, img.size()) << path;
    Claim(sector, size / 2048, path);
    // The last sector the table occupies, hence the minus one: a table of 4096 bytes at sector 40
    // ends in sector 41.
    lastTableSector = std::max(lastTableSector, sector + size / 2048 - 1);
    const uint64_t base = sector * 2048;
    std::vector<bool> covered(size, false);
    std::vector<uint32_t> inOrder, preOrder;
    // A table of padding alone (the empty root) has no first entry.
    const bool empty = static_cast<uint8_t>(img[base]) == 0xFF && static_cast<uint8_t>(img[base + 1]) == 0xFF;
    // The root entry stands at the start of the table, so the walk begins at unit 0. For an empty
    // table the three vectors keep their initial state, and the padding check below then demands
    // 0xFF in each byte.
    if (!empty) Visit(base, size, 0, inOrder, preOrder, covered, path);
    // Visiting parents before children must give ascending offsets, which means the table stores
    // its entries in pre-order. Equal offsets would pass is_sorted, but Visit() has already
    // reported those as overlapping.
    EXPECT_TRUE(std::is_sorted(preOrder.begin(), preOrder.end())) << path << ": links point back";
    for (uint32_t i = 0; i < size; ++i)
      if (!covered[i]) {
        // Bytes that no entry covers are padding: the gaps that align entries to 4 bytes, the rest
        // of a sector the next entry did not fit in, and the table's end.
        ASSERT_EQ(static_cast<uint8_t>(img[base + i]), 0xFF) << path << " byte " << i;
      }
    std::string before;
    // Walking left subtree, entry, right subtree must give strictly ascending names, or a binary
    // search would miss some. Strictness also rejects two names that differ in case alone.
    for (size_t k = 0; k < inOrder.size(); ++k) {
      const uint64_t at = base + inOrder[k];
      const std::string name = img.substr(at + 14, static_cast<uint8_t>(img[at + 13]));
      if (k > 0) {
        EXPECT_LT(ConsoleOrder(before, name), 0) << path << ": " << before << " / " << name;
      }
      before = name;
      // After the two links an entry holds the start sector at 4, the size at 8, the attributes at
      // 12 and the name's length at 13.
      Entry(U32(img, at + 4), U32(img, at + 8), static_cast<uint8_t>(img[at + 12]), path + name);
    }
  }

  void Entry(uint32_t sector, uint32_t size, uint8_t attr, const std::string& path) {
    if (attr == 0x10) {
      tree[path + "/"] = "<dir>";
      // An empty directory has neither table nor sector, so both fields are zero. The root is the
      // exception: it keeps a sector of padding when empty, and CheckLayout() passes it straight
      // to Table().
      if (size == 0) {
        EXPECT_EQ(sector, 0u) << path << ": empty directory";
        return;
      }
      Table(sector, size, path + "/");
      return;
    }
    EXPECT_EQ(attr, 0x80) << path;
    // A file of no bytes claims no sector and must not move firstDataSector, so it is recorded and
    // left before the arithmetic below.
    if (size == 0) {
      EXPECT_EQ(sector, 0u) << path << ": empty file";
      tree[path] = "";
      return;
    }
    // Sizes round up to whole sectors: 2049 bytes take 2 sectors, which leaves 2047 bytes of tail
    // that must be zero.
    const uint64_t start = uint64_t{sector} * 2048, sectors = (size + 2047) / 2048;
    ASSERT_LE(start + sectors * 2048, img.size()) << path;
    Claim(sector, sectors, path);
    firstDataSector = std::min<uint64_t>(firstDataSector, sector);
    tree[path] = img.substr(start, size);
    EXPECT_EQ(img.substr(start + size, sectors * 2048 - size), std::string(sectors * 2048 - size, '\0'))
        << path << ": tail of the last sector not zero";
  }
};

std::map<std::string, std::string> CheckLayout(const std::string& img, uint64_t fileTime) {
  // Aggregate initialisation in the order of the fields. uses starts empty and is sized only once
  // the image is known to be whole sectors.
  Checker c{img, {}, 0, UINT64_MAX, {}};
  EXPECT_EQ(img.size() % 2048, 0u);
  EXPECT_GE(img.size(), 34u * 2048);
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value. This
  // early return keeps the fixed offsets below inside the image; 34 sectors are the head's 33 and
  // one for the root table.
  if (img.size() % 2048 != 0 || img.size() < 34 * 2048) return {};
  c.uses.assign(img.size() / 2048, 0);
  // The first 32 sectors are zero, and the volume descriptor fills sector 32, which starts at byte
  // 65536.
  EXPECT_EQ(img.substr(0, 65536), std::string(65536, '\0'));
  const std::string sig = "MICROSOFT*XBOX*MEDIA";
  EXPECT_EQ(img.substr(65536, 20), sig);
  // The signature closes the descriptor as well: 2028 + 20 = 2048. Between the two copies lie the
  // root's sector at 20, its size at 24 and the time at 28, which ends at byte 36; the rest is
  // zero.
  EXPECT_EQ(img.substr(65536 + 2028, 20), sig);
  EXPECT_EQ(img.substr(65536 + 36, 2028 - 36), std::string(2028 - 36, '\0'));
  EXPECT_EQ(U32(img, 65536 + 20), 33u);
  EXPECT_EQ(U64(img, 65536 + 28), fileTime);
  // The empty sectors and the descriptor belong to no table or file, so they are claimed here for
  // the count below to come out even.
  c.Claim(0, 33, "head");
  c.Table(U32(img, 65536 + 20), U32(img, 65536 + 24), "");
  // A count of 0 is a sector nothing uses, and 2 or more means that tables or files overlap.
  // Requiring exactly 1 rules out both gaps and sharing.
  for (size_t s = 0; s < c.uses.size(); ++s) EXPECT_EQ(c.uses[s], 1) << "sector " << s;
  if (c.firstDataSector != UINT64_MAX) {
    EXPECT_LT(c.lastTableSector, c.firstDataSector);
  }
  return c.tree;
}

// 100-ns intervals since 1601 for a Unix time.
uint64_t FileTime(int64_t unix) { return static_cast<uint64_t>(unix + 11644473600) * 10000000; }

// ---- packing a tree ----------------------------------------------------------------

TEST(Pack, TreeRoundTripsThroughXdunpack) {
  ScratchDir dir;
  const auto tree = SampleTree();
  Make(dir / "src", tree);
  const auto r = Pack({"src", "img.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  // One line per file and empty directory, then the closing line.
  std::vector<std::string> lines, want;
  // Splits at newlines, dropping any text after the last one.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  const auto all = Expected(tree);
  for (auto it = all.begin(); it != all.end(); ++it) {
    // A directory's contents follow it in the map.
    const std::string& path = it->first;
    const auto next = std::next(it);
    // Keys beginning with "dir/" stand together in the map, so looking at the next key is enough
    // to tell whether the directory holds anything.
    const bool emptyDir = path.back() == '/' &&
                          (next == all.end() || next->first.compare(0, path.size(), path) != 0);
    if (path.back() != '/' || emptyDir) want.push_back("Adding src/" + path);
  }
  // The closing line and the blank line before it are taken from the end by index, which needs at
  // least two lines.
  ASSERT_GE(lines.size(), 2u);
  const std::string closing = lines.back();
  EXPECT_EQ(closing.rfind("Wrote img.xiso: ", 0), 0u) << closing;
  EXPECT_EQ(lines[lines.size() - 2], "");
  lines.resize(lines.size() - 2);
  // The tool prints in the order of its walk through the balanced trees, not alphabetically, so
  // both lists are sorted before the comparison.
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);

  const auto u = RunTool({"--sync=none", "img.xiso", "out"}, dir.path());
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(Tree(dir / "out"), Expected(tree));
}

TEST(Pack, LayoutRulesHoldOnTheBytes) {
  ScratchDir dir;
  const auto tree = SampleTree();
  Make(dir / "src", tree);
  Epoch epoch("1700000000");
  ASSERT_EQ(Pack({"-q", "src", "img.xiso"}, dir.path()).status, 0);
  // The time in the image is (1700000000 + 11644473600) * 10000000 = 133444736000000000. Comparing
  // the returned tree as well shows that the names and data survive, not just that the structure
  // holds.
  EXPECT_EQ(CheckLayout(xdtest::FileContents(dir / "img.xiso"), FileTime(1700000000)),
            Expected(tree));
}

// The whole layout of a small tree, byte for byte: of four names the third
// (the later middle) is the root, the table holds the tree in pre-order, and
// data follows the tables in the order of the walk.
TEST(Pack, SmallTreeLaidOutExactly) {
  ScratchDir dir;
  Make(dir / "src", {{"a", ""}, {"b", "x"}, {"C/", ""}, {"d/e", "y"}});
  Epoch epoch("0");
  const auto r = Pack({"src", "img.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // Upper-cased, the order is A, B, C, D. Index 4 / 2 = 2 makes C the root; of the left pair,
  // index 1 makes b the parent of a; d stands on the right. The walk prints each parent before its
  // children.
  EXPECT_EQ(r.out, "Adding src/C/\nAdding src/b\nAdding src/a\nAdding src/d/e\n"
                   "\nWrote img.xiso: 3 files, 2 directories, 75776 bytes\n");
  std::string root;
  // Each one-letter entry takes 15 bytes and a byte of padding. C's left link 4 leads to b at byte
  // 16 and its right link 12 to d at byte 48; b's left link 8 leads to a at byte 32. C is an empty
  // directory, so its sector and size are 0.
  xdimg::PutDirEnt(root, 0, 4, 12, 0, 0, 0x10, "C");
  xdimg::Fill(root, 15, 1, 0xFF);
  xdimg::PutDirEnt(root, 16, 8, 0, 35, 1, 0x80, "b");
  xdimg::Fill(root, 31, 1, 0xFF);
  xdimg::PutDirEnt(root, 32, 0, 0, 0, 0, 0x80, "a");
  xdimg::Fill(root, 47, 1, 0xFF);
  xdimg::PutDirEnt(root, 48, 0, 0, 34, 2048, 0x10, "d");
  xdimg::Fill(root, 63, 2048 - 63, 0xFF);
  std::string d;
  xdimg::PutDirEnt(d, 0, 0, 0, 36, 1, 0x80, "e");
  xdimg::Fill(d, 15, 2048 - 15, 0xFF);
  const std::string img = xdtest::FileContents(dir / "img.xiso");
  // 33 sectors of head, the root's table at 33, d's table at 34, then b's byte at 35 and e's at
  // 36: 37 sectors, or 75776 bytes.
  ASSERT_EQ(img.size(), 37u * 2048);
  EXPECT_EQ(U32(img, 65536 + 20), 33u);
  EXPECT_EQ(U32(img, 65536 + 24), 2048u);
  EXPECT_EQ(img.substr(33 * 2048, 2048), root);
  EXPECT_EQ(img.substr(34 * 2048, 2048), d);
  EXPECT_EQ(img.substr(35 * 2048), "x" + std::string(2047, '\0') + "y" + std::string(2047, '\0'));
}

TEST(Pack, EmptyDirectoryGivesAnEmptyRoot) {
  ScratchDir dir;
  ::mkdir((dir / "src").c_str(), 0777);
  Epoch epoch("0");
  const auto r = Pack({"src", "img.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // 69632 bytes are 34 sectors: the head and one sector for the root's table. The root is not
  // counted among the directories.
  EXPECT_EQ(r.out, "\nWrote img.xiso: 0 files, 0 directories, 69632 bytes\n");
  const std::string img = xdtest::FileContents(dir / "img.xiso");
  EXPECT_TRUE(CheckLayout(img, FileTime(0)).empty());
  EXPECT_EQ(U32(img, 65536 + 24), 2048u);  // one sector of padding
}

TEST(Pack, SameTreeGivesTheSameBytesWhateverItsOrderOnDisk) {
  ScratchDir dir;
  const auto tree = SampleTree();
  Make(dir / "a", tree);
  // The same files created in the opposite order: the host lists them
  // differently.
  ::mkdir((dir / "b").c_str(), 0777);
  // Going backwards, a file may come before its directory's own key, so the parents are made for
  // each path here too.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const std::string& path = it->first;
    for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
      ::mkdir((dir / ("b/" + path.substr(0, s))).c_str(), 0777);
    if (path.back() != '/') {
      ASSERT_TRUE(xdimg::WriteFile(dir / ("b/" + path), it->second));
    }
  }
  // The time is part of the image, so it has to be fixed for separate runs to give equal bytes.
  Epoch epoch("1234567890");
  ASSERT_EQ(Pack({"-q", "a", "a.xiso"}, dir.path()).status, 0);
  ASSERT_EQ(Pack({"-q", "b", "b.xiso"}, dir.path()).status, 0);
  ASSERT_EQ(Pack({"-q", "a", "c.xiso"}, dir.path()).status, 0);
  const std::string a = xdtest::FileContents(dir / "a.xiso");
  EXPECT_EQ(a, xdtest::FileContents(dir / "b.xiso"));
  EXPECT_EQ(a, xdtest::FileContents(dir / "c.xiso"));
}

TEST(Pack, WithoutSourceDateEpochTheTimeIsNow) {
  ScratchDir dir;
  Make(dir / "src", {{"f", "x"}});
  ::unsetenv("SOURCE_DATE_EPOCH");
  // The clock is read on both sides of the run, since the second may change during it. The stored
  // time has to fall between the two readings.
  const int64_t before = ::time(nullptr);
  ASSERT_EQ(Pack({"-q", "src", "img.xiso"}, dir.path()).status, 0);
  const int64_t after = ::time(nullptr);
  const uint64_t t = U64(xdtest::FileContents(dir / "img.xiso"), 65536 + 28);
  EXPECT_GE(t, FileTime(before));
  EXPECT_LE(t, FileTime(after));
}

TEST(Pack, LinksAndSpecialFilesAreReportedAndLeftOut) {
  ScratchDir dir;
  Make(dir / "src", {{"kept", "k"}, {"d/inner", "i"}});
  ASSERT_EQ(::symlink("kept", (dir / "src/link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir / "src/d/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0666), 0);
  const auto r = Pack({"-q", "src", "img.xiso"}, dir.path());
  // Leaving something out gives status 1 although the image is written. The lines about it appear
  // even under -q.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Skipping symbolic link src/link: links are not followed\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Skipping symbolic link src/d/dangling: links are not followed\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Skipping src/fifo: not a regular file or directory\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nWrote img.xiso: 2 files, 1 directories, "), std::string::npos);
  ASSERT_EQ(RunTool({"--sync=none", "img.xiso", "out"}, dir.path()).status, 0);
  EXPECT_EQ(Tree(dir / "out"), Expected({{"kept", "k"}, {"d/inner", "i"}}));
}

TEST(Pack, AnImageInsideTheTreeIsNotPackedIntoItself) {
  ScratchDir dir;
  Make(dir / "src", {{"f", "data"}, {"sub/g", "more"}});
  // Fixes the time so that the images of the two runs can be compared byte for byte.
  Epoch epoch("1");
  ASSERT_EQ(Pack({"-q", "src", "src/sub/img.xiso"}, dir.path()).status, 0);
  const std::string first = xdtest::FileContents(dir / "src/sub/img.xiso");
  // Now the image stands in the tree: the next run replaces it and leaves it out.
  const auto r = Pack({"-q", "src", "src/sub/img.xiso"}, dir.path());
  // Leaving out the image itself is not reported as a skipped file and does not raise the status.
  // Equal bytes show that the first image, present during the second run, had no influence on it.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(xdtest::FileContents(dir / "src/sub/img.xiso"), first);
  EXPECT_EQ(Listing(dir / "src"), (std::vector<std::string>{"f", "sub/", "sub/g", "sub/img.xiso"}));
  ASSERT_EQ(RunTool({"--sync=none", "src/sub/img.xiso", "out"}, dir.path()).status, 0);
  EXPECT_EQ(Tree(dir / "out"), Expected({{"f", "data"}, {"sub/g", "more"}}));
}

// Each refusal: a line naming the path, status 1, and no image: what stood
// under IMAGE's name is untouched, and no temporary file is left beside it.
TEST(Pack, RefusalsLeaveNoImage) {
  struct Case {
    std::string name;
    std::function<void(const std::string& src)> make;
    std::string line;
  } cases[] = {
      {"backslash", [](const std::string& src) { Make(src, {{"ok", "1"}, {"a\\b", "2"}}); },
       "Refusing src/a\\b: its name holds '\\' or '/', which readers take for a separator\n"},
      {"case", [](const std::string& src) { Make(src, {{"d/Readme", "1"}, {"d/README", "2"}}); },
       "Refusing src/d/README and src/d/Readme: names in one directory must differ once "
       "upper-cased\n"},
      {"case of a directory",
       [](const std::string& src) { Make(src, {{"data/x", "1"}, {"DATA", "2"}}); },
       "Refusing src/DATA and src/data/: names in one directory must differ once upper-cased\n"},
      {"4 GiB",
       [](const std::string& src) {
         // truncate makes a sparse file, so the 4 GiB take up next to no disk space. 4294967296 is
         // one more than the entry's 32-bit size field can hold.
         Make(src, {{"small", "s"}, {"big", ""}});
         ASSERT_EQ(::truncate((src + "/big").c_str(), int64_t{1} << 32), 0);
       },
       "Refusing src/big: 4294967296 bytes; an image holds files of less than 4 GiB\n"},
      {"table past the links' reach",
       [](const std::string& src) {
         // 897 entries of 269 bytes: 7 to a sector, the 897th at 256 KiB.
         std::map<std::string, std::string> t;
         // A name of 255 bytes makes an entry of 269, and 7 * 269 = 1883 while an eighth would
         // cross the sector. So 896 entries fill 128 sectors, and the 897th begins a 129th: 129 *
         // 2048 = 264192. A 16-bit link reaches byte 65535 * 4 = 262140 at most.
         for (int i = 0; i < 897; ++i) {
           std::string name = std::to_string(i);
           t["wide/" + name + std::string(255 - name.size(), '_')] = "";
         }
         Make(src, t);
       },
       "Refusing src/wide/: its table would take 264192 bytes, and links reach only entries in "
       "its first 256 KiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.make(dir / "src");
    ::mkdir((dir / "out").c_str(), 0777);
    // The image goes into a directory of its own, so that the listing below would show a temporary
    // file left beside it.
    ASSERT_TRUE(xdimg::WriteFile(dir / "out/img.xiso", "the image before"));
    const auto r = Pack({"src", "out/img.xiso"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, without -q: no "Adding" line may come before the refusal, so
    // problems have to be found before any file is packed.
    EXPECT_EQ(r.out, c.line + "\nNo image written.\n");
    EXPECT_EQ(Listing(dir / "out"), (std::vector<std::string>{"img.xiso"}));
    EXPECT_EQ(xdtest::FileContents(dir / "out/img.xiso"), "the image before");
  }
}

TEST(Pack, ImageThatCannotBeCreatedIsReported) {
  ScratchDir dir;
  Make(dir / "src", {{"f", "x"}});
  ::mkdir((dir / "adir").c_str(), 0777);
  // The temporary file is created in the image's own directory, so a missing directory is already
  // noticed at that step.
  auto r = Pack({"src", "missing/img.xiso"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR creating a temporary file beside missing/img.xiso: No such file or directory\n"
                   "\nNo image written.\n");
  r = Pack({"src", "adir"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Refusing to write the image over the directory adir\n\nNo image written.\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"adir/", "src/", "src/f"}));
}

// ---- rewriting an image ----------------------------------------------------------------

TEST(Rewrite, FullDiscDumpsGiveTheBareImage) {
  ScratchDir dir;
  const auto tree = SampleTree();
  Make(dir / "src", tree);
  {
    Epoch epoch("1600000000");
    ASSERT_EQ(Pack({"-q", "src", "bare.xiso"}, dir.path()).status, 0);
  }
  const std::string bare = xdtest::FileContents(dir / "bare.xiso");
  // Makes sure the chosen time is in the bare image; otherwise the comparison below could not show
  // that a rewrite keeps the input's time.
  ASSERT_EQ(U64(bare, 65536 + 28), FileTime(1600000000));
  for (uint64_t offset : {uint64_t{0x18300000}, uint64_t{0xFD90000}, uint64_t{0x2080000}}) {
    SCOPED_TRACE(offset);
    // A sparse dump: the video partition's place left as a hole.
    const int fd = ::open((dir / "dump.iso").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing beyond the end of the new file leaves a hole before the image, so the tool has to
    // find the filesystem at a different offset each round.
    ASSERT_EQ(::pwrite(fd, bare.data(), bare.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bare.size()));
    ::close(fd);
    ::unlink((dir / "out.xiso").c_str());
    // A file as the first operand is rewritten, where a directory would be packed. The output of
    // the round before has been unlinked, so an old result cannot satisfy the comparison.
    const auto r = Pack({"dump.iso", "out.xiso"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // Its time kept, the same tree laid out the same way: the same bytes.
    EXPECT_EQ(xdtest::FileContents(dir / "out.xiso"), bare);
    // Both extraction directories are cleared for the same reason: files from the previous offset
    // would hide ones that are missing now.
    ScratchDir::RemoveTree(dir / "x1");
    ScratchDir::RemoveTree(dir / "x2");
    ASSERT_EQ(RunTool({"--sync=none", "dump.iso", "x1"}, dir.path()).status, 0);
    ASSERT_EQ(RunTool({"--sync=none", "out.xiso", "x2"}, dir.path()).status, 0);
    EXPECT_EQ(Tree(dir / "x1"), Tree(dir / "x2"));
    EXPECT_EQ(Tree(dir / "x2"), Expected(tree));
  }
}

TEST(Rewrite, LinesNameThePathsInTheImage) {
  ScratchDir dir;
  Make(dir / "src", {{"a/b", "1"}, {"e/", ""}, {"z", ""}});
  ASSERT_EQ(Pack({"-q", "src", "in.xiso"}, dir.path()).status, 0);
  const auto r = Pack({"in.xiso", "out.xiso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // The root holds a, e and z; e is its root entry, a its left, z its right.
  EXPECT_EQ(r.out, "Adding e/\nAdding a/b\nAdding z\n\nWrote out.xiso: 2 files, 2 directories, "
                   "73728 bytes\n");
}

TEST(Rewrite, RefusesToWriteOverItsInput) {
  ScratchDir dir;
  Make(dir / "src", {{"f", "x"}});
  ASSERT_EQ(Pack({"-q", "src", "in.xiso"}, dir.path()).status, 0);
  // A second name for the same file. Comparing the paths as text would miss both this one and
  // "./in.xiso", yet both must be refused.
  ASSERT_EQ(::link((dir / "in.xiso").c_str(), (dir / "hard.xiso").c_str()), 0);
  const std::string before = xdtest::FileContents(dir / "in.xiso");
  for (const char* out : {"in.xiso", "./in.xiso", "hard.xiso"}) {
    const auto r = Pack({"in.xiso", out}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Refusing to write the image over its own input " + std::string(out) +
                         "\n\nNo image written.\n");
    EXPECT_EQ(xdtest::FileContents(dir / "in.xiso"), before);
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"hard.xiso", "in.xiso", "src/", "src/f"}));
}

// A damaged image: the walk's reports, as xdunpack prints them, and the tree
// xdunpack would extract, in a sound image.
TEST(Rewrite, DamagedInputIsReportedAndTheRestKept) {
  using xdimg::PutDirEnt;
  // The input marks its files 0x20, while Checker::Entry() accepts 0x80 alone. The final check
  // therefore also shows that a rewrite does not copy the attributes over.
  constexpr uint8_t kDir = 0x10, kFile = 0x20;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 3 * 2048, 0xFF);
  // The root: files and directories in the order they lie, links unused.
  uint64_t at = 33 * 2048;
  // Appends an entry with both links zero at the running offset and moves on to the next multiple
  // of 4: "ok" takes 16 bytes, "loop" 18 rounded up to 20. With no links between them, the entries
  // after the first can be found only by reading the table straight through.
  auto put = [&](uint32_t sector, uint32_t size, uint8_t attr, const std::string& name) {
    PutDirEnt(img, at, 0, 0, sector, size, attr, name);
    at += (14 + name.size() + 3) / 4 * 4;
  };
  put(36, 5, kFile, "ok");
  put(33, 2048, kDir, "loop");          // back to the root
  // This and hollow name the same table at sector 34. Only hollow's walk reports the name inside
  // it, which shows that a refused directory's table is neither read nor counted as walked.
  put(34, 2048, kDir, "..");            // leads out of the root
  put(34, 2048, kDir, "hollow");        // holds nothing but a refused name
  put(35, 2048, kDir, "media");         // a table of its own
  put(37, 5, kFile, "media\\side.txt");  // joins media's tree
  put(38, 4000, kFile, "cut");          // runs past the end
  // put captures at by reference, so setting it moves the next entry into another table: sector 34
  // is hollow's, 35 is media's.
  at = 34 * 2048;
  put(36, 5, kFile, "..");
  at = 35 * 2048;
  put(36, 5, kFile, "clip.bik");
  xdimg::Fill(img, 36 * 2048, 2048, 0);
  img.replace(36 * 2048, 5, "hello");
  xdimg::Fill(img, 37 * 2048, 2048, 0);
  img.replace(37 * 2048, 5, "side!");
  // The fill above ends the image exactly at sector 38, where cut starts, so these bytes become
  // the beginning of its data.
  img += "partial";  // 7 bytes of cut's 4,000
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteFile(dir / "bad.xiso", img));

  const auto r = Pack({"-q", "bad.xiso", "out.xiso"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // Three directories are dropped: loop, the refused one, and hollow, which ends up with nothing
  // in it. The size is 33 sectors of head, two tables and four files of one sector each: 39 * 2048
  // = 79872.
  EXPECT_EQ(r.out,
            "Not walking loop/: its table was walked already (a loop or a shared table)\n"
            "Refusing unsafe path ../\n"
            "Refusing unsafe path hollow/..\n"
            "Data of cut is cut short by the end of the image: 7 of 4000 bytes kept\n"
            "\nWrote out.xiso: 4 files, 1 directories, 79872 bytes\n");
  const auto x = RunTool({"--sync=none", "bad.xiso", "x1"}, dir.path());
  EXPECT_EQ(x.status, 1);
  ASSERT_EQ(RunTool({"--sync=none", "out.xiso", "x2"}, dir.path()).status, 0);
  // Both tools must agree on what can be saved from the image: the same names, and the same 7
  // bytes of cut.
  EXPECT_EQ(Tree(dir / "x2"), Tree(dir / "x1"));
  EXPECT_EQ(Tree(dir / "x2"), Expected({{"ok", "hello"},
                                        {"media/clip.bik", "hello"},
                                        {"media/side.txt", "side!"},
                                        {"cut", "partial"}}));
  // The layout is checked against the time in the damaged input, which a rewrite carries over.
  CheckLayout(xdtest::FileContents(dir / "out.xiso"), U64(img, 65536 + 28));
}

TEST(Rewrite, InputsThatAreNoImage) {
  ScratchDir dir;
  // 1000 bytes end before the descriptor at 65536, while 70000 reach past its end at 67584. The
  // second file therefore fails on the missing signature and not on its length.
  ASSERT_TRUE(xdimg::WriteFile(dir / "short", std::string(1000, 'x')));
  ASSERT_TRUE(xdimg::WriteFile(dir / "plain", std::string(70000, 'x')));
  struct Case {
    std::string input, out;
  } cases[] = {
      {"missing", "Error opening missing\n"},
      {"short", "short is too short to be an XDVDFS image: it ends before its volume descriptor\n"},
      {"plain", "plain holds no XDVDFS filesystem: no volume descriptor signature found\n"},
  };
  for (const Case& c : cases) {
    const auto r = Pack({c.input, "out.xiso"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, c.out + "\nNo image written.\n");
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"plain", "short"}));
}

// xdunpack --check, which knows every rule of a sound image, finds nothing to
// say about what xdpack writes: trees of every shape, the fullest table a
// link can reach, and rewrites.
TEST(Rewrite, CheckFindsEveryWrittenImageSound) {
  ScratchDir dir;
  Make(dir / "sample", SampleTree());
  ::mkdir((dir / "empty").c_str(), 0777);
  std::map<std::string, std::string> wide;
  // Starting at 1000 keeps the number at four digits, so each name is 4 + 251 = 255 bytes long.
  // 896 such entries fill exactly 256 KiB, the largest table whose entries links can still reach.
  for (int i = 0; i < 896; ++i) wide["d/" + std::to_string(1000 + i) + std::string(251, 'w')] = "";
  Make(dir / "wide", wide);
  Make(dir / "deep", {{"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/file", "deep"}, {"a/B2", "b"}});
  for (const char* tree : {"sample", "empty", "wide", "deep"}) {
    SCOPED_TRACE(tree);
    const std::string img = std::string(tree) + ".xiso", again = std::string(tree) + "-again.xiso";
    ASSERT_EQ(Pack({"-q", tree, img}, dir.path()).status, 0);
    // The second image is made from the first, so the reader and the writer are both exercised on
    // the same tree.
    ASSERT_EQ(Pack({"-q", img, again}, dir.path()).status, 0);
    for (const std::string& checked : {img, again}) {
      const auto r = RunTool({"--check", checked}, dir.path());
      EXPECT_EQ(r.status, 0) << r.out;
      // rfind with position 0 tests for a prefix, which leaves the rest of the line free to vary.
      EXPECT_EQ(r.out.rfind("No findings: the image is sound", 0), 0u) << r.out;
    }
  }
}

// ---- the command line ----------------------------------------------------------------

TEST(PackCli, OptionsAndUsage) {
  ScratchDir dir;
  Make(dir / "-src", {{"f", "x"}});
  // The expected text after "xdpack " is taken from xdunpack's own output, so the test needs no
  // change when the version does, and it fails if the two tools disagree.
  const std::string version = RunTool({"--version"}, dir.path()).out;  // "xdunpack N"
  const std::string hint = "Try 'xdpack --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out: a prefix of what is printed
  } cases[] = {
      {{}, 0, "\nxdpack - writes Xbox DVD filesystem (XDVDFS) images\nUsage:\n  xdpack SRC_DIR IMAGE\n"
              "  xdpack IMAGE_IN IMAGE_OUT\n", ""},
      {{"--help"}, 0, "Usage: xdpack [OPTION]... SRC_DIR IMAGE\n", ""},
      {{"-V"}, 0, "xdpack " + version.substr(version.find(' ') + 1), ""},
      {{"--bogus", "a", "b"}, 2, "", "xdpack: unrecognized option '--bogus'\n" + hint},
      {{"--s", "a", "b"}, 2, "",
       "xdpack: option '--s' is ambiguous; possibilities: '--split' '--skip-existing'\n" + hint},
      {{"-x"}, 2, "", "xdpack: invalid option -- 'x'\n" + hint},
      {{"a"}, 2, "", "xdpack: no IMAGE to write given\n" + hint},
      {{"a", "b", "c"}, 2, "", "xdpack: unexpected argument 'c'\n" + hint},
      {{"--", "-src", "i1.xiso"}, 0, "Adding -src/f\n\nWrote i1.xiso: 1 files, 0 directories, ", ""},
      {{"--", "-src", "i2.xiso", "--quiet"}, 2, "", "xdpack: unexpected argument '--quiet'\n" + hint},
      {{"-q", "--", "-src", "i3.xiso"}, 0, "\nWrote i3.xiso: 1 files, 0 directories, ", ""},
      {{"--", "-src", "i4.xiso"}, 0, "Adding -src/f\n", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = Pack(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    // An empty prefix matches any output, so the cases that must print nothing need this exact
    // comparison.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
  // Options after the operands, and --no-progress.
  Make(dir / "src", {{"f", "x"}});
  const auto r = Pack({"src", "i5.xiso", "--no-progress", "-q"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // 71680 bytes are 35 sectors: the head, the root's table and one sector for f.
  EXPECT_EQ(r.out, "\nWrote i5.xiso: 1 files, 0 directories, 71680 bytes\n");
  EXPECT_EQ(r.err, "");
}

TEST(PackCli, SourceDateEpochMustBeSeconds) {
  ScratchDir dir;
  Make(dir / "src", {{"f", "x"}});
  Epoch epoch("yesterday");
  const auto r = Pack({"src", "img.xiso"}, dir.path());
  // A bad value is treated as a usage error with status 2, unlike the status 1 of a tree that
  // cannot be packed, and no image may appear.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "xdpack: SOURCE_DATE_EPOCH is not a number of seconds\n"
                   "Try 'xdpack --help' for more information.\n");
  EXPECT_EQ(::access((dir / "img.xiso").c_str(), F_OK), -1);
}

// ---- the writer, driven directly -------------------------------------------------------

TEST(PackWriter, LimitsOfNamesSizesAndTables) {
  using xd::PackProblemKind;
  struct Case {
    std::string name;
    uint64_t size;
    int entries;  // files of that name (numbered) in one directory
    std::vector<PackProblemKind> problems;
  } cases[] = {
      {std::string(255, 'n'), 0, 1, {}},
      {std::string(256, 'n'), 0, 1, {PackProblemKind::NameTooLong}},
      {std::string("a\0b", 3), 0, 1, {PackProblemKind::NameZero}},
      {"a/b", 0, 1, {PackProblemKind::NameSeparator}},
      {"a\\b", 0, 1, {PackProblemKind::NameSeparator}},
      {"", 0, 1, {PackProblemKind::NameEmpty}},
      {"f", 0xFFFFFFFF, 1, {}},
      {"f", 0x100000000, 1, {PackProblemKind::FileTooLarge}},
      // Entries of 269 bytes, 7 to a sector: 896 fill 128 sectors, the last
      // below 256 KiB; one more starts at 256 KiB, where no link reaches.
      {std::string(251, 'w'), 0, 896, {}},
      {std::string(251, 'w'), 0, 897, {PackProblemKind::TableTooLarge}},
  };
  // LayOut() works on declared names and sizes alone, so these cases need no files, and names that
  // a host directory could not hold can be tried. The size limit lies between 0xFFFFFFFF, which
  // fits the 32-bit field, and 0x100000000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    SCOPED_TRACE(c.entries);
    xd::PackTree tree = xd::NewPackTree();
    // Index 0 is the root's entry in a new tree. The call returns the index of the new directory,
    // which then serves as the parent of the entries below.
    const uint32_t d = xd::AddPackEntry(tree, 0, "d", true);
    for (int i = 0; i < c.entries; ++i) {
      // Four digits added to the 251-byte name make 255. A single entry keeps its name unchanged,
      // so that the lengths of 255 and 256 are tested as written.
      const std::string number = c.entries > 1 ? std::to_string(1000 + i) : "";
      xd::AddPackEntry(tree, d, c.name + number, false, c.size);
    }
    xd::PackLayout layout;
    std::vector<PackProblemKind> got;
    // Only the kinds are compared, as a whole list: a layout that is accepted must give no problem
    // at all, and a refused one exactly one.
    for (const auto& p : xd::LayOut(tree, layout)) got.push_back(p.kind);
    EXPECT_EQ(got, c.problems);
  }
}

TEST(PackWriter, FailuresLeaveNothingBehind) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteFile(dir / "img.xiso", "before"));
  ASSERT_TRUE(xdimg::WriteFile(dir / "data", "0123456789"));
  xd::PackTree tree = xd::NewPackTree();
  xd::AddPackEntry(tree, 0, "f", false, 10);
  xd::AddPackEntry(tree, 0, "g", false, 20);  // more than the source holds
  xd::PackLayout layout;
  // The layout trusts the declared 20 bytes of g. That the source holds just 10 can come to light
  // only when the data is copied.
  ASSERT_TRUE(xd::LayOut(tree, layout).empty());
  std::unique_ptr<xd::Source> in;
  ASSERT_EQ(xd::OpenPlainFile(dir / "data", in), 0);
  struct Case {
    const char* what;
    int openError;   // returned when g is opened
    int syncFault;
    xd::PackStep step;
  } cases[] = {
      {"open fails", EACCES, 0, xd::PackStep::Open},
      {"source ends early", 0, 0, xd::PackStep::SourceShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xd::PackSource source;
    // The callback reports where an entry's data begins and returns 0 or an errno value. It lends
    // a plain pointer while in keeps ownership, so in has to live until the write is over. Both
    // entries read the same file from offset 0.
    source.open = [&](uint32_t entry, xd::Source*& from, uint64_t& offset) {
      from = in.get();
      offset = 0;
      return tree.entries[entry].name == "g" ? c.openError : 0;
    };
    const xd::PackOutcome o = xd::WritePackedImage(dir / "img.xiso", tree, layout, 0, source);
    EXPECT_EQ(o.step, c.step);
    // The outcome carries the index of the entry at which the write stopped, so the caller can
    // name the file concerned.
    EXPECT_EQ(tree.entries[o.entry].name, "g");
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"data", "img.xiso"}));
    // The old image keeps its contents when a write fails partway, because the new one is built
    // under a temporary name beside it.
    EXPECT_EQ(xdtest::FileContents(dir / "img.xiso"), "before");
  }
  // A flush that fails: the image is not put in place.
  tree = xd::NewPackTree();
  xd::AddPackEntry(tree, 0, "f", false, 10);
  // Lays out the new tree into the same layout object; the indexes and sizes of the earlier tree
  // no longer apply to the write below.
  ASSERT_TRUE(xd::LayOut(tree, layout).empty());
  xd::PackSource source;
  source.open = [&](uint32_t, xd::Source*& from, uint64_t& offset) {
    from = in.get();
    offset = 0;
    return 0;
  };
  // The fault stays in force until it is set back to 0. That happens right after the write and
  // before the checks, so it cannot affect the later write that has to succeed.
  xd::HostSetSyncFault(EIO);
  xd::PackOutcome o = xd::WritePackedImage(dir / "img.xiso", tree, layout, 0, source);
  xd::HostSetSyncFault(0);
  EXPECT_EQ(o.step, xd::PackStep::Sync);
  EXPECT_EQ(o.error, EIO);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"data", "img.xiso"}));
  EXPECT_EQ(xdtest::FileContents(dir / "img.xiso"), "before");
  // And one that succeeds replaces it.
  o = xd::WritePackedImage(dir / "img.xiso", tree, layout, 0, source);
  EXPECT_EQ(o.step, xd::PackStep::Done);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"data", "img.xiso"}));
  const std::string img = xdtest::FileContents(dir / "img.xiso");
  // 33 sectors of head, the root's table at 33 and the 10 bytes of f at the start of sector 34.
  EXPECT_EQ(img.size(), 35u * 2048);
  EXPECT_EQ(img.substr(34 * 2048, 10), "0123456789");
}

}  // namespace
