// --info and --check through the built binary: what they print and their
// exit status, on images from the tests' writer, on full-disc dumps, and on
// small hand-made images with one fault each.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format.h"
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

// Attribute bytes the raw fixtures hand to PutDirEnt. An entry marked 0x10 is a directory, and its
// sector and size name another table; one marked 0x20 names file data instead.
constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDir = 0x10;
constexpr uint32_t kRoot = 33;               // the root table's sector in the raw fixtures
// This is byte 67584, and many literal offsets in the expected messages derive from it: 67600, for
// example, is kT + 16. Moving kRoot means recomputing those literals.
constexpr uint64_t kT = uint64_t{kRoot} * 2048;  // where that table starts

// The counts and sizes expected by several tests come from this tree: 9 files, 5 directories and
// 75074 bytes of file data. A, Ab and abc exercise the name order, where one name is a prefix of
// the next once case is ignored. The 255-character name is the longest that a one-byte length can
// describe.
std::vector<Node> MixedTree() {
  return {
      File("default.xbe", "XBEH and then some"),
      GenFile("empty.bin", 0, 1),
      GenFile("big.bin", 70000, 2),
      File("A", "prefix of the names after it"),
      File("Ab", "b"),
      File("abc", "c"),
      Dir("media", {GenFile("intro.bik", 5000, 3), Dir("music", {GenFile("t.wma", 10, 4), Dir("none", {})}),
                    Dir("padded", {}, EmptyStyle::PaddingTable)}),
      Dir("Saves", {}, EmptyStyle::ZeroSector),
      File(std::string(255, 'n'), "the longest name"),
  };
}

// 300 entries: the table spans several sectors, and entries move to the
// next sector rather than cross one.
std::vector<Node> WideTree() {
  std::vector<Node> nodes;
  // The suffix grows from 0 to 36 letters and then starts again, so entries differ in length and
  // leave gaps of different sizes at sector ends. Entry 36 gets 36 letters, entry 37 none.
  for (int i = 0; i < 300; ++i) nodes.push_back(File("entry-" + std::to_string(i) + std::string(i % 37, 'x'), "d"));
  return nodes;
}

// 40 directories, one inside the other.
std::vector<Node> DeepTree() {
  Node n = File("leaf", "at the bottom");
  // Each round wraps the tree built so far, so d0 holds the leaf and d39 ends up outermost. The
  // tree has exactly one file and 40 directories, as the --check summary expects.
  for (int i = 0; i < 40; ++i) n = Dir("d" + std::to_string(i), {n});
  return {n};
}

// Takes the size from the offset of the file's end, so the holes of a sparse dump count as part of
// it.
uint64_t FileSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return static_cast<uint64_t>(size);
}

// Places the bytes of the file at `from` at byte `offset` of a new sparse
// file `to`, as a full-disc dump holds its filesystem.
void WriteDump(const std::string& from, const std::string& to, uint64_t offset) {
  // The ASSERT macros return from the function they stand in, which is why this one returns void.
  // A failure here is recorded but does not by itself stop the calling test.
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(from, bytes));
  // Truncating matters because FullDiscDumpsOfEachKind reuses one file name in its loop. Without
  // it, the filesystem from an earlier round could stay in the file at its own offset and be found
  // instead.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the empty file to `offset` leaves a hole that reads as zeros, so no signature comes
  // before the filesystem. The write below then lengthens the file by the image's size.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(offset)), 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

using xdtest::Lines;

// The first line of `out` that starts with `label`.
std::string Line(const std::string& out, const std::string& label) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // When nothing matches, the returned marker names the label, which then shows up in the failure
  // message.
  for (const std::string& line : Lines(out))
    if (line.rfind(label, 0) == 0) return line;
  return "<no line " + label + ">";
}

// ---- --info --------------------------------------------------------------------------

