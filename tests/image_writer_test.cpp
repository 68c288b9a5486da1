// Checks the image writer by parsing what it wrote with a small reader of its
// own, so the writer's internals are never trusted by the checks.
#include "image_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace {

using namespace xdimg;
namespace fs = std::filesystem;

// Exactly 20 bytes, the length used with substr below. The descriptor carries it at both ends of
// its 2048-byte sector, at 0 and at 2028.
const std::string kMagicStr = "MICROSOFT*XBOX*MEDIA";

// A fresh directory under the test temp dir, removed when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "xdimg_XXXXXX";
    // mkdtemp overwrites the six X's in place, which is why tmpl is a mutable local string and not
    // a constant.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint16_t U16(const std::string& s, uint64_t off) {
  // The casts to unsigned char matter where char is signed: a byte such as 0xA0 would otherwise
  // sign-extend and set the upper bits. Bytes 02 01 give 0x0102.
  return static_cast<uint16_t>(static_cast<unsigned char>(s[off]) |
                               static_cast<unsigned char>(s[off + 1]) << 8);
}
uint32_t U32(const std::string& s, uint64_t off) {
  // The upper half is widened before the shift, because a uint16_t promotes to int and a value
  // from 0x8000 up would shift into the sign bit.
  return static_cast<uint32_t>(U16(s, off)) | static_cast<uint32_t>(U16(s, off + 2)) << 16;
}

// Folds ASCII letters alone, whatever the locale, so a high byte such as 0xE9 keeps its value.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
// A strict order on the upper-cased names. Two names that differ just in case are not less than
// each other either way, so Table's bound checks reject such a pair on one path of the tree.
// "_under" sorts after "streamed.bin" here, though '_' is below 's' in raw bytes.
bool KeyLess(const std::string& a, const std::string& b) {
  std::string ua = Upper(a), ub = Upper(b);
  return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end(),
                                      [](char x, char y) {
                                        // Compared as unsigned so that 0xE9 sorts after the ASCII
                                        // letters; a signed char would put it before them.
                                        return static_cast<unsigned char>(x) <
                                               static_cast<unsigned char>(y);
                                      });
}

// The expected bytes of a file node. A generated node wins over a source path, and a source path
// over the literal bytes. A source file is read at the time of the check, so it must still exist
// then.
std::string Contents(const FileData& d) {
  if (d.generated) return GeneratedString(d.seed, 0, d.size);
  if (!d.sourcePath.empty()) return ReadAll(d.sourcePath);
  return d.bytes;
}

struct Ent {
  uint64_t off;  // within the table
  // Child links count in units of 4 bytes from the start of the table. Zero means no child, which
  // is unambiguous because offset 0 holds the root entry, and that is nobody's child.
  uint16_t left, right;
  uint32_t sector, size;
  uint8_t attr;
  std::string name;
};

// Walks a whole image and checks every structural rule plus the contents
// against the tree it was made from.
class ImageChecker {
 public:
  ImageChecker(std::string img, Order order) : img_(std::move(img)), order_(order) {}

  // The ASSERT_ macros return just from the function they stand in. After a fatal failure inside
  // Table the overlap pass here still runs, on whatever was recorded up to then.
  void Check(const std::vector<Node>& root) {
    ASSERT_GE(img_.size(), kDescriptorOffset + kSectorSize);
    ASSERT_EQ(img_.size() % kSectorSize, 0u);
    EXPECT_EQ(img_.substr(0, kDescriptorOffset), std::string(kDescriptorOffset, '\0'));
    const uint64_t d = kDescriptorOffset;
    EXPECT_EQ(img_.substr(d, 20), kMagicStr);
    EXPECT_EQ(img_.substr(d + 2028, 20), kMagicStr);
    // Bytes 28 to 2027. With the two magic strings and the two 32-bit fields at 20 and 24, the
    // whole descriptor sector is accounted for: 20 + 4 + 4 + 2000 + 20 = 2048.
    EXPECT_EQ(img_.substr(d + 28, 2000), std::string(2000, '\0'));  // timestamp + reserved
    EXPECT_EQ(U32(img_, d + 20), 33u);
    Use(32, 1, "descriptor");
    // The root has no entry of its own, so its sector and size come from the descriptor. It must
    // have children: a table of pure 0xFF fails the walk, and the empty root has a test of its
    // own.
    Table("", U32(img_, d + 20), U32(img_, d + 24), root);
    // Nothing overlaps, and the image ends with the last used sector.
    uint64_t last = 0;
    // The map is sorted by first sector, so comparing neighbours suffices: if each run ends by the
    // start of the next, no two runs in it overlap. Unused sectors between runs are allowed.
    for (auto it = used_.begin(); it != used_.end(); ++it) {
      auto nx = std::next(it);
      if (nx != used_.end()) {
        EXPECT_LE(it->first + it->second.first, nx->first)
            << it->second.second << " overlaps " << nx->second.second;
      }
      last = std::max(last, it->first + it->second.first);
    }
    EXPECT_EQ(img_.size(), last * kSectorSize);
  }

