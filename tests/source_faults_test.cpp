// Containers with faults: --check reports each fault of a container from a
// small fixture holding it; headers and indexes that cannot be trusted are
// refused with a line naming the part; a sector that does not decode costs
// its file alone. The fixtures come from the tests' own container writer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"
#include "host/host.h"
#include "source/source.h"

namespace {

using xdcont::Codec;
using xdcont::Layout;
using xdcont::Options;
using xdcont::PartLayout;
using xdcont::RawBlock;
using xdimg::Dir;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;
using xdtest::RunTool;
using xdtest::ScratchDir;

// Bytes in one sector of the image, and the length each container block has to decode to. Sector
// numbers times this give byte offsets into the uncompressed image.
constexpr uint64_t kSector = 2048;

using xdtest::Lines;

// ---- --check: one fault per fixture -------------------------------------------------------

// A small image with zero sectors behind its filesystem too, so that a
// container cut short of its last sectors still holds the whole filesystem.
// Every block through the library: their lengths are known to the fixtures
// from the layout alone.
std::string WriteSmall(const ScratchDir& dir) {
  // The path comes back even when a step fails. ASSERT macros need a function returning void, so
  // failures here are recorded with EXPECT and the caller runs on.
  const std::string path = dir / "small.iso";
  EXPECT_TRUE(xdimg::WriteImage(path, {File("a.txt", "hello"), Dir("d", {File("b.txt", "bee")})}));
  std::string bytes;
  EXPECT_TRUE(xdtest::ReadFile(path, bytes));
  // Growing a file with truncate fills the new range with zeros, so the four added sectors need no
  // write of their own. The CSO case with a missing part cuts among the blocks of these sectors.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() + 4 * kSector)), 0);
  return path;
}

Options AllLibrary() {
  Options opt;
  // The chooser ignores both the sector number and its content, so no block falls back to another
  // codec. Cases that need something else change opt after this, as the CCI alignment case does
  // with stored blocks.
  opt.codec = [](uint64_t, const std::string&) { return Codec::Library; };
  return opt;
}

// Split is the plain image cut into pieces, with no header, index or compression. Its cuts are
// byte offsets, while the cuts of a CCI are sector numbers.
enum class Kind { Cci, Cso, Split };

// A set is named by its first part, as in c.1.cci, and a single container as c.cci. The expected
// lines spell out these names, so a change here has to be made there too.
std::string Name(Kind kind, bool split) {
  const char* ext = kind == Kind::Cci ? "cci" : kind == Kind::Cso ? "cso" : "iso";
  return std::string(split ? "c.1." : "c.") + ext;
}

// Builds the fixture of `kind` from `image` as c.EXT (or c.1.EXT, ... when
// opt has cuts) in dir.
Layout Build(const ScratchDir& dir, Kind kind, const std::string& image, const Options& opt) {
  // Only the CCI and CSO writers fill the layout. For Split it stays as constructed, so the
  // callbacks of a Split case must not index into its parts or block positions.
  Layout lay;
  std::string err;
  // Cuts alone decide between the two names: with any cut the output path is that of part 1, and
  // the tests work out the same name again from opt.cuts.
  const std::string out = dir / Name(kind, !opt.cuts.empty());
  bool ok = false;
  if (kind == Kind::Cci) ok = xdcont::WriteCci(image, out, opt, &lay, &err);
  if (kind == Kind::Cso) ok = xdcont::WriteCso(image, out, opt, &lay, &err);
  if (kind == Kind::Split) ok = xdcont::WriteSplit(image, out, opt.cuts, &err);
  EXPECT_TRUE(ok) << err;
  return lay;
}

std::string N(uint64_t v) { return std::to_string(v); }

// A CSO block framed by a length word, padded to the default shift.
RawBlock Framed(const std::string& lz4) {
  // Puts the length of the LZ4 data, lowest byte first, into four bytes ahead of it, then fills up
  // with zeros to a multiple of 4. With 9 bytes of LZ4 the sum is 13 and the block becomes 16
  // bytes long. The length word still says 9, which tells the data from the padding.
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(lz4.size() >> (8 * i));
  b += lz4;
  b.resize((b.size() + 3) / 4 * 4, '\0');
  return RawBlock{b, true};
}

// One fault and what --check has to say about it. The options act before the container is written,
// the patch acts on the written files, and the lines are worked out from the layout as it was
// before the patch. An empty list of lines stands for a sound container and an exit status of 0.
struct CheckCase {
  // Shown as the trace of a failure. EachContainerFault also compares it with the text of the CCI
  // case whose second part miscounts its sectors, so renaming that case means changing both
  // places.
  const char* name;
  Kind kind;
  // Gets the options of AllLibrary and may set cuts, replace single blocks or change header
  // values. A fault made here is written consistently by the container writer, unlike one patched
  // in afterwards.
  std::function<void(Options&)> options;
  // Breaks the written fixture: the path of part 1 (or the only part), its
  // layout. It may cut a whole fixture into parts c.1.EXT, c.2.EXT, ...
  std::function<void(const std::string& path, const Layout&)> patch;
  // The lines about the container, given the layout of the unbroken parts.
  std::function<std::vector<std::string>(const Layout&)> lines;
};

// The line of a set c.1.EXT, c.2.EXT, c.4.EXT: part 3 is missing.
std::string Missing(const std::string& ext) {
  // The line begins with the name of the absent part, which still starts with "c.", so the filter
  // in EachContainerFault keeps it along with the faults of the parts that are there.
  return "c.3." + ext + " is missing: the set c.1." + ext + " \xE2\x80\xA6 c.2." + ext + " is read up to it";
}

// Makes an index entry as the container holds it: the block's byte position divided by 4 at the
// default shift, with the flag for a compressed block added. A stored block at byte 4096 gives
// 1024. The position has to be a multiple of 1 << shift, or its low bits are lost.
uint32_t Entry(const Layout& lay, size_t i, unsigned shift = 2) {
  return static_cast<uint32_t>(lay.blockPos[i] >> shift) | (lay.compressed[i] ? xdcont::kCompressed : 0);
}

// Builds the table of faults. One fault can give several lines, since neighbouring blocks share an
// index entry: it is the end of one block and the start of the next. The lines are compared in
// order, so each list follows the order in which the tool prints them.
std::vector<CheckCase> CheckCases() {
  auto none = [](Options&) {};
  auto untouched = [](const std::string&, const Layout&) {};
  // Puts a hand-made block in place of sector 3's. The writer lays out the following blocks behind
  // it, so the index stays in step and the block's content is the only fault.
  auto replace3 = [](RawBlock b) { return [b](Options& o) { o.replace[3] = b; }; };
  // The byte at which sector i's block starts, as text. One past the last sector gives the end of
  // the last block.
  auto P = [](const Layout& l, size_t i) { return N(l.blockPos[i]); };
  // Where the index of the first part starts. In a CCI it lies behind the blocks, so it is also
  // the end of the data; the CSO cases use the fixed offset 24 right behind the header instead.
  auto I = [](const Layout& l) { return l.parts[0].indexOffset; };
  // The sectors of the first part, which is the whole image when nothing is cut. The index has one
  // entry more than this, the last one marking the end of the data.
  auto S = [](const Layout& l) { return l.parts[0].sectors; };
  const std::string zeros(kSector, '\0');
  const std::string cut = "the compressed block at byte ";
  return {
      {"cci header size", Kind::Cci, none,
       [](const std::string& p, const Layout&) { xdcont::PatchU32(p, 4, 33); },
       [](const Layout&) { return std::vector<std::string>{"c.cci: header: the header size is 33, not 32"}; }},
      {"cci version", Kind::Cci, none, [](const std::string& p, const Layout&) { xdcont::PatchU8(p, 28, 2); },
       [](const Layout&) { return std::vector<std::string>{"c.cci: header: the version is 2, not 1"}; }},
      // Stored blocks all lie at multiples of 8: an alignment of 3 holds them.
      {"cci alignment", Kind::Cci,
       [](Options& o) {
         // The shift is set before writing, so entries and header agree and the blocks can still
         // be found. Patching only the header from 2 to 3 would double every position read from
         // the index and bring further lines.
         o.cciShift = 3;
         o.codec = [](uint64_t, const std::string&) { return Codec::Stored; };
       },
       untouched,
       [](const Layout&) { return std::vector<std::string>{"c.cci: header: the index alignment is 3, not 2"}; }},
      {"cci reserved", Kind::Cci, none, [](const std::string& p, const Layout&) { xdcont::PatchU16(p, 30, 7); },
       [](const Layout&) { return std::vector<std::string>{"c.cci: header: the reserved field is 7, not 0"}; }},
      {"cci index does not increase", Kind::Cci, none,
       [I](const std::string& p, const Layout& l) { xdcont::PatchU32(p, I(l) + 16, Entry(l, 3)); },
       [P, cut](const Layout& l) {
         // Entries are 4 bytes long, so the patch at 16 hits entry 4, the end of block 3 and the
         // start of block 4. With entry 3 copied there, block 3 becomes empty, and block 4 runs
         // from the old start of block 3 to entry 5 and no longer decodes as one block.
         return std::vector<std::string>{
             "c.cci: sector 3: the index does not increase: the block at byte " + P(l, 3) + " ends at byte " + P(l, 3),
             "c.cci: sector 4: " + cut + P(l, 3) + " does not decode to exactly 2048 bytes"};
       }},
      {"cci index past the part", Kind::Cci, none,
       [I](const std::string& p, const Layout& l) {
         // Moves the boundary between blocks 3 and 4 to 400 bytes behind the start of the index.
         // The compressed flag is kept, so only the position is wrong.
         xdcont::PatchU32(p, I(l) + 16, static_cast<uint32_t>((I(l) + 400) >> 2) | xdcont::kCompressed);
       },
       [P, I](const Layout& l) {
         // Block 3 now ends behind the index, and block 4 starts there but ends at the untouched
         // entry 5, which lies before it. The one bad entry therefore gives a different line for
         // each of the two sectors.
         return std::vector<std::string>{
             "c.cci: sector 3: the index points past the part's data: the block at byte " + P(l, 3) +
                 " ends at byte " + N(I(l) + 400) + ", behind the index at " + N(I(l)),
             "c.cci: sector 4: the index does not increase: the block at byte " + N(I(l) + 400) +
                 " ends at byte " + P(l, 5)};
       }},
      {"cci block decodes a byte short", Kind::Cci,
       replace3(xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')))), untouched,
       [P, cut](const Layout& l) {
         return std::vector<std::string>{"c.cci: sector 3: " + cut + P(l, 3) + " does not decode to exactly 2048 bytes"};
       }},
      {"cci block decodes a byte long", Kind::Cci,
       replace3(xdcont::CciBlock(xdcont::RunsLz4(std::string(kSector + 1, 'x')))), untouched,
       [P, cut](const Layout& l) {
         return std::vector<std::string>{"c.cci: sector 3: " + cut + P(l, 3) + " does not decode to exactly 2048 bytes"};
       }},
      {"cci stored block too short", Kind::Cci, replace3(RawBlock{std::string(2000, 's'), false}), untouched,
       [P](const Layout& l) {
         // A stored block's length is the distance between two index entries. 2000 is a multiple
         // of 4, so no padding is added and the distance is exactly the 2000 bytes reported.
         return std::vector<std::string>{"c.cci: sector 3: the stored block at byte " + P(l, 3) + " holds 2000 bytes, not 2048"};
       }},
      {"cci padding over 3", Kind::Cci, replace3(xdcont::CciBlock(xdcont::LibraryLz4(zeros), 4)), untouched,
       [P](const Layout& l) {
         // The LZ4 data in the block is that of a whole zero sector, so the padding count is the
         // one thing wrong with it.
         return std::vector<std::string>{"c.cci: sector 3: the block at byte " + P(l, 3) + " gives a padding count of 4, over 3"};
       }},
      {"cci sentinel not the index", Kind::Cci, none,
       [I, S](const std::string& p, const Layout& l) {
         // The entry behind the last sector's own is set to 4 bytes before the index. That entry
         // also ends the last block, which loses its final 4 bytes.
         xdcont::PatchU32(p, I(l) + 4 * S(l), static_cast<uint32_t>((I(l) - 4) >> 2));
       },
       [P, I, S, cut](const Layout& l) {
         // Two lines come from the one entry: it does not point at the index, and the last sector,
         // S - 1 counted from zero, has been cut short and does not decode.
         return std::vector<std::string>{
             "c.cci: the last index entry points at byte " + N(I(l) - 4) + ", not at the index at byte " + N(I(l)),
             "c.cci: sector " + N(S(l) - 1) + ": " + cut + P(l, S(l) - 1) + " does not decode to exactly 2048 bytes"};
       }},
      {"cci sector count does not match the data", Kind::Cci, none,
       [S](const std::string& p, const Layout& l) {
         // The header now claims one sector less, while blocks and index stay as written. The size
         // remains a whole number of sectors, so the container still opens and --check gets to
         // compare the counts.
         xdcont::PatchU32(p, 8, static_cast<uint32_t>((S(l) - 1) * kSector));
       },
       [P, I, S](const Layout& l) {
         // An index for S - 1 sectors has S entries, or 4 * S bytes, but the file still holds one
         // more. The entry now taken as the last one is that of sector S - 1, so it points at that
         // sector's block and not at the index.
         return std::vector<std::string>{
             "c.cci: the header's " + N(S(l) - 1) + " sectors do not match the part's data: the index at byte " +
                 N(I(l)) + " runs to the end of the file with " + N(4 * (S(l) + 1)) + " bytes, not " + N(4 * S(l)),
             "c.cci: the last index entry points at byte " + P(l, S(l) - 1) + ", not at the index at byte " + N(I(l))};
       }},
      {"cci part's sector count does not match the data", Kind::Cci, [](Options& o) { o.cuts = {20, 30}; },
       [](const std::string& p, const Layout&) { xdcont::PatchU32(xdcont::PartPath(p, 2), 8, 9 * kSector); },
       [](const Layout& l) {
         // Cuts at 20 and 30 give the second part the sectors 20 to 29. Its index has 11 entries,
         // or 44 bytes, where a count of 9 sectors calls for 40. Block positions are listed by
         // sector of the whole image, so entry 9 of this part is found at blockPos[29].
         const std::string idx = N(l.parts[1].indexOffset);
         return std::vector<std::string>{
             "c.2.cci: the header's 9 sectors do not match the part's data: the index at byte " + idx +
                 " runs to the end of the file with 44 bytes, not 40",
             "c.2.cci: the last index entry points at byte " + N(l.blockPos[29]) + ", not at the index at byte " + idx};
       }},
      {"cci missing part", Kind::Cci, [S](Options& o) { o.cuts = {20, 40}; o.cuts.push_back(41); },
       [](const std::string& p, const Layout&) { ::unlink(xdcont::PartPath(p, 3).c_str()); },
       [](const Layout&) { return std::vector<std::string>{Missing("cci")}; }},
      {"split image missing part", Kind::Split, [](Options& o) { o.cuts = {5000, 40 * kSector, 41 * kSector}; },
       [](const std::string& p, const Layout&) { ::unlink(xdcont::PartPath(p, 3).c_str()); },
       [](const Layout&) { return std::vector<std::string>{Missing("iso")}; }},
      {"cso header size", Kind::Cso, none, [](const std::string& p, const Layout&) { xdcont::PatchU32(p, 4, 25); },
       [](const Layout&) { return std::vector<std::string>{"c.cso: header: the header size is 25, not 24"}; }},
      {"cso version 3", Kind::Cso, none, [](const std::string& p, const Layout&) { xdcont::PatchU8(p, 20, 3); },
       [](const Layout&) { return std::vector<std::string>{"c.cso: header: the version is 3, not 1 or 2"}; }},
      {"cso version 1 is sound", Kind::Cso, [](Options& o) { o.csoVersion = 1; }, untouched,
       [](const Layout&) { return std::vector<std::string>{}; }},
      {"cso reserved", Kind::Cso, none, [](const std::string& p, const Layout&) { xdcont::PatchU16(p, 22, 1); },
       [](const Layout&) { return std::vector<std::string>{"c.cso: header: the reserved field is 1, not 0"}; }},
      {"cso index does not increase", Kind::Cso, none,
       [](const std::string& p, const Layout& l) { xdcont::PatchU32(p, 24 + 16, Entry(l, 3)); },
       [P](const Layout& l) {
         // Sector 4's block now holds sector 3's and its own: the length word
         // takes the first, which decodes.
         return std::vector<std::string>{"c.cso: sector 3: the index does not increase: the block at byte " +
                                         P(l, 3) + " ends at byte " + P(l, 3)};
       }},
      {"cso index past the last part", Kind::Cso, none,
       [](const std::string& p, const Layout& l) {
         // The last block position is the end of the data, so the entry of sector 4 comes to lie
         // 400 bytes past it. That entry is at byte 40: the header's 24 bytes and four entries of
         // 4 bytes.
         xdcont::PatchU32(p, 24 + 16, static_cast<uint32_t>((l.blockPos.back() + 400) >> 2) | xdcont::kCompressed);
       },
       [P](const Layout& l) {
         // Both figures come from the unpatched layout: the true end of the data, and the patched
         // position behind it. Sector 3 ends at the second, and sector 4 starts there and ends
         // before it.
         const std::string end = N(l.blockPos.back());
         const std::string far = N(l.blockPos.back() + 400);
         return std::vector<std::string>{
             "c.cso: sector 3: the index points past the last part: the block at byte " + P(l, 3) + " ends at byte " +
                 far + ", behind the data's end at " + end,
             "c.cso: sector 4: the index does not increase: the block at byte " + far + " ends at byte " + P(l, 5)};
       }},
      {"cso block in neither framing", Kind::Cso, replace3(RawBlock{std::string("\x05\0\0\0garbage!", 12), true}),
       untouched,
       [P](const Layout& l) {
         // The first four bytes read as a length of 5, which fits into the 8 bytes behind them.
         // The length word is thus plausible, and the block has to be turned down for what it
         // decodes to.
         return std::vector<std::string>{"c.cso: sector 3: the block at byte " + P(l, 3) +
                                         " of 12 bytes does not decode to exactly 2048 bytes in either framing"};
       }},
      {"cso block decodes a byte short", Kind::Cso, replace3(Framed(xdcont::RunsLz4(std::string(kSector - 1, 'x')))),
       untouched,
       [P](const Layout& l) {
         // The size reported is the whole distance to the next block, with the length word and the
         // padding, and not the length of the LZ4 data alone.
         return std::vector<std::string>{"c.cso: sector 3: the block at byte " + P(l, 3) + " of " +
                                         N(l.blockPos[4] - l.blockPos[3]) +
                                         " bytes does not decode to exactly 2048 bytes in either framing"};
       }},
      // Cut among the blocks of the zero sectors behind the filesystem.
      {"cso missing part", Kind::Cso, none,
       [](const std::string& p, const Layout& l) {
         // There is one position more than there are sectors, so the last three sectors are n - 4,
         // n - 3 and n - 2, and position n - 1 is the end of the data.
         const size_t n = l.blockPos.size();
         // Drops the four characters of ".cso" from the path, so that c.cso gives c.1.cso.
         const std::string first = p.substr(0, p.size() - 4) + ".1.cso";
         // The first cut falls one byte into the block of sector n - 4, which is thus spread over
         // parts 1 and 2 and must still be read whole. Part 3 holds the block of sector n - 3 and
         // part 4 that of n - 2. Without part 3 the data ends at the start of block n - 3.
         ASSERT_TRUE(xdcont::WriteSplit(p, first, {l.blockPos[n - 4] + 1, l.blockPos[n - 3], l.blockPos[n - 2]}));
         ::unlink(p.c_str());
         ::unlink(xdcont::PartPath(first, 3).c_str());
       },
       [P](const Layout& l) {
         // The set ends with the block of the third last sector: the last two lie past it.
         const size_t n = l.blockPos.size();
         // The missing part comes first, then one line for each sector whose block lies past the
         // gap. These are reported under c.2.cso, the last part that can be read.
         std::vector<std::string> lines = {Missing("cso")};
         for (size_t i = n - 3; i < n - 1; ++i)
           lines.push_back("c.2.cso: sector " + N(i) + ": the index points past the last part: the block at byte " +
                           P(l, i) + " ends at byte " + P(l, i + 1) + ", behind the data's end at " + P(l, n - 3));
         return lines;
       }},
  };
}

// Builds, breaks and checks one fixture after the other in a single directory. Each case starts
// from the same small image, so its lines depend on its own options and patch alone.
TEST(SourceCheck, EachContainerFault) {
  ScratchDir dir;
  const std::string image = WriteSmall(dir);
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.name);
    Options opt = AllLibrary();
    c.options(opt);
    // Taken before the patch, this layout describes the unbroken container. Patches use it to find
    // the bytes to change, and the expected lines use it to name positions.
    const Layout lay = Build(dir, c.kind, image, opt);
    const std::string name = Name(c.kind, !opt.cuts.empty());
    c.patch(dir / name, lay);
    const std::string cut = Name(c.kind, true);
    // A patch may have turned the single file into a set, which opt.cuts does not tell. If c.1.EXT
    // exists the tool is given that, otherwise the single file.
    const auto r = RunTool({"--check", ::access((dir / cut).c_str(), F_OK) == 0 ? cut : name}, dir.path());
    // The output also holds lines that are not about the container. Only those starting with the
    // fixture's name are compared, and a failure shows the whole output.
    std::vector<std::string> got;
    for (const std::string& line : Lines(r.out))
      if (line.rfind("c.", 0) == 0) got.push_back(line);
    const std::vector<std::string> want = c.lines(lay);
    EXPECT_EQ(got, want) << r.out;
    // A single fault is enough for status 1, and the sound version 1 CSO has to end with 0.
    EXPECT_EQ(r.status, want.empty() ? 0 : 1) << r.out;
    // A set with a part missing is the parts before the gap.
    uint64_t parts = 0;
    while (::access(xdcont::PartPath(dir / cut, parts + 1).c_str(), F_OK) == 0) ++parts;
    // The count stops at the first number not found: with c.1, c.2 and c.4 present it is 2. A
    // fixture in one file counts 0 and skips the --info run.
    if (parts > 0) {
      const auto info = RunTool({"--info", cut}, dir.path());
      // A part whose header miscounts its sectors moves the descriptor away:
      // --info then tells no figure at all.
      if (std::string(c.name) == "cci part's sector count does not match the data")
        EXPECT_EQ(info.out, cut + " holds no XDVDFS filesystem: no volume descriptor signature, and no entries "
                                  "read from byte 0\n");
      else
        EXPECT_NE(info.out.find(", " + N(parts) + " parts, "), std::string::npos) << info.out;
    }
    // Up to four parts can exist, with a gap among them, so each number is tried and a failed
    // unlink is ignored. A c.1.EXT left behind would be picked up by the next case of the same
    // kind in place of its own file.
    for (uint64_t k = 1; k <= 4; ++k) ::unlink(xdcont::PartPath(dir / cut, k).c_str());
    ::unlink((dir / name).c_str());
  }
}