TEST(Info, WriterImageInFull) {
  ScratchDir dir;
  const std::string image = dir / "game.iso";
  ASSERT_TRUE(xdimg::WriteImage(image, MixedTree()));
  const uint64_t size = FileSize(image);
  std::string bytes;
  ASSERT_TRUE(xdtest::ReadFile(image, bytes));
  // The descriptor is at sector 32, byte 65536, and holds the root table's size 24 bytes in. The
  // size is read back from the image because it depends on how the writer laid out the table.
  const uint32_t rootSize = xd::GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 65536 + 24);
  // The contents of MixedTree's files in the order listed, leaving out empty.bin, which adds
  // nothing. Any change to a file in that tree has to be made here too.
  const uint64_t data = 18 + 70000 + 28 + 1 + 1 + 5000 + 10 + 16;
  auto sized = [](uint64_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu bytes (%.1f KiB)", static_cast<unsigned long long>(n), n / 1024.0);
    return std::string(buf);
  };
  // The tool runs inside the scratch directory with a relative path, so the first output line is
  // the fixed text "Image: game.iso" and does not hold the temporary directory's name.
  const auto r = RunTool({"--info", "game.iso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Image: game.iso\n"
                   "Kind: bare image\n"
                   "Filesystem starts at byte: 0\n"
                   "File size: " + sized(size) + "\n"
                   "Container: plain file, 1 part, " + std::to_string(size) +
                   " bytes stored (100.0% of the image)\n"
                   "Root table: sector 33, " + std::to_string(rootSize) + " bytes\n"
                   "Created: not set\n"
                   "Files: 9\n"
                   "Directories: 5\n"
                   "File data: " + sized(data) + "\n"
                   "Trimmed size: " + sized(size) + "\n"
                   "Title: unknown (default.xbe is too short for an XBE header: 18 bytes)\n");
  // "game" is the image's name without its extension. Its absence shows that --info did not create
  // a directory of that name beside the image.
  EXPECT_EQ(::access((dir / "game").c_str(), F_OK), -1);  // nothing written
}

// The same image as a full-disc dump of each kind: the filesystem is found
// where it starts, and the trimmed size is that of the bare image.
TEST(Info, FullDiscDumpsOfEachKind) {
  ScratchDir dir;
  const std::string bare = dir / "bare.iso";
  ASSERT_TRUE(xdimg::WriteImage(bare, MixedTree()));
  // The bare image's output is the reference. Lines that describe the filesystem itself must be
  // the same in each dump, while kind, start and file size are checked against values of their
  // own.
  const auto expected = RunTool({"--info", bare});
  for (const xd::FilesystemStart& start : xd::kFilesystemStarts) {
    const std::string dump = dir / "dump.iso";
    WriteDump(bare, dump, start.offset);
    const auto r = RunTool({"--info", dump});
    SCOPED_TRACE(xd::ImageKindName(start.kind));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Line(r.out, "Kind:"), std::string("Kind: ") + xd::ImageKindName(start.kind));
    EXPECT_EQ(Line(r.out, "Filesystem starts at byte:"),
              "Filesystem starts at byte: " + std::to_string(start.offset));
    // Only the start of the line is compared. The exact byte count is checked, and the rounded
    // size in brackets is left out because its unit varies with the size.
    EXPECT_EQ(Line(r.out, "File size:").rfind(
                  "File size: " + std::to_string(start.offset + FileSize(bare)) + " bytes", 0),
              0u);
    for (const char* label : {"Root table:", "Files:", "Directories:", "File data:", "Trimmed size:"})
      EXPECT_EQ(Line(r.out, label), Line(expected.out, label));
    // Running --check on the same dump shows that sector numbers are taken from the filesystem's
    // start. Taken from the file's start, they would point into the leading zeros.
    const auto check = RunTool({"--check", dump});
    EXPECT_EQ(check.out, "No findings: the image is sound (9 files, 5 directories)\n");
    EXPECT_EQ(check.status, 0);
  }
}

