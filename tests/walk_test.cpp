// The image reader: one table read entry by entry, and the names it yields.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader.h"
#include "unpack/output.h"
#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::Fill;
using xdimg::PutDirEnt;

constexpr uint8_t kFile = 0x20;

struct Scanned {
  std::vector<std::string> names;
  std::vector<uint64_t> starts;  // where each entry began, from the table's start
  xd::ScanStep last = xd::ScanStep::End;
};

// Reads every entry of the table at offset 0 of an image holding `bytes`;
// `treeSpent` starts the run with its share of tree-following used up.
Scanned ScanTable(const std::string& bytes, uint32_t tableSize, bool treeSpent = false) {
  xdtest::ScratchDir dir;
  const std::string path = dir / "image";
  EXPECT_TRUE(xdimg::WriteFile(path, bytes));
  xd::Image image;
  EXPECT_EQ(xd::OpenImage(path.c_str(), image), 0);
  if (treeSpent) image.treeUnitsVisited = image.size / xd::kTreeUnit + xd::kMaxTreeUnits;
  xd::TableScan scan = xd::StartTable(0, tableSize);
  Scanned s;
  xd::DirEnt ent;
  for (;;) {
    const uint64_t before = scan.pos;
    s.last = xd::NextDirEnt(image, scan, ent);
    if (s.last != xd::ScanStep::Entry) break;
    s.names.push_back(ent.name);
    s.starts.push_back(scan.pos - xd::kDirEntHeaderSize - ent.nameLength);
    EXPECT_GT(scan.pos, before);
  }
  return s;
}

TEST(TableScan, ReadsEntriesInLinearOrderPassingOverPadding) {
  std::string t;
  PutDirEnt(t, 0, 0, 4, 40, 1, kFile, "M");     // root; right child at byte 16
  Fill(t, 15, 1, 0xFF);
  PutDirEnt(t, 16, 0, 0, 41, 1, kFile, "ZED");  // 16..33
  Fill(t, 33, 2048 - 33, 0xFF);
  const Scanned s = ScanTable(t, 2048);
  EXPECT_EQ(s.names, (std::vector<std::string>{"M", "ZED"}));
  EXPECT_EQ(s.last, xd::ScanStep::End);
}

// An entry whose left child sits at byte 1,020 (unit 0xFF) starts with the
// byte 0xFF, like padding; the table's tree says it is an entry. Here the
// root itself and a second entry both begin with 0xFF.
TEST(TableScan, EntriesStartingWithFFAreFoundThroughTheTree) {
  std::string t;
  Fill(t, 0, 4096, 0xFF);
  PutDirEnt(t, 0, 0x00FF, 0, 40, 1, kFile, "M");      // left -> byte 1020
  PutDirEnt(t, 1020, 0x02FF, 0, 41, 1, kFile, "F");   // left -> byte 3068
  PutDirEnt(t, 3068, 0, 0, 42, 1, kFile, "A");
  const Scanned s = ScanTable(t, 4096);
  EXPECT_EQ(s.names, (std::vector<std::string>{"M", "F", "A"}));
  EXPECT_EQ(s.starts, (std::vector<uint64_t>{0, 1020, 3068}));
}

// 0xFF followed by another byte at a place the tree does not name is padding;
// so are two bytes 0xFF 0xFF at the very start of a table.
TEST(TableScan, FFOutsideTheTreeIsPadding) {
  std::string t;
  Fill(t, 0, 2048, 0xFF);
  // The root slot holds padding; an entry follows at byte 8. A lone 0xFF at
  // byte 28 (aligned, followed by a byte other than 0xFF, but named by no
  // entry) is passed over, and the next entry is read from byte 29.
  PutDirEnt(t, 8, 0, 0, 40, 1, kFile, "A");
  t[28] = '\xFF';
  PutDirEnt(t, 29, 0, 0, 40, 1, kFile, "B");
  const Scanned s = ScanTable(t, 2048);
  EXPECT_EQ(s.names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.starts, (std::vector<uint64_t>{8, 29}));
}

// Trees that point at themselves, at each other, or far outside the table do
// not stop the scan from ending.
TEST(TableScan, HostileTreeLinksEnd) {
  std::string t;
  Fill(t, 0, 2048, 0xFF);
  PutDirEnt(t, 0, 0x00FF, 0x0000, 40, 1, kFile, "R");  // root left -> 1020
  PutDirEnt(t, 1020, 0x00FF, 0xFFFE, 40, 1, kFile, "S");  // left -> itself, right -> far outside
  const Scanned s = ScanTable(t, 2048);
  EXPECT_EQ(s.names, (std::vector<std::string>{"R", "S"}));
}