  // Filled by Table, so read it after Check. A directory is listed without a trailing slash:
  // "Sub", then "Sub/inner".
  std::map<std::string, uint64_t> entryOffsets;  // path -> absolute entry offset

 private:
  void Use(uint64_t sector, uint64_t count, const std::string& what) {
    used_[sector] = {count, what};
  }

  // Reads and validates the entry at `off` of the table starting at `base`.
  bool ReadEnt(uint64_t base, uint64_t tableSize, uint64_t off, Ent* e) {
    // The fixed part of an entry is 2 + 2 + 4 + 4 + 1 + 1 = 14 bytes. It has to lie inside the
    // table before the name length in its last byte can be read.
    if (off % 4 != 0 || off + 14 > tableSize) {
      ADD_FAILURE() << "entry offset " << off << " misaligned or outside table of " << tableSize;
      return false;
    }
    const uint64_t a = base + off;
    e->off = off;
    e->left = U16(img_, a);
    e->right = U16(img_, a + 2);
    e->sector = U32(img_, a + 4);
    e->size = U32(img_, a + 8);
    e->attr = static_cast<uint8_t>(img_[a + 12]);
    const uint8_t len = static_cast<uint8_t>(img_[a + 13]);
    // For an entry at offset 2032 the name starts at 2046, so a name of 2 bytes still fits the
    // sector and one of 3 would end at 2049 and fail.
    if (off % kSectorSize + 14 + len > kSectorSize || off + 14 + len > tableSize) {
      ADD_FAILURE() << "entry at " << off << " crosses a sector or the table end";
      return false;
    }
    e->name = img_.substr(a + 14, len);
    return true;
  }