TEST(Info, CreationTimeAndEmptyRoot) {
  ScratchDir dir;
  std::string img;
  PutVolumeDescriptor(img, 0, 0);
  // The creation time is a 64-bit count stored as two little-endian 32-bit halves, the low half at
  // descriptor offset 28 and the high half at 32. Both writes are needed to give the date expected
  // below.
  xdimg::PutU32(img, 65536 + 28, static_cast<uint32_t>(xd::FileTimeFromUnix(1709294400)));
  xdimg::PutU32(img, 65536 + 32, static_cast<uint32_t>(xd::FileTimeFromUnix(1709294400) >> 32));
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--info", dir / "i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Line(r.out, "Created:"), "Created: 2024-03-01T12:00:00Z");
  EXPECT_EQ(Line(r.out, "Root table:"), "Root table: none (the image holds no entries)");
  EXPECT_EQ(Line(r.out, "Files:"), "Files: 0");
  // With no root table, the image ends with the descriptor's sector: 65536 + 2048 = 67584 bytes.
  EXPECT_EQ(Line(r.out, "Trimmed size:"), "Trimmed size: 67584 bytes (66.0 KiB)");
}

// What the walk cannot read is listed after the counts; the run still
// succeeds, and the trimmed size tells that the image lacks what it claims.
TEST(Info, DamagedPartsAreListedAndCountsHoldWhatWasRead) {
  ScratchDir dir;
  std::string img;
  PutVolumeDescriptor(img, kRoot, 2048);
  Fill(img, kT, 2048, 0xFF);
  // Links count 4-byte units from the table's start, so the right link 4 leads to byte 16. That is
  // where the 15 bytes of this entry end once rounded up to a multiple of four.
  PutDirEnt(img, kT, 0, 4, 0, 0, kFile, "a");      // an empty file
  PutDirEnt(img, kT + 16, 0, 0, 900, 2048, kDir, "far");  // its table lies past the end
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--info", dir / "i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Line(r.out, "Files:"), "Files: 1");
  EXPECT_EQ(Line(r.out, "Directories:"), "Directories: 1");
  // The claim reaches the end of far's table, (900 + 1) * 2048 = 1845248 bytes. The file stops
  // after the root table's sector, at 67584 + 2048 = 69632.
  EXPECT_EQ(Line(r.out, "Trimmed size:"),
            "Trimmed size: 1845248 bytes (1.8 MiB), more than the 69632 bytes the file holds from the "
            "filesystem's start: the image is damaged");
  EXPECT_NE(r.out.find("Damaged parts (the counts above hold what could be read):\n"), std::string::npos);
  EXPECT_NE(r.out.find("Could not extract from far/\n"), std::string::npos);
}

