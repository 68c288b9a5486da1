// The title from default.xbe: the parser on a table of small headers, sound
// and faulty, and --info's lines for an image that holds one, or none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"
#include "xbe.h"
#include "xbe_fixture.h"

namespace {

using xdtest::RunTool;
using xdtest::ScratchDir;
using xdtest::XbeFields;

// Checks title reading at two levels: the parser and text helpers called directly on bytes built
// by MakeXbe, then the tool run with --info on images that hold such bytes. The direct tests
// compare parsed fields or a part of the failure reason; the --info tests compare printed lines
// and expect status 0 even when no title can be read. Line serves the last test: it returns the
// first output line starting with the label, without its newline, or an empty string. It searches
// for a newline before the label, so a label on the very first output line is not found.
std::string Line(const std::string& out, const std::string& label) {
  const size_t at = out.find("\n" + label);
  if (at == std::string::npos) return "";
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(Xbe, HeadersSoundAndFaulty) {
  struct Case {
    const char* what;
    XbeFields fields;
    size_t cut;         // bytes handed to the parser (0: all)
    uint64_t fileSize;  // 0: the bytes' length
    std::string name;   // the name, when the title is read
    std::string reason; // a part of the reason, when it is not
  };
  // Starts from the sound defaults, so a case differs from a readable header only in the field it
  // changes.
  const auto with = [](auto change) {
    XbeFields f;
    change(f);
    return f;
  };
  // The certificate starts at offset 0x180 and its fields end at 0x180 + 0xB0 = 0x230, so limits
  // of 0x200 fall inside it. The header's last field read here, the certificate address, fills
  // 0x118 to 0x11B; a cut of 0x11B bytes therefore misses its final byte. For 0xFFFFFFF0, adding
  // 0xB0 in 32 bits would wrap to 0xA0, a small value that could pass a careless bounds check.
  const Case cases[] = {
      {"sound", with([](XbeFields& f) { f.name = u"Halo"; }), 0, 0, "Halo", ""},
      {"blank name", with([](XbeFields& f) { f.name = u""; }), 0, 0, "", ""},
      {"non-Latin, a pair", with([](XbeFields& f) { f.name = u"ハロー \U0001F3AE"; }), 0, 0,
       "\xE3\x83\x8F\xE3\x83\xAD\xE3\x83\xBC \xF0\x9F\x8E\xAE", ""},
      {"unpaired surrogates", with([](XbeFields& f) { f.name = std::u16string{0xD800, u'A', 0xDC00}; }), 0,
       0, "\xEF\xBF\xBD" "A\xEF\xBF\xBD", ""},
      {"40 characters, no zero", with([](XbeFields& f) { f.name = std::u16string(45, u'x'); }), 0, 0,
       std::string(40, 'x'), ""},
      {"short", {}, 0x11B, 0x11B, "", "too short"},
      {"another magic", with([](XbeFields& f) { f.magic = "XBEX"; }), 0, 0, "", "XBEH"},
      {"another base", with([](XbeFields& f) { f.base = 0x20000; }), 0, 0, "", "base address is 0x00020000"},
      {"certificate below the base", with([](XbeFields& f) { f.certAddress = 0x100; }), 0, 0, "",
       "outside the XBE's headers"},
      {"certificate past the headers", with([](XbeFields& f) { f.headersSize = 0x200; }), 0, 0, "",
       "outside the XBE's headers"},
      {"certificate address wrapping", with([](XbeFields& f) { f.certAddress = 0xFFFFFFF0; }), 0, 0, "",
       "outside the XBE's headers"},
      {"certificate past the file", with([](XbeFields& f) { f.headersSize = 0x100000; }), 0x200, 0x200, "",
       "past the end of default.xbe"},
      {"certificate past what was read", {}, 0x200, 0, "", "all that were read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = xdtest::MakeXbe(c.fields);
    // Taken before the cut below, so a case with a cut but no fileSize claims the full 4,096 bytes
    // while handing over fewer. That separates "not read" from "past the end of the file".
    const uint64_t fileSize = c.fileSize != 0 ? c.fileSize : bytes.size();
    if (c.cut != 0) bytes.resize(c.cut);
    const xd::TitleResult r =
        xd::ParseXbe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fileSize);
    // The reason, not the name, decides which outcome is expected: the blank name case has an
    // empty name and still must succeed.
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok) << r.reason;
      EXPECT_EQ(r.title.name, c.name);
      EXPECT_EQ(r.title.id, c.fields.id);
      EXPECT_EQ(r.title.regions, c.fields.regions);
      EXPECT_EQ(r.title.disc, c.fields.disc);
      EXPECT_EQ(r.title.version, c.fields.version);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    }
  }
}