  // Checks one directory's table, then calls itself for each child directory that has children,
  // adding the sectors it meets to used_ on the way.
  void Table(const std::string& prefix, uint32_t sector, uint32_t size,
             const std::vector<Node>& expected) {
    SCOPED_TRACE("table of '" + prefix + "'");
    ASSERT_GT(size, 0u);
    ASSERT_EQ(size % kSectorSize, 0u);
    // Widened before multiplying, since a sector number from 2097152 up gives a byte offset past
    // 32 bits.
    const uint64_t base = uint64_t{sector} * kSectorSize;
    ASSERT_LE(base + size, img_.size());
    Use(sector, size / kSectorSize, "table " + prefix);

    // Walk the tree from offset 0 with name bounds; every entry once.
    std::map<uint64_t, Ent> ents;
    // lo and hi are the exclusive name bounds inherited from all ancestors, not just the parent.
    // With root "M" and left child "D", the right child of "D" must lie between "D" and "M";
    // comparing with the parent alone would miss a name above "M".
    struct Todo { uint64_t off; std::string lo, hi; bool hasLo, hasHi; int depth; };
    std::vector<Todo> todo{{0, "", "", false, false, 1}};
    int height = 0;
    while (!todo.empty()) {
      Todo t = todo.back();
      todo.pop_back();
      Ent e;
      if (!ReadEnt(base, size, t.off, &e)) return;
      // Stopping at a repeated offset also guarantees that the walk ends when child links form a
      // cycle.
      ASSERT_TRUE(ents.emplace(t.off, e).second) << "entry at " << t.off << " reached twice";
      if (t.hasLo) {
        EXPECT_TRUE(KeyLess(t.lo, e.name)) << t.lo << " !< " << e.name;
      }
      if (t.hasHi) {
        EXPECT_TRUE(KeyLess(e.name, t.hi)) << e.name << " !< " << t.hi;
      }
      height = std::max(height, t.depth);
      // A left child keeps the lower bound and takes this name as its upper one; a right child
      // does the reverse.
      if (e.left) todo.push_back({e.left * 4u, t.lo, e.name, t.hasLo, true, t.depth + 1});
      if (e.right) todo.push_back({e.right * 4u, e.name, t.hi, true, t.hasHi, t.depth + 1});
    }

    // Balanced, and laid out in the requested order.
    size_t n = ents.size();
    // Ends as the least height a binary tree of n entries can have, the smallest h with 2^h > n.
    // For 300 entries that is 9, as 256 <= 300 < 512.
    int maxHeight = 0;
    while ((size_t{1} << maxHeight) <= n) ++maxHeight;
    EXPECT_LE(height, maxHeight) << n << " entries";
    std::vector<uint64_t> seq;
    if (order_ == Order::PreOrder) {
      std::vector<uint64_t> st{0};
      while (!st.empty()) {
        const Ent& e = ents.at(st.back());
        st.pop_back();
        seq.push_back(e.off);
        // Right goes on the stack first so that left comes off first, which gives entry, left
        // subtree, right subtree.
        if (e.right) st.push_back(e.right * 4u);
        if (e.left) st.push_back(e.left * 4u);
      }
    } else {
      // A queue instead of a stack visits the tree level by level, left to right.
      std::deque<uint64_t> q{0};
      while (!q.empty()) {
        const Ent& e = ents.at(q.front());
        q.pop_front();
        seq.push_back(e.off);
        if (e.left) q.push_back(e.left * 4u);
        if (e.right) q.push_back(e.right * 4u);
      }
    }
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "entries not in the requested order";

    // Every byte not inside an entry is 0xFF.
    std::vector<bool> covered(size, false);
    for (const auto& [off, e] : ents) std::fill_n(covered.begin() + off, 14 + e.name.size(), true);
    // Gaps arise from 4-byte alignment and from sector tails too short for the next entry. A
    // one-letter name makes a 15-byte entry and leaves one such byte. The loop stops at the first
    // wrong byte to keep the output short.
    for (uint64_t i = 0; i < size; ++i)
      if (!covered[i] && img_[base + i] != '\xFF') {
        ADD_FAILURE() << "non-0xFF gap byte at table offset " << i;
        break;
      }

    // Entries match the expected children one to one.
    ASSERT_EQ(ents.size(), expected.size());
    std::map<std::string, const Node*> want;
    for (const Node& c : expected) want[c.name] = &c;
    for (const auto& [off, e] : ents) {
      auto it = want.find(e.name);
      ASSERT_NE(it, want.end()) << "unexpected entry " << e.name;
      const Node& node = *it->second;
      // Erasing each match, together with the equal counts above, makes the pairing one to one.
      // node refers into the expected tree, not the map, so it outlives the erase.
      want.erase(it);
      const std::string path = prefix + e.name;
      entryOffsets[path] = base + off;
      SCOPED_TRACE(path);
      if (!node.isDir) {
        EXPECT_EQ(e.attr, 0x20);
        const std::string bytes = Contents(node.data);
        ASSERT_EQ(e.size, bytes.size());
        if (e.size == 0) {
          // An empty file owns no sector, so it has sector 0 and is not recorded as a used run.
          EXPECT_EQ(e.sector, 0u);
          continue;
        }
        // Rounds up to whole sectors: 3001 bytes take 2, and exactly 2048 take 1.
        const uint64_t sectors = (e.size + kSectorSize - 1) / kSectorSize;
        const uint64_t at = uint64_t{e.sector} * kSectorSize;
        ASSERT_LE(at + sectors * kSectorSize, img_.size());
        EXPECT_TRUE(img_.compare(at, e.size, bytes) == 0) << "file data differs";
        Use(e.sector, sectors, "data " + path);
      } else {
        EXPECT_EQ(e.attr, 0x10);
        if (!node.children.empty()) {
          Table(path + "/", e.sector, e.size, node.children);
        } else if (node.emptyStyle == EmptyStyle::ZeroSector) {
          EXPECT_EQ(e.sector, 0u);
          EXPECT_EQ(e.size, 0u);
        } else {
          ASSERT_EQ(e.size, kSectorSize);
          // Sector 32 holds the descriptor, so 33 is the first a table can occupy.
          ASSERT_GE(e.sector, 33u);
          ASSERT_LE((e.sector + 1ull) * kSectorSize, img_.size());
          EXPECT_EQ(img_.substr(uint64_t{e.sector} * kSectorSize, kSectorSize),
                    std::string(kSectorSize, '\xFF'));
          Use(e.sector, 1, "padding table " + path);
        }
      }
    }
  }