// ---- headers and indexes that cannot be trusted ---------------------------------------------

struct RefusalCase {
  const char* name;
  Kind kind;
  bool split;  // a CCI of three parts, the second one broken
  // Gets the full path of the fixture, of part 1 when split, and changes it on disk after the
  // layout was taken.
  std::function<void(const std::string& path, const Layout&)> patch;
  // Gets the name as given on the command line, without the directory, since the tool repeats that
  // name in its error.
  std::function<std::string(const std::string& path, const Layout&)> line;  // after "Error opening IMAGE: "
};

// The faults here stop the container from being opened at all, so each case has one line and not a
// list.
std::vector<RefusalCase> RefusalCases() {
  // Makes the line for a fixed reason. An empty part name stands for the file given on the command
  // line; a name such as c.2.cci is used when the fault is in another part than the one given.
  auto at = [](const char* part, std::string why) {
    return [part, why](const std::string& given, const Layout&) { return (part[0] ? part : given) + ": " + why; };
  };
  return {
      {"cci block size", Kind::Cci, false, [](const std::string& p, const Layout&) { xdcont::PatchU32(p, 24, 4096); },
       at("", "the header's block size is 4096, not 2048")},
      {"cci size not whole sectors", Kind::Cci, false,
       [](const std::string& p, const Layout& l) { xdcont::PatchU32(p, 8, static_cast<uint32_t>(l.parts[0].sectors * kSector + 1)); },
       [](const std::string& g, const Layout& l) {
         // One byte more than the true size leaves a remainder of 1 when divided by 2048.
         return g + ": the header's size of " + N(l.parts[0].sectors * kSector + 1) +
                " bytes is not a whole number of sectors";
       }},
      {"cci alignment out of range", Kind::Cci, false, [](const std::string& p, const Layout&) { xdcont::PatchU8(p, 29, 32); },
       at("", "the header's index alignment of 32 is out of range")},
      {"cci index longer than the file", Kind::Cci, false,
       [](const std::string& p, const Layout& l) { xdcont::PatchU32(p, 8, static_cast<uint32_t>((l.parts[0].sectors + 1) * kSector)); },
       [](const std::string& g, const Layout& l) {
         // With one sector too many in the header the index needs sectors + 2 entries, the last
         // being the end marker. The file ends right behind sectors + 1 of them, so the index is 4
         // bytes too long for it.
         const PartLayout& p = l.parts[0];
         return g + ": the index of " + N(p.sectors + 2) + " entries at byte " + N(p.indexOffset) +
                " does not fit in the file's " + N(p.size) + " bytes";
       }},
      {"cci index past the file", Kind::Cci, false,
       [](const std::string& p, const Layout& l) { xdcont::PatchU32(p, 16, static_cast<uint32_t>(l.parts[0].size + 1)); },
       [](const std::string& g, const Layout& l) {
         // The patched field at byte 16 is the index position in plain bytes, with no shift
         // applied. It is set one byte past the end of the file, while the number of entries stays
         // right.
         const PartLayout& p = l.parts[0];
         return g + ": the index of " + N(p.sectors + 1) + " entries at byte " + N(p.size + 1) +
                " does not fit in the file's " + N(p.size) + " bytes";
       }},
      {"cci second part's block size", Kind::Cci, true,
       [](const std::string& p, const Layout&) { xdcont::PatchU32(xdcont::PartPath(p, 2), 24, 0); },
       at("c.2.cci", "the header's block size is 0, not 2048")},
      {"cci second part not a cci", Kind::Cci, true,
       [](const std::string& p, const Layout&) { ::truncate(xdcont::PartPath(p, 2).c_str(), 31); },
       at("c.2.cci", "not a CCI: no complete CCIM header")},
      {"cso block size", Kind::Cso, false, [](const std::string& p, const Layout&) { xdcont::PatchU32(p, 16, 512); },
       at("", "the header's block size is 512, not 2048")},
      {"cso shift out of range", Kind::Cso, false, [](const std::string& p, const Layout&) { xdcont::PatchU8(p, 21, 32); },
       at("", "the header's index shift of 32 is out of range")},
      {"cso index longer than the file", Kind::Cso, false,
       [](const std::string& p, const Layout&) { xdcont::PatchU32(p, 12, 1); },  // 4 GiB more
       [](const std::string& g, const Layout& l) {
         // Bytes 8 to 15 hold the size, so a 1 at byte 12 adds 2^32 bytes, or 2097152 sectors.
         // That is still below the largest disc's 4267015, so the refusal comes from the index not
         // fitting and not from the disc limit.
         const uint64_t bytes = (uint64_t{1} << 32) + (l.blockPos.size() - 1) * kSector;
         return g + ": the index of " + N(bytes / kSector + 1) + " entries does not fit in the data's " +
                N(l.parts[0].size) + " bytes";
       }},
      {"cso size of 2^64 - 1", Kind::Cso, false,
       [](const std::string& p, const Layout&) { xdcont::PatchBytes(p, 8, std::string(8, '\xFF')); },
       // Rounded up without wrapping: 2^53 sectors, far past the largest disc.
       [](const std::string& g, const Layout&) {
         // Adding 2047 before dividing would wrap this size round to 2046 and give 0 sectors,
         // which would pass for a tiny image. The expected 2^53 holds the rounding to the full
         // range.
         return g + ": the header's uncompressed size of 18446744073709551615 bytes (" + N(uint64_t{1} << 53) +
                " sectors) is more than the largest disc holds (4267015 sectors)";
       }},
      {"cso cut inside its header", Kind::Cso, false,
       [](const std::string& p, const Layout&) { ::truncate(p.c_str(), 20); },
       at("", "not a CSO: no complete CISO header")},
  };
}