TEST(Xbe, TitleIdAndRegionsForAPerson) {
  // The top two bytes are letters (0x4D 'M', 0x53 'S') and the low 16 bits a decimal number of at
  // least three digits.
  EXPECT_EQ(xd::TitleIdText(0x4D530004), "MS-004");
  EXPECT_EQ(xd::TitleIdHex(0x4D530004), "4D530004");
  EXPECT_EQ(xd::TitleIdText(0x41431234), "AC-4660");
  // Bytes 0x00 and 0x01 are not printable, so each becomes a question mark. The literal is split
  // because two question marks and a dash together form a trigraph.
  EXPECT_EQ(xd::TitleIdText(0x00010000), "?" "?-000");
  EXPECT_EQ(xd::RegionsText(0x80000007), "North America, Japan, rest of the world, manufacturing");
  EXPECT_EQ(xd::RegionsText(2), "Japan");
  EXPECT_EQ(xd::RegionsText(0), "none");
  EXPECT_EQ(xd::RegionsText(0x10), "other bits 0x00000010");
}

// --info: the title lines after the others, whatever the case of the name,
// and one line saying why when there is no title; the status stays 0.
TEST(Xbe, InfoPrintsTheTitle) {
  XbeFields halo;
  halo.name = u"Halo: Combat Evolved";
  halo.regions = 0x80000005;
  halo.disc = 1;
  halo.version = 7;
  struct Case {
    const char* what;
    std::vector<xdimg::Node> tree;
    std::vector<std::string> lines;
  } cases[] = {
      {"sound",
       {xdimg::File("DeFault.XBE", xdtest::MakeXbe(halo)), xdimg::File("a", "b")},
       {"Title: Halo: Combat Evolved", "Title ID: MS-004 (4D530004)",
        "Regions: North America, rest of the world, manufacturing", "Disc: 1", "Version: 7"}},
      {"none", {xdimg::File("a", "b")}, {"Title: unknown (no default.xbe in the root)"}},
      {"in a directory only", {xdimg::Dir("d", {xdimg::File("default.xbe", xdtest::MakeXbe(halo))})},
       {"Title: unknown (no default.xbe in the root)"}},
      {"a directory", {xdimg::Dir("default.xbe", {})},
       {"Title: unknown (default.xbe in the root is a directory)"}},
      {"not an XBE", {xdimg::File("default.xbe", std::string(4096, 'Z'))},
       {"Title: unknown (default.xbe does not start with \"XBEH\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_TRUE(xdimg::WriteImage(dir / "i.iso", c.tree));
    const auto r = RunTool({"--info", dir / "i.iso"});
    EXPECT_EQ(r.status, 0);
    // The title lines must be everything after this line, so an extra or missing line fails the
    // comparison too.
    const size_t trimmed = r.out.find("\nTrimmed size:");
    ASSERT_NE(trimmed, std::string::npos) << r.out;
    std::string expected;
    for (const std::string& l : c.lines) expected += l + "\n";
    EXPECT_EQ(r.out.substr(r.out.find('\n', trimmed + 1) + 1), expected);
  }
}

// Data cut by the end of the image: the title is read from what the image
// holds, and a certificate beyond it is reported, never read.
TEST(Xbe, CutDataIsReadAsFarAsItGoes) {
  ScratchDir dir;
  XbeFields far;
  // The certificate covers offsets 0xE00 to 0xEB0, within both the headers' 0x1000 bytes and the
  // 4,096 in the directory entry, so only the image's end can put it out of reach.
  far.certAddress = 0x10000 + 0xE00;  // lies in the last sector of the file
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 34, 4096, 0x20, "default.xbe");
  const std::string xbe = xdtest::MakeXbe(far);
  // Appending places the data at sector 34 only because the image so far ends with the root table
  // in sector 33.
  img.append(xbe.substr(0, 2048));  // sector 34 only
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto r = RunTool({"--info", dir / "i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(Line(r.out, "Title:").find("Title: unknown (the certificate (address 0x00010E00) lies "),
            std::string::npos)
      << r.out;
  EXPECT_NE(Line(r.out, "Title:").find("cut short by the end of the image"), std::string::npos) << r.out;
}

}  // namespace