// A trimmed size the file does not hold is put down to missing parts only
// where parts can be missing (the first part of a split set) and the size
// fits a disc; a single file, or a size no disc holds, is damage.
TEST(Info, TrimmedSizeBeyondTheFileSaysWhy) {
  struct Case {
    const char* name;
    uint32_t sector;  // of the one file's data, 4096 bytes
    const char* text;  // after "more than the 69632 bytes the file holds from the filesystem's start: "
    const char* json;  // trimmed_beyond_file
  } cases[] = {
      {"cut.iso", 900, "the image is damaged", "\"damaged\""},
      {"cut.1.iso", 900, "parts are missing", "\"parts_missing\""},
      {"huge.1.iso", 0xF0000000u, "the image is damaged", "\"damaged\""},
      {"whole.iso", 0, nullptr, "null"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string img;
    PutVolumeDescriptor(img, kRoot, 2048);
    Fill(img, kT, 2048, 0xFF);
    // Sector 0 stands for an empty file here, so whole.iso claims nothing past its root table. The
    // other cases claim 4096 bytes at a sector the file does not reach.
    PutDirEnt(img, kT, 0, 0, c.sector, c.sector == 0 ? 0 : 4096, kFile, "a");
    ASSERT_TRUE(xdimg::WriteFile(dir / c.name, img));
    const auto r = RunTool({"--info", dir / c.name});
    EXPECT_EQ(r.status, 0) << c.name;
    const std::string line = Line(r.out, "Trimmed size:");
    const std::string tail = "more than the 69632 bytes the file holds from the filesystem's start: ";
    if (c.text == nullptr)
      EXPECT_EQ(line.find("more than"), std::string::npos) << c.name << ": " << line;
    else
      EXPECT_EQ(line.substr(line.find(", ") + 2), tail + c.text) << c.name;
    const auto j = RunTool({"--info", "--json", dir / c.name});
    EXPECT_NE(j.out.find(std::string("\"trimmed_beyond_file\":") + c.json), std::string::npos)
        << c.name << ": " << j.out;
    // This flag is true for each case whose claim exceeds the file, even where the reason given is
    // damage. The reason itself is told by trimmed_beyond_file.
    EXPECT_NE(j.out.find(std::string("\"parts_missing\":") + (c.text ? "true" : "false")), std::string::npos)
        << c.name;
  }
}

// The first place that holds the signature wins: a bare image before a dump
// of any kind, then XGD1, XGD2, XGD3; without one the file is read from 0.
TEST(Info, WhereTheFilesystemIsFound) {
  struct Case {
    std::vector<uint64_t> signedAt;
    const char* kind;
    uint64_t start;
  } cases[] = {
      {{0, 405798912}, "bare image", 0},
      {{405798912, 265879552}, "full-disc dump (XGD1)", 405798912},
      {{265879552, 34078720}, "full-disc dump (XGD2)", 265879552},
      {{34078720}, "full-disc dump (XGD3)", 34078720},
      // Zeros without a signature hold no filesystem: no figure is told.
      {{}, nullptr, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir / "i";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Each case gets the same sparse size, enough for a descriptor at the furthest start: that one
    // ends 67584 bytes after the start, within the 70000 added here.
    ASSERT_EQ(::ftruncate(fd, 405798912 + 70000), 0);
    for (uint64_t at : c.signedAt) {
      std::string d;
      PutVolumeDescriptor(d, 0, 0);
      // Only the descriptor's sector is copied. Writing the whole of `d` would also put down the
      // 64 KiB in front of it, which the hole already supplies as zeros.
      ASSERT_EQ(::pwrite(fd, d.data() + 65536, 2048, static_cast<off_t>(at + 65536)), 2048);
    }
    ::close(fd);
    const auto r = RunTool({"--info", path});
    SCOPED_TRACE(c.kind != nullptr ? c.kind : "no signature");
    // Without a signature and without entries the run fails with one exact message, so there are
    // no Kind or start lines to compare and the case ends here.
    if (c.kind == nullptr) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, path + " holds no XDVDFS filesystem: no volume descriptor signature, and no entries "
                              "read from byte 0\n");
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Line(r.out, "Kind:"), std::string("Kind: ") + c.kind);
    EXPECT_EQ(Line(r.out, "Filesystem starts at byte:").rfind(
                  "Filesystem starts at byte: " + std::to_string(c.start), 0),
              0u);
  }
}

// ---- --check: sound images -------------------------------------------------------------

class SoundImages : public ::testing::TestWithParam<xdimg::Order> {};