// Runs --list and --check on each broken container. Both must print the one error line and nothing
// else, so a bad header is caught on opening and not only by the check.
TEST(SourceOpen, UntrustworthyHeadersAndIndexesAreRefused) {
  ScratchDir dir;
  const std::string image = WriteSmall(dir);
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    Options opt = AllLibrary();
    // Cuts in sectors, making parts that start at sectors 0, 10 and 20. Part 1 stays sound, so
    // opening has to go on to part 2 to find the fault.
    if (c.split) opt.cuts = {10, 20};
    const Layout lay = Build(dir, c.kind, image, opt);
    const std::string name = Name(c.kind, c.split);
    c.patch(dir / name, lay);
    for (const char* option : {"--list", "--check"}) {
      const auto r = RunTool({option, name}, dir.path());
      EXPECT_EQ(r.out, "Error opening " + name + ": " + c.line(name, lay) + "\n") << option;
      EXPECT_EQ(r.status, 1) << option;
    }
    // Two cuts make at most three parts. The unlink behind the loop takes away a fixture in one
    // file.
    for (uint64_t k = 1; k <= 3; ++k) ::unlink(xdcont::PartPath(dir / name, k).c_str());
    ::unlink((dir / name).c_str());
  }
}

// ---- a sector that does not decode -------------------------------------------------------