  const std::string img_;
  Order order_;
  std::map<uint64_t, std::pair<uint64_t, std::string>> used_;  // sector -> (count, what)
};

class WriterTest : public testing::TestWithParam<Order> {};

// Mixed case, '_' (between 'Z' and 'a'), high bytes and digits make raw
// byte order differ from the upper-cased order the tree must use.
TEST_P(WriterTest, MixedTreeRoundTrips) {
  TempDir tmp;
  const std::string src = tmp / "source.bin";
  const std::string srcBytes = GeneratedString(99, 0, 3001);
  ASSERT_TRUE(WriteFile(src, srcBytes));
  Node fromDisk;
  fromDisk.name = "streamed.bin";
  fromDisk.data.sourcePath = src;
  // The size must match the file on disk, as the writer refuses a source that is shorter or longer
  // than recorded.
  fromDisk.data.size = static_cast<uint32_t>(srcBytes.size());

  const std::vector<Node> tree = {
      File("b.txt", "hello\n"),
      File("_under", "u"),
      File("a1", ""),
      File("Z", std::string(2048, 'z')),
      File("\xE9t\xE9", "high"),
      GenFile("default.xbe", 5000, 7),
      fromDisk,
      Dir("Sub", {File("inner", "x"), Dir("deep", {GenFile("g", 10, 1)}),
                  Dir("EmptyP", {}, EmptyStyle::PaddingTable)}),
      Dir("emptyz", {}, EmptyStyle::ZeroSector),
      Dir("EmptyPad", {}, EmptyStyle::PaddingTable),
  };
  const std::string image = tmp / "mixed.xiso";
  std::vector<EntryPlacement> placements;
  WriteOptions opt;
  opt.order = GetParam();
  opt.placements = &placements;
  std::string err;
  ASSERT_TRUE(WriteImage(image, tree, opt, &err)) << err;

  ImageChecker checker(ReadAll(image), GetParam());
  checker.Check(tree);
  std::map<std::string, uint64_t> reported;
  for (const EntryPlacement& p : placements) {
    reported[p.path] = p.entryOffset;
    // Tables start on sector boundaries, so the absolute and the table-relative offset agree
    // modulo the sector size.
    EXPECT_EQ(p.entryOffset % kSectorSize, p.tableOffset % kSectorSize) << p.path;
  }
  EXPECT_EQ(reported, checker.entryOffsets);
}

// Enough entries of varied name lengths to fill several sectors, so some
// entries must skip the tail of a sector.
TEST_P(WriterTest, LargeDirectorySpansSectors) {
  std::vector<Node> files;
  for (int i = 0; i < 300; ++i) {
    // The number keeps names distinct even when case is ignored, and i % 41 varies the length: 43
    // gives "File43qq".
    std::string name = (i % 2 ? "File" : "file") + std::to_string(i) + std::string(i % 41, 'q');
    files.push_back(File(name, std::to_string(i)));
  }
  const std::vector<Node> tree = {Dir("many", files), File("top", "t")};
  TempDir tmp;
  const std::string image = tmp / "large.xiso";
  std::vector<EntryPlacement> placements;
  WriteOptions opt;
  opt.order = GetParam();
  opt.placements = &placements;
  std::string err;
  ASSERT_TRUE(WriteImage(image, tree, opt, &err)) << err;

  ImageChecker checker(ReadAll(image), GetParam());
  checker.Check(tree);
  uint64_t maxTableOffset = 0;
  bool pushedToSectorStart = false;
  for (const EntryPlacement& p : placements) {
    maxTableOffset = std::max(maxTableOffset, p.tableOffset);
    // Offset 0 is excluded because each table's root entry sits there without having been pushed.
    pushedToSectorStart |= p.tableOffset > 0 && p.tableOffset % kSectorSize == 0;
  }
  EXPECT_GT(maxTableOffset, 3u * kSectorSize);
  EXPECT_TRUE(pushedToSectorStart);
}