// Runs each tree once per directory order given by the suite below. The output is compared whole,
// so a stray warning fails the test as surely as a finding does.
TEST_P(SoundImages, WriterImagesHaveNoFindings) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    EmptyStyle emptyRoot;
    const char* summary;
  } cases[] = {
      {"mixed", MixedTree(), EmptyStyle::PaddingTable, "9 files, 5 directories"},
      {"wide", WideTree(), EmptyStyle::PaddingTable, "300 files, 0 directories"},
      {"deep", DeepTree(), EmptyStyle::PaddingTable, "1 file, 40 directories"},
      {"empty root of padding", {}, EmptyStyle::PaddingTable, "0 files, 0 directories"},
      {"no root table", {}, EmptyStyle::ZeroSector, "0 files, 0 directories"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    xdimg::WriteOptions opt;
    opt.order = GetParam();
    opt.rootEmptyStyle = c.emptyRoot;
    std::string err;
    ASSERT_TRUE(xdimg::WriteImage(dir / "i", c.nodes, opt, &err)) << err;
    const auto r = RunTool({"--check", dir / "i"});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.out, std::string("No findings: the image is sound (") + c.summary + ")\n");
    EXPECT_EQ(r.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SoundImages,
                         ::testing::Values(xdimg::Order::PreOrder, xdimg::Order::LevelOrder));

// ---- --check: one fault each -------------------------------------------------------------

// A descriptor whose root table is sector 33, `rootSize` bytes of 0xFF.
std::string Base(uint32_t rootSize = 2048) {
  std::string img;
  PutVolumeDescriptor(img, kRoot, rootSize);
  Fill(img, kT, rootSize, 0xFF);
  return img;
}

// One damaged image and what --check must say about it. OneFindingPerFault looks for `byte` and
// `text` on one line, then compares `findings` with the total at the end of the output.
struct Fault {
  const char* name;
  std::string image;
  uint64_t byte;      // the file offset the finding names
  const char* text;   // on the same line
  int findings;       // in all
};

std::vector<Fault> Faults() {
  std::vector<Fault> f;
  // The image is taken by value, so each call keeps its own copy and `i` can be rebuilt for the
  // next fault. The count is 1 unless a fixture says otherwise, which also shows that one fault
  // does not set off further findings.
  auto add = [&f](const char* name, std::string img, uint64_t byte, const char* text, int n = 1) {
    f.push_back({name, std::move(img), byte, text, n});
  };
  std::string i;

  // Beyond the end of the image.
  i = Base();
  PutDirEnt(i, kT, 0, 0, 1000, 10, kFile, "f");
  add("file data wholly beyond the end", i, kT, "lies wholly beyond the end of the image");
  i = Base();
  // The data claims bytes 69632 to 73727, but the fill below ends the image at 69732. Part of the
  // data exists, which sets this case apart from the one above.
  PutDirEnt(i, kT, 0, 0, 34, 4096, kFile, "f");
  Fill(i, 34 * 2048, 100, 'd');
  add("file data partly beyond the end", i, kT, "lies partly beyond the end of the image");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 34, 4096, kDir, "d");
  Fill(i, 34 * 2048, 2048, 0xFF);
  // A real first entry keeps the half that is present well formed, so the missing second sector is
  // the only fault.
  PutDirEnt(i, 34 * 2048, 0, 0, 0, 0, kFile, "x");
  add("table partly beyond the end", i, kT, "runs past the end of the image");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 500, 2048, kDir, "d");
  add("table wholly beyond the end", i, kT, "beyond the end of the image");
  i = Base();
  // Overwrites the descriptor's root sector field, 20 bytes in. Sector 500 is byte 1024000, and
  // the finding names the field at 65556 because that is where the wrong value stands.
  xdimg::PutU32(i, 65536 + 20, 500);
  add("root table beyond the end", i, 65556, "the root table starts at byte 1024000, beyond the end");

  // Where entries lie.
  i = Base(4096);
  // The right link 510 leads to byte 2040 of the table. The entry there takes 14 + 2 = 16 bytes,
  // so it runs over the sector's end at 2048. The table has two sectors so that the entry still
  // lies inside it.
  PutDirEnt(i, kT, 0, 510, 0, 0, kFile, "m");
  PutDirEnt(i, kT + 2040, 0, 0, 0, 0, kFile, "zz");
  add("entry crossing a sector", i, kT + 2040, "crosses the sector boundary at byte 69632");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "m");
  PutDirEnt(i, kT + 18, 0, 0, 0, 0, kFile, "z");
  add("entry off a 4-byte boundary", i, kT + 18, "\"z\" does not start on a 4-byte boundary");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "m");
  Fill(i, kT + 16, 16, 0x00);
  add("bytes other than padding", i, kT + 16,
      "bytes 67600-67615 between entries are neither 0xFF padding nor an entry");

  // The search tree.
  i = Base();
  // 0x1000 units are 16384 bytes, and 67584 + 16384 = 83968. Findings about a right link name the
  // link field, two bytes into its entry, hence kT + 2.
  PutDirEnt(i, kT, 0, 0x1000, 0, 0, kFile, "m");
  add("link outside the table", i, kT + 2, "the right link names byte 83968, outside the table");
  i = Base();
  PutDirEnt(i, kT, 0, 4, 0, 0, kFile, "m");
  // This entry covers bytes 67600 to 67621. Its own right link, 6 units or 24 bytes, leads to
  // 67608, which is in the middle of it.
  PutDirEnt(i, kT + 16, 0, 6, 0, 0, kFile, "zzzzzzzz");
  add("link inside an entry", i, kT + 18, "names byte 67608, inside the entry at byte 67600");
  i = Base();
  PutDirEnt(i, kT, 0, 100, 0, 0, kFile, "m");
  add("link to padding", i, kT + 2, "the right link names byte 67984, which holds padding");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "m");
  PutDirEnt(i, kT + 16, 0, 0, 0, 0, kFile, "z");
  add("entry the tree does not reach", i, kT + 16, "\"z\" is not reached by the table's search tree");
  i = Base();
  PutDirEnt(i, kT, 4, 8, 0, 0, kFile, "m");
  PutDirEnt(i, kT + 16, 0, 0, 0, 0, kFile, "b");
  // Both m and z have left link 4, so b is reached twice. The left link is an entry's first field,
  // which is why the finding's offset is that of z itself.
  PutDirEnt(i, kT + 32, 4, 0, 0, 0, kFile, "z");
  add("node reached twice", i, kT + 32, "the left link names the entry at byte 67600, which the tree "
                                        "reaches already");
  i = Base();
  PutDirEnt(i, kT, 0, 4, 0, 0, kFile, "m");
  PutDirEnt(i, kT + 16, 0, 0, 0, 0, kFile, "a");
  add("tree out of order", i, kT + 16, "out of order: \"a\" comes after \"m\"");
  i = Base();
  // The entry takes 17 bytes, so the next multiple of four is 20 and the link is 5, where the
  // one-letter names use 4.
  PutDirEnt(i, kT, 0, 5, 0, 0, kFile, "abc");
  PutDirEnt(i, kT + 20, 0, 0, 0, 0, kFile, "ABC");
  add("names equal after upper-casing", i, kT + 20, "the name \"ABC\" equals the name \"abc\"");
  i = Base();
  PutDirEnt(i, kT + 16, 0, 0, 0, 0, kFile, "z");
  // The one fixture with two findings. Only the finding at the table's first byte is matched by
  // its text; the other is merely counted.
  add("table starting with padding", i, kT, "does not start with an entry", 2);

  // Tables met twice.
  i = Base();
  // The directory names the root table as its own. The walk must notice this before descending, or
  // it would never end.
  PutDirEnt(i, kT, 0, 0, kRoot, 2048, kDir, "loop");
  add("loop back to the root", i, kT, "starts inside a table read already");
  i = Base();
  Fill(i, 34 * 2048, 2048, 0xFF);
  PutDirEnt(i, kT, 0, 4, 34, 2048, kDir, "a");
  PutDirEnt(i, kT + 16, 0, 0, 34, 2048, kDir, "b");
  PutDirEnt(i, 34 * 2048, 0, 0, 0, 0, kFile, "x");
  add("shared table", i, kT + 16, "starts inside a table read already");
  i = Base();
  Fill(i, 34 * 2048, 2048, 0xFF);
  PutDirEnt(i, kT, 0, 4, 34, 2048, kDir, "a");
  PutDirEnt(i, kT + 16, 0, 0, 34, 2048, kDir, "b");
  // Here the shared table holds only padding, and the message differs from that for a shared table
  // with entries. The finding still falls on the second directory.
  add("shared table of padding", i, kT + 16, "is another directory's too");
  i = Base();
  Fill(i, 34 * 2048, 4096, 0xFF);
  // The table of b is sector 35, at byte 71680, and that of a spans sectors 34 and 35. The finding
  // goes to a, whose table runs into the other. The left link keeps the two names in order.
  PutDirEnt(i, kT, 4, 0, 35, 2048, kDir, "b");
  PutDirEnt(i, kT + 16, 0, 0, 34, 4096, kDir, "a");
  PutDirEnt(i, 34 * 2048, 0, 0, 0, 0, kFile, "x");
  PutDirEnt(i, 35 * 2048, 0, 0, 0, 0, kFile, "y");
  add("overlapping tables", i, kT + 16, "runs into another directory's table, at byte 71680");

  // File data claimed twice.
  i = Base();
  PutDirEnt(i, kT, 0, 4, 40, 4096, kFile, "a");
  PutDirEnt(i, kT + 16, 0, 0, 41, 100, kFile, "b");
  // Fills sectors 40 to 42 so that both files' data lies inside the image. Otherwise findings
  // about the end of the image would join the overlap.
  Fill(i, 40 * 2048, 3 * 2048, 'd');
  add("file data overlapping file data", i, kT + 16,
      "the data of b (bytes 83968-84067) overlaps the data of a (bytes 81920-86015)");
  i = Base();
  PutDirEnt(i, kT, 0, 0, kRoot, 10, kFile, "f");
  add("file data overlapping a table", i, kT, "the data of f (bytes 67584-67593) overlaps the root table");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 32, 100, kFile, "f");
  add("file data overlapping the descriptor", i, kT, "overlaps the volume descriptor");

  // Names.
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "");
  add("empty name", i, kT, "the name is empty");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "a\\b");
  // The name is three characters, a, backslash and b. The report escapes the backslash by doubling
  // it, and the C++ literal doubles each one again.
  add("backslash in a name", i, kT, "the name \"a\\\\b\" holds a separator");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "a/b");
  add("slash in a name", i, kT, "the name \"a/b\" holds a separator");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, std::string("a\0b", 3));
  // The explicit length 3 keeps the zero byte and the b after it; built from the literal alone,
  // the string would stop at "a".
  add("zero byte in a name", i, kT, "the name \"a\\x00b\" holds a zero byte: it reads as \"a\"");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, ".");
  add("name \".\"", i, kT, "the name is \".\"");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "..");
  add("name \"..\"", i, kT, "the name is \"..\"");

  // The descriptor.
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "f");
  // The closing signature fills the last 20 bytes of the 2048-byte descriptor, so it starts at
  // 2028. Changing one letter is enough to break it.
  i[65536 + 2028] = 'X';
  add("closing signature missing", i, 65536 + 2028, "the closing signature");
  i = Base();
  PutDirEnt(i, kT, 0, 0, 0, 0, kFile, "f");
  i[65536] = 'X';
  add("no signature anywhere", i, 65536, "no signature \"MICROSOFT*XBOX*MEDIA\"");
  return f;
}