// Each file but the damaged one comes out whole; the damaged one holds every
// byte before the sector that does not decode, and the run names it and
// ends with status 1.
TEST(SourceRead, UndecodableSectorCostsItsFileAlone) {
  // Damages one sector of big.bin at a time, in a CCI and in a CSO, and extracts the whole image.
  // The sector's place within the file decides how much of the file must be left.
  ScratchDir dir;
  const std::string image = dir / "plain.iso";
  const std::vector<Node> tree = {File("a.txt", "first"), GenFile("big.bin", 3 << 20, 9),
                                  File("z.txt", "last"), Dir("d", {File("in.txt", "inner")})};
  std::vector<xdimg::EntryPlacement> placements;
  xdimg::WriteOptions wopt;
  wopt.placements = &placements;
  ASSERT_TRUE(xdimg::WriteImage(image, tree, wopt));
  // Zero stands for not found. The ASSERT below stops the test then, before the offsets are used
  // to damage some other sector.
  uint64_t big = 0;
  for (const auto& p : placements)
    if (p.path == "big.bin") big = p.sector;
  ASSERT_GT(big, 33u);
  const std::string truth = xdimg::GeneratedString(9, 0, 3 << 20);
  // Its first sector (right behind the tables, inside their read window),
  // one past the first megabyte, its last.
  for (const uint64_t bad : {big, big + 600, big + (3 << 20) / kSector - 1}) {
    // The file has 1536 sectors, so the three places are its sectors 0, 600 and 1535. Sector 600
    // starts at byte 1228800, past the first 1048576.
    for (const Kind kind : {Kind::Cci, Kind::Cso}) {
      SCOPED_TRACE(N(bad - big) + (kind == Kind::Cci ? " cci" : " cso"));
      Options opt;
      // Replacements go by sector of the image, so the file's start is already part of the number.
      // The CCI block decodes to 2047 bytes, one short; the CSO block is 12 bytes that decode in
      // neither framing.
      opt.replace[bad] = kind == Kind::Cci ? xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')))
                                           : RawBlock{std::string(12, 'g'), true};
      Build(dir, kind, image, opt);
      const std::string name = Name(kind, false);
      const auto r = RunTool({"--sync=none", name, "out"}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("ERROR reading the image for out/big.bin: a sector of the container does not decode\n"),
                std::string::npos) << r.out;
      auto got = xdtest::Tree(dir / "out");
      // The file has to exist even when its very first sector is bad, in which case it is empty.
      ASSERT_EQ(got.count("big.bin"), 1u);
      const std::string damaged = got["big.bin"];
      // The three places leave 0, 1228800 and 3143680 bytes: neither padding for the bad sector
      // nor anything from behind it.
      EXPECT_EQ(damaged.size(), (bad - big) * kSector);
      EXPECT_TRUE(truth.compare(0, damaged.size(), damaged) == 0);
      got.erase("big.bin");
      // The whole tree is compared, so a file missing, added or changed beside big.bin fails the
      // test, in the subdirectory too.
      const std::map<std::string, std::string> rest = {
          {"a.txt", "first"}, {"z.txt", "last"}, {"d/", "<dir>"}, {"d/in.txt", "inner"}};
      EXPECT_EQ(got, rest);
      ScratchDir::RemoveTree(dir / "out");
      ::unlink((dir / name).c_str());
    }
  }
}