INSTANTIATE_TEST_SUITE_P(Orders, WriterTest, testing::Values(Order::PreOrder, Order::LevelOrder),
                         [](const testing::TestParamInfo<Order>& i) {
                           return i.param == Order::PreOrder ? "PreOrder" : "LevelOrder";
                         });

TEST(Writer, EmptyRootIsOnePaddingSector) {
  TempDir tmp;
  const std::string image = tmp / "empty.xiso";
  ASSERT_TRUE(WriteImage(image, {}));
  const std::string img = ReadAll(image);
  // Sectors 0 to 31 are blank, 32 is the descriptor and 33 the root's padding table.
  ASSERT_EQ(img.size(), 34u * kSectorSize);
  EXPECT_EQ(U32(img, kDescriptorOffset + 20), 33u);
  EXPECT_EQ(U32(img, kDescriptorOffset + 24), kSectorSize);
  EXPECT_EQ(img.substr(33 * kSectorSize), std::string(kSectorSize, '\xFF'));
}

TEST(Writer, DataBeyond4GiBIsSparse) {
  TempDir tmp;
  const std::string image = tmp / "big.xiso";
  const uint64_t start = (uint64_t{1} << 32) / kSectorSize + 5;  // just past 4 GiB
  const std::vector<Node> tree = {File("a", "first"), GenFile("b", 4097, 3)};
  WriteOptions opt;
  opt.dataStartSector = start;
  std::string err;
  ASSERT_TRUE(WriteImage(image, tree, opt, &err)) << err;

  struct stat st;
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // "a" takes one sector, "b" three more.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (start + 4) * kSectorSize);
  // st_blocks counts 512-byte units. The limit is 64 MiB for a file of over 4 GiB, so the temp
  // directory's filesystem must support holes.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{64} << 20) << "not sparse";

  int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Reads small ranges with pread, as ReadAll would load the whole 4 GiB image into memory.
  auto readAt = [&](uint64_t off, size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(::pread(fd, s.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    return s;
  };
  const std::string root = readAt(33 * kSectorSize, kSectorSize);
  const std::string head = readAt(0, 33 * kSectorSize);
  std::map<std::string, std::pair<uint32_t, uint32_t>> ents;  // name -> (sector, size)
  // With two entries, the one at offset 0 has a single child, and the unused link is zero. The sum
  // is therefore the child's offset, whichever side it is on.
  for (uint64_t off : {uint64_t{0}, uint64_t{U16(root, 0)} * 4 + uint64_t{U16(root, 2)} * 4}) {
    ents[root.substr(off + 14, static_cast<uint8_t>(root[off + 13]))] = {U32(root, off + 4),
                                                                         U32(root, off + 8)};
  }
  EXPECT_EQ(head.substr(kDescriptorOffset, 20), kMagicStr);
  EXPECT_EQ(ents["a"], std::make_pair(static_cast<uint32_t>(start), 5u));
  EXPECT_EQ(ents["b"], std::make_pair(static_cast<uint32_t>(start + 1), 4097u));
  EXPECT_EQ(readAt(start * kSectorSize, kSectorSize), "first" + std::string(kSectorSize - 5, '\0'));
  EXPECT_EQ(readAt((start + 1) * kSectorSize, 4097), GeneratedString(3, 0, 4097));
  EXPECT_EQ(readAt((start - 1) * kSectorSize, kSectorSize), std::string(kSectorSize, '\0'));
  ::close(fd);
}

// A tree written to disk, described again by TreeFromDir and imaged must
// carry exactly the original contents (this is the xdmkimage path).
TEST(Writer, DiskTreeRoundTrips) {
  TempDir tmp;
  const std::vector<Node> tree = {
      File("readme.txt", "read me"),
      GenFile("Big.dat", 3 * kSectorSize + 1, 11),
      File("zero", ""),
      Dir("media", {File("a.wav", "RIFF"), Dir("empty", {})}),
  };
  std::string err;
  ASSERT_TRUE(WriteTree(tmp / "src", tree, &err)) << err;
  const std::vector<Node> described = TreeFromDir(tmp / "src", &err);
  ASSERT_TRUE(err.empty()) << err;
  // Counts the top level alone, where "media" is one node; the nested entries are compared through
  // the image below.
  ASSERT_EQ(described.size(), tree.size());
  EXPECT_EQ(described[0].name, "Big.dat");  // sorted by name
  EXPECT_EQ(described[0].data.sourcePath, tmp / "src/Big.dat");

  ASSERT_TRUE(WriteImage(tmp / "disk.xiso", described, {}, &err)) << err;
  // Compared with the original tree, not the described one, so a loss in either step shows.
  // Default options were used, so pre-order is the expected layout.
  ImageChecker(ReadAll(tmp / "disk.xiso"), Order::PreOrder).Check(tree);
}

TEST(Writer, RejectsBadInputWithoutLeavingAnImage) {
  TempDir tmp;
  const std::string shortSrc = tmp / "short";
  ASSERT_TRUE(WriteFile(shortSrc, "abc"));
  // The file holds 3 bytes, so size 3 is a true record and 4 or 2 a false one.
  auto sourced = [&](uint32_t size) {
    Node n = File("s", "");
    n.data.sourcePath = shortSrc;
    n.data.size = size;
    return n;
  };
  struct Case {
    const char* what;
    std::vector<Node> tree;
    uint64_t dataStart;
  };
  // An entry stores its name length in one byte, so 255 is the longest name. In the second case
  // the root table is at sector 33 and that of "d" needs 34, where the data is told to start.
  const Case cases[] = {
      {"name of 256 bytes", {File(std::string(256, 'n'), "x")}, 0},
      {"data start inside the tables", {Dir("d", {File("f", "x")}), File("g", "y")}, 34},
      {"missing source file", {[&] { Node n = sourced(3); n.data.sourcePath += "-gone"; return n; }()}, 0},
      {"source shorter than recorded", {sourced(4)}, 0},
      {"source longer than recorded", {sourced(2)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, so each also relies on the previous one having left nothing there.
    const std::string image = tmp / "bad.xiso";
    WriteOptions opt;
    opt.dataStartSector = c.dataStart;
    std::string err;
    EXPECT_FALSE(WriteImage(image, c.tree, opt, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(fs::exists(image));
  }
}

TEST(Writer, GeneratedBytesAnyRangeMatchesTheStream) {
  const std::string whole = GeneratedString(5, 0, 100);
  // The offsets fall on and beside multiples of 8, and the longest range ends at 84, within the
  // 100 bytes of whole.
  for (uint64_t off : {1, 7, 8, 13, 64}) {
    for (size_t n : {1, 3, 9, 20}) EXPECT_EQ(GeneratedString(5, off, n), whole.substr(off, n));
  }
  EXPECT_NE(GeneratedString(6, 0, 100), whole);
  EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));
}

TEST(Writer, RawHelpersWriteLittleEndianAndGrow) {
  std::string img;
  PutDirEnt(img, 4, 0x0102, 0xA0B0, 0x11223344, 0x55667788, 0x10, "Ab");
  // The literal is split before "Ab" because the hex escape \x02 would otherwise absorb both
  // letters, and the explicit length 20 keeps the embedded zeros. Writing at offset 4 of an empty
  // string leaves four zero bytes in front.
  const std::string want("\0\0\0\0\x02\x01\xB0\xA0\x44\x33\x22\x11\x88\x77\x66\x55\x10\x02" "Ab", 20);
  EXPECT_EQ(img, want);

  std::string vd;
  PutVolumeDescriptor(vd, 33, 4096);
  ASSERT_EQ(vd.size(), kDescriptorOffset + kSectorSize);
  EXPECT_EQ(vd.substr(kDescriptorOffset, 20), kMagicStr);
  // 33 is 0x21 and 4096 is 0x1000, each stored low byte first.
  EXPECT_EQ(vd.substr(kDescriptorOffset + 20, 8), std::string("\x21\0\0\0\0\x10\0\0", 8));
  EXPECT_EQ(vd.substr(kDescriptorOffset + 2028), kMagicStr);

  // img is 20 bytes long here, so filling at 30 must first grow it with ten zeros, ending at 32
  // bytes.
  Fill(img, 30, 2, 0xFF);
  EXPECT_EQ(img.substr(20), std::string(10, '\0') + "\xFF\xFF");
}

}  // namespace