// Past 256 KiB no 16-bit link can name an entry (writers wrap such links or
// leave them out). There an aligned 0xFF followed by another byte starts an
// entry, and 0xFF 0xFF stays padding.
TEST(TableScan, BeyondTheTreesReachAlignedEntriesStartingWithFFAreRead) {
  constexpr uint64_t kReach = 0x10000 * 4;
  std::string t;
  Fill(t, 0, kReach + 4096, 0xFF);
  PutDirEnt(t, 0, 0, 0, 40, 1, kFile, "A");
  PutDirEnt(t, kReach + 8, 0x12FF, 0, 40, 1, kFile, "B");  // left link wrapped: low byte 0xFF
  PutDirEnt(t, kReach + 2048, 0x00FF, 0, 40, 1, kFile, "C");
  const Scanned s = ScanTable(t, static_cast<uint32_t>(t.size()));
  EXPECT_EQ(s.names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(s.starts, (std::vector<uint64_t>{0, kReach + 8, kReach + 2048}));
}

// Tables that claim each other's bytes could have their trees followed over
// and over; once the run has followed as many units as the image holds, the
// layout alone decides, as past 256 KiB.
TEST(TableScan, OnceTreeFollowingIsSpentTheLayoutDecides) {
  std::string t;
  Fill(t, 0, 4096, 0xFF);
  PutDirEnt(t, 0, 0x00FF, 0, 40, 1, kFile, "M");     // left -> byte 1020
  PutDirEnt(t, 1020, 0, 0, 41, 1, kFile, "F");
  t[1020] = '\xFF';
  PutDirEnt(t, 2048, 0x03FF, 0, 42, 1, kFile, "X");  // named by no link
  const Scanned byTree = ScanTable(t, 4096);
  EXPECT_EQ(byTree.starts, (std::vector<uint64_t>{0, 1020, 2049}));
  const Scanned byLayout = ScanTable(t, 4096, true);
  EXPECT_EQ(byLayout.names, (std::vector<std::string>{"M", "F", "X"}));
  EXPECT_EQ(byLayout.starts, (std::vector<uint64_t>{0, 1020, 2048}));
}

TEST(TableScan, NamesStopAtAZeroByteButTheEntryKeepsItsLength) {
  std::string t;
  Fill(t, 0, 2048, 0xFF);
  PutDirEnt(t, 0, 0, 0, 40, 1, kFile, std::string("ab\0cd", 5));
  PutDirEnt(t, 20, 0, 0, 40, 1, kFile, std::string(200, 'n'));
  const Scanned s = ScanTable(t, 2048);
  ASSERT_EQ(s.names.size(), 2u);
  EXPECT_EQ(s.names[0], "ab");
  EXPECT_EQ(s.names[1], std::string(200, 'n'));
}

// An entry that starts inside the table is read whole even where it runs past
// the table's end; nothing after the end is read.
TEST(TableScan, LastEntryMayRunPastTheTableEnd) {
  std::string t;
  Fill(t, 0, 2048, 0xFF);
  PutDirEnt(t, 0, 0, 0, 40, 1, kFile, "first");
  PutDirEnt(t, 20, 0, 0, 40, 1, kFile, "second-entry");
  PutDirEnt(t, 48, 0, 0, 40, 1, kFile, "beyond");
  const Scanned s = ScanTable(t, 24);
  EXPECT_EQ(s.names, (std::vector<std::string>{"first", "second-entry"}));
  EXPECT_EQ(s.last, xd::ScanStep::End);
}

TEST(TableScan, ImageEndingInsideTheTableIsACut) {
  struct Case {
    const char* what;
    size_t imageBytes;
    size_t entries;
  } cases[] = {
      {"in the padding", 100, 2},
      {"inside an entry's name", 40, 1},
      {"inside an entry's header", 30, 1},
  };
  for (const Case& c : cases) {
    std::string t;
    Fill(t, 0, 2048, 0xFF);
    PutDirEnt(t, 0, 0, 0, 40, 1, kFile, "first");
    PutDirEnt(t, 20, 0, 0, 40, 1, kFile, "second-entry");
    t.resize(c.imageBytes);
    const Scanned s = ScanTable(t, 2048);
    EXPECT_EQ(s.names.size(), c.entries) << c.what;
    EXPECT_EQ(s.last, xd::ScanStep::Cut) << c.what;
  }
}

TEST(Names, SeparatorsAndUnsafeComponents) {
  struct Case {
    std::string name, output;
    bool unsafe;
  } cases[] = {
      {"plain.bin", "plain.bin", false},
      {"a\\b\\c", "a/b/c", false},
      {"..", "..", true},
      {"..\\x", "../x", true},
      {"a/../b", "a/../b", true},
      {"a\\..", "a/..", true},
      {"...", "...", false},
      {"..a", "..a", false},
      {"", "", false},
      {"\\", "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xd::OutputName(c.name), c.output) << c.name;
    EXPECT_EQ(xd::IsUnsafeName(xd::OutputName(c.name)), c.unsafe) << c.name;
  }
}

TEST(Layout, DescriptorAndHeaderFieldsAreLittleEndian) {
  std::string img;
  xdimg::PutVolumeDescriptor(img, 0x11223344, 0x55667788);
  const auto* vd = reinterpret_cast<const uint8_t*>(img.data() + xd::kVolumeDescriptorOffset);
  EXPECT_EQ(xd::ParseVolumeDescriptor(vd).rootSector, 0x11223344u);
  EXPECT_EQ(xd::ParseVolumeDescriptor(vd).rootSize, 0x55667788u);

  std::string t;
  PutDirEnt(t, 0, 0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0x31, "n");
  const xd::DirEnt e = xd::ParseDirEntHeader(reinterpret_cast<const uint8_t*>(t.data()));
  EXPECT_EQ(e.left, 0x0102);
  EXPECT_EQ(e.right, 0x0304);
  EXPECT_EQ(e.sector, 0x05060708u);
  EXPECT_EQ(e.size, 0x090A0B0Cu);
  EXPECT_TRUE(xd::IsDirectory(e));  // 0x31 has bit 0x10; the other bits do not matter
  EXPECT_EQ(e.nameLength, 1);
}

}  // namespace