// With --sync=end and none a CCI's or CSO's files are decoded and written on
// a second thread while the walk reads the tables and creates the next
// files: the lines, the status and every byte are those of --sync=file,
// where one thread does it all, with small files and a large one damaged
// among hundreds.
TEST(SourceRead, FillingAsideDecodesAsOneThreadDoes) {
  // The run with --sync=file sets the lines and the files that the other two modes must match
  // exactly, for each kind of container.
  ScratchDir dir;
  const std::string image = dir / "plain.iso";
  std::vector<Node> tree;
  for (int d = 0; d < 3; ++d) {
    std::vector<Node> files;
    // Sizes run from 0 to just under 7000 bytes, so the files take between none and four sectors.
    // Each file has its own seed, d * 1000 + f, so content landing in the wrong file shows up.
    for (int f = 0; f < 100; ++f)
      files.push_back(GenFile("f" + N(f), static_cast<uint64_t>(f * 131 % 7000), d * 1000 + f));
    tree.push_back(Dir("d" + N(d), files));
  }
  tree.push_back(GenFile("big.bin", 3 << 20, 7));
  std::vector<xdimg::EntryPlacement> placements;
  xdimg::WriteOptions wopt;
  wopt.placements = &placements;
  ASSERT_TRUE(xdimg::WriteImage(image, tree, wopt));
  std::map<std::string, uint64_t> at;
  for (const auto& p : placements) at[p.path] = p.sector;
  // The last sector of a small file, the first of another, one inside the large one.
  const std::vector<uint64_t> bad = {at.at("d0/f53") + 3, at.at("d2/f3"), at.at("big.bin") + 700};
  for (const Kind kind : {Kind::Cci, Kind::Cso}) {
    Options opt;
    for (uint64_t b : bad)
      opt.replace[b] = kind == Kind::Cci ? xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')))
                                         : RawBlock{std::string(12, 'g'), true};
    Build(dir, kind, image, opt);
    const std::string name = Name(kind, false);
    std::string lines;
    std::map<std::string, std::string> files;
    // The order matters: "file" has to come first, as it fills the lines and files the later
    // passes are compared with.
    for (const std::string sync : {"file", "end", "none"}) {
      SCOPED_TRACE(name + " --sync=" + sync);
      // Clears what the pass before wrote, the last one of the other container kind included.
      // Otherwise a file this pass fails to write could still be found from an earlier one.
      ScratchDir::RemoveTree(dir / "out");
      const auto r = RunTool({"--sync=" + sync, name, "out"}, dir.path());
      EXPECT_EQ(r.status, 1);
      const auto got = xdtest::Tree(dir / "out");
      if (sync == "file") {
        lines = r.out;
        files = got;
        for (const char* damaged : {"d0/f53", "d2/f3", "big.bin"})
          EXPECT_NE(r.out.find(std::string("ERROR reading the image for out/") + damaged), std::string::npos);
        // Ties the reference itself to the known content, so that three equally wrong runs do not
        // pass. File 99 of d1 has seed 1099 and 12969 % 7000 = 5969 bytes.
        EXPECT_EQ(got.at("d1/f99"), xdimg::GeneratedString(1099, 0, 99 * 131 % 7000));
        continue;
      }
      // The whole output is compared, so the error lines must also come in the same order as with
      // one thread.
      EXPECT_EQ(r.out, lines);
      EXPECT_EQ(got, files);
    }
    ::unlink((dir / name).c_str());
  }
}