TEST(Check, OneFindingPerFault) {
  for (const Fault& fault : Faults()) {
    ScratchDir dir;
    ASSERT_TRUE(xdimg::WriteFile(dir / "i", fault.image));
    const auto r = RunTool({"--check", dir / "i"});
    SCOPED_TRACE(std::string(fault.name) + "\n" + r.out);
    EXPECT_EQ(r.status, 1);
    // The text around the number makes the match exact: the opening bracket keeps 67584 from
    // matching a longer number, and ": byte " picks the place where a finding states its position.
    const std::string at = ": byte " + std::to_string(fault.byte) + " (";
    bool found = false;
    for (const std::string& line : Lines(r.out))
      found = found || (line.find(at) != std::string::npos && line.find(fault.text) != std::string::npos);
    EXPECT_TRUE(found);
    const std::string summary = std::to_string(fault.findings) + (fault.findings == 1 ? " finding\n" : " findings\n");
    EXPECT_GE(r.out.size(), summary.size());
    // Taking the smaller length keeps the subtraction from wrapping below zero when the output is
    // shorter than the summary. substr would otherwise throw and hide the comparison.
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), summary.size())), summary);
  }
}

// In a full-disc dump the offsets count from the file's first byte.
TEST(Check, OffsetsCountFromTheFileStartInDumps) {
  ScratchDir dir;
  std::string img = Base();
  PutDirEnt(img, kT, 0, 0, 0, 0, kFile, "m");
  Fill(img, kT + 16, 16, 0x00);
  ASSERT_TRUE(xdimg::WriteFile(dir / "bare", img));
  // The finding moves by the dump's start: 34078720 + 67600 = 34146320, which is 0x2090810. Both
  // the position and the range inside the message are shifted.
  WriteDump(dir / "bare", dir / "dump", 34078720);
  const auto r = RunTool({"--check", dir / "dump"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "/: byte 34146320 (0x2090810): bytes 34146320-34146335 between entries are "
                   "neither 0xFF padding nor an entry\n1 finding\n");
}

// A table of nothing but zeros, much longer than a sector: one finding for
// the whole run, not one per 14 bytes the linear reading takes for an entry.
TEST(Check, LongDamageIsOneFindingAndLinesAreCapped) {
  ScratchDir dir;
  std::string img = Base(64 * 2048);
  PutDirEnt(img, kT, 0, 0, 0, 0, kFile, "m");
  // Zeros fill the rest of the 64 sectors after the first entry, up to byte 67584 + 131072 - 1 =
  // 198655, the end of the expected range.
  Fill(img, kT + 16, 64 * 2048 - 16, 0x00);
  ASSERT_TRUE(xdimg::WriteFile(dir / "zeros", img));
  auto r = RunTool({"--check", dir / "zeros"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "/: byte 67600 (0x10810): bytes 67600-198655 between entries are neither 0xFF "
                   "padding nor an entry\n1 finding\n");

  // 100 entries the tree does not reach: 20 lines, the rest counted.
  img = Base(8 * 2048);
  PutDirEnt(img, kT, 0, 0, 0, 0, kFile, "m");
  // A step of 32 bytes leaves room for the longest entry, 14 + 4 bytes for n100. It also divides
  // 2048, so no entry crosses a sector and being unreached is the only fault of each.
  for (int k = 1; k <= 100; ++k) PutDirEnt(img, kT + 32 * k, 0, 0, 0, 0, kFile, "n" + std::to_string(k));
  ASSERT_TRUE(xdimg::WriteFile(dir / "many", img));
  r = RunTool({"--check", dir / "many"});
  EXPECT_EQ(r.status, 1);
  size_t lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  // 20 findings, one line that counts the other 80, and the total. The total still includes the
  // findings that are not shown.
  EXPECT_EQ(lines, 22u);
  EXPECT_NE(r.out.find("/: 80 more findings in this table, not shown\n100 findings\n"), std::string::npos);

  // A sound tree of 100 bad names: findings about entries are capped by
  // their directory the same way.
  std::vector<xdimg::Node> dotted;
  // Each name contains the slash itself, so d is not a directory in the image. The findings are
  // still grouped under "d/", the part of the path before the last separator: 20 are shown and 10
  // counted.
  for (int k = 0; k < 30; ++k) dotted.push_back(xdimg::File("d/" + std::to_string(100 + k), "x"));
  ASSERT_TRUE(xdimg::WriteImage(dir / "names", dotted));
  r = RunTool({"--check", dir / "names"});
  EXPECT_EQ(r.status, 1);
  lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  EXPECT_EQ(lines, 22u) << r.out;
  EXPECT_NE(r.out.find("d/: 10 more findings about its entries, not shown\n30 findings\n"),
            std::string::npos) << r.out;
}

}  // namespace