// A long copy decodes its next steps on other threads: it still stops right
// before the first sector that does not decode, and names that sector,
// however far the decoding went past it.
TEST(SourceRead, DecodingAheadStopsAtTheFirstBadSector) {
  // Calls the library itself and not the tool, so that the count of bytes copied, the error and
  // the failed sector can be checked directly.
  ScratchDir dir;
  const std::string image = dir / "plain.iso";
  constexpr uint64_t kSize = 7 << 20;
  std::vector<xdimg::EntryPlacement> placements;
  xdimg::WriteOptions wopt;
  wopt.placements = &placements;
  ASSERT_TRUE(xdimg::WriteImage(image, {GenFile("big.bin", kSize, 4)}, wopt));
  const uint64_t big = placements.at(0).sector;
  const std::string truth = xdimg::GeneratedString(4, 0, kSize);
  // 512 sectors. The bad sectors below are given from the start of the file in these units.
  const uint64_t perMiB = (1 << 20) / kSector;
  // None bad, one at 1124, two with the nearer first, two with the farther first (2560 and 1537),
  // and the last sector of the file, 3583. With two bad sectors the copy must stop at the smaller
  // number, whichever was listed or decoded first.
  const std::vector<std::vector<uint64_t>> cases = {
      {}, {2 * perMiB + 100}, {2 * perMiB + 100, 4 * perMiB + 7}, {5 * perMiB, 3 * perMiB + 1}, {kSize / kSector - 1}};
  for (const Kind kind : {Kind::Cci, Kind::Cso}) {
    for (const std::vector<uint64_t>& bad : cases) {
      SCOPED_TRACE(std::string(kind == Kind::Cci ? "cci" : "cso") + " with " + N(bad.size()) + " bad");
      Options opt;
      for (uint64_t b : bad)
        opt.replace[big + b] = kind == Kind::Cci ? xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')))
                                                 : RawBlock{std::string(12, 'g'), true};
      Build(dir, kind, image, opt);
      std::unique_ptr<xd::Source> src;
      ASSERT_TRUE(xd::OpenSource(dir / Name(kind, false), src).Ok());
      xd::Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
      std::string buffer;
      const xd::CopyResult r = xd::SourceCopy(*src, big * kSector, out.Get(), kSize, buffer, false);
      out.Reset();
      const std::string got = xdtest::FileContents(dir / "out");
      // The file holds exactly as many bytes as the copy reports, so nothing decoded past the bad
      // sector has reached it.
      EXPECT_EQ(got.size(), r.copied);
      EXPECT_TRUE(truth.compare(0, got.size(), got) == 0);
      if (bad.empty()) {
        EXPECT_EQ(r.copied, kSize);
        EXPECT_EQ(r.readError, 0);
        continue;
      }
      // The list need not be sorted: for 2560 and 1537 the copy has to stop at 1537.
      const uint64_t first = *std::min_element(bad.begin(), bad.end());
      EXPECT_EQ(r.readError, xd::kErrCorrupt);
      // The source counts in sectors of the image, hence the file's start is added.
      EXPECT_EQ(src->failedSector, big + first);
      // With the first bad sector at 1124 this is 2301952 bytes, every whole sector before it and
      // no part of it.
      EXPECT_EQ(r.copied, first * kSector);
    }
  }
}

}  // namespace

namespace {

// An extraction never writes over any part of the set it reads: a file in
// the image named like part 2 is refused as the image itself is.
TEST(SourceRead, ExtractionLeavesEveryPartAlone) {
  ScratchDir dir;
  const std::string image = dir / "plain.iso";
  ASSERT_TRUE(xdimg::WriteImage(image, {File("s.2.iso", "overwritten"), File("a.txt", "hello")}));
  // The cut is in bytes and falls inside sector 34, which starts at 69632, so that sector is
  // spread over both parts.
  ASSERT_TRUE(xdcont::WriteSplit(image, dir / "s.1.iso", {70000}));
  // Read before the run, as the extraction into the same directory is what might change it.
  const std::string part2 = xdtest::FileContents(dir / "s.2.iso");
  // Extracting into the current directory makes the image's s.2.iso land on the path of the real
  // part 2, although only s.1.iso was named on the command line.
  const auto r = RunTool({"s.1.iso", "."}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Refusing to overwrite the image itself with ./s.2.iso"), std::string::npos) << r.out;
  EXPECT_EQ(xdtest::FileContents(dir / "s.2.iso"), part2);
  // The refusal costs that one file: the other is still extracted, while the run ends with status
  // 1.
  EXPECT_EQ(xdtest::FileContents(dir / "a.txt"), "hello");
}

}  // namespace
