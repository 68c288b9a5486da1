// --json: every line a JSON object that parses, with the keys the manual
// names; names that are not UTF-8 still give valid JSON, and their bytes
// come back exactly through the "_hex" twin.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_writer.h"
#include "test_util.h"
#include "xbe_fixture.h"

namespace {

using nlohmann::json;
using xdimg::Dir;
using xdimg::File;
using xdtest::RunTool;
using xdtest::ScratchDir;

// Every line parsed; a line that does not parse fails the test.
std::vector<json> Lines(const std::string& out) {
  // Blank lines count as failures too, since an empty string is not JSON. A final line without a
  // newline is still taken.
  std::vector<json> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    // With exceptions off, malformed text gives a discarded value, so the check below can report
    // the offending line and the loop goes on.
    const json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    EXPECT_TRUE(j.is_object()) << line;
    lines.push_back(j);
    // Needed before the step below: npos + 1 wraps to 0 and would start the scan over from the
    // first line.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Turns two hex digits at a time into one byte: "62FF" gives 'b' and 0xFF. An odd last digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// 0xC3 opens a two-byte UTF-8 sequence, but '(' cannot continue it, so '(' must survive as a
// character of its own.
const std::string kBadName = "bad\xFF\xC3(name";  // an invalid byte, and a cut sequence

// Four files and two directories; the tests below count on these numbers and sizes. The name with
// a newline and a quote must be escaped in the output, or Lines would see a broken object.
std::vector<xdimg::Node> Tree() {
  xdtest::XbeFields title;
  title.name = u"Halo \u00e9";
  return {File("default.xbe", xdtest::MakeXbe(title)), File(kBadName, "b"), File("line\nbreak\"q", "q"),
          Dir("d", {File("x", "xyz"), Dir("e", {})})};
}

TEST(Json, InfoIsOneObject) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "i.iso", Tree()));
  const auto r = RunTool({"--info", "--json", "i.iso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::vector<json> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  const json& j = lines[0];
  EXPECT_EQ(j["image"], "i.iso");
  EXPECT_EQ(j["container"], "plain file");
  EXPECT_EQ(j["parts"], 1);
  EXPECT_EQ(j["kind"], "bare image");
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["root_sector"], 33);
  EXPECT_TRUE(j["root_size"].is_number());
  EXPECT_TRUE(j["created"].is_null());
  EXPECT_EQ(j["files"], 4);
  // d and d/e; the root itself is not counted.
  EXPECT_EQ(j["directories"], 2);
  // default.xbe takes 4096 bytes, the two one-letter files 1 each, and d/x 3.
  EXPECT_EQ(j["data_bytes"], 4096 + 1 + 1 + 3);
  EXPECT_TRUE(j["trimmed_size"].is_number());
  // U+00E9 from the UTF-16 title, as its two UTF-8 bytes.
  EXPECT_EQ(j["title"]["name"], "Halo \xC3\xA9");
  EXPECT_EQ(j["title"]["id"], "MS-004");
  // The same ID in hex: 4D and 53 are the letters M and S, and 0004 is the number.
  EXPECT_EQ(j["title"]["id_hex"], "4D530004");
  EXPECT_EQ(j["title"]["regions"], json::array({"north_america"}));
  EXPECT_EQ(j["title"]["disc"], 1);
  EXPECT_EQ(j["title"]["version"], 2);
  EXPECT_EQ(j["damaged"], json::array());
}

TEST(Json, ListLinesWithDigestsAndRawNames) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteImage(dir / "i.iso", Tree()));
  const auto r = RunTool({"--list", "--json", "--hash", "i.iso"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::vector<json> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  bool sawBad = false, sawDir = false;
  for (const json& j : lines) {
    ASSERT_TRUE(j["path"].is_string());
    EXPECT_TRUE(j["size"].is_number() && j["sector"].is_number());
    if (j["type"] == "dir") {
      EXPECT_FALSE(j.contains("sha256"));
      // The empty directory must have a line too; d alone does not set the flag.
      sawDir = sawDir || j["path"] == "d/e";
      continue;
    }
    EXPECT_EQ(j["type"], "file");
    EXPECT_EQ(j["sha256"].get<std::string>().size(), 64u);
    if (j.contains("path_hex")) {
      // Holds for whichever line has the key, so a "path_hex" beside a valid name fails here.
      EXPECT_EQ(FromHex(j["path_hex"]), kBadName);
      // Each of the two bad bytes becomes one U+FFFD (EF BF BD), and the '(' after them is kept.
      EXPECT_EQ(j["path"], "bad\xEF\xBF\xBD\xEF\xBF\xBD(name");
      sawBad = true;
    }
    if (j["path"] == "d/x") {
      EXPECT_EQ(j["sha256"], "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");
    }
  }
  // The checks in the loop run only if such lines turn up; the flags make sure that they did.
  EXPECT_TRUE(sawBad);
  EXPECT_TRUE(sawDir);
}

// Findings, a cap and the summary, each one object; damage in a listing too.
TEST(Json, CheckFindingsAndDamage) {
  ScratchDir dir;
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  // The right link counts in units of 4 bytes: 6 * 4 = 24, where the next entry is put. This entry
  // fills the space exactly, with 14 bytes of fixed fields and a 10-byte name.
  xdimg::PutDirEnt(img, 33 * 2048, 0, 6, 34, 5000, 0x20, kBadName);
  // A directory whose table would start at sector 900, far past the end of the image.
  xdimg::PutDirEnt(img, 33 * 2048 + 24, 0, 0, 900, 2048, 0x10, "far");
  // Sector 34, the last one: the file above claims 5000 bytes from here but only 2048 exist.
  img += std::string(2048, 'x');
  ASSERT_TRUE(xdimg::WriteFile(dir / "i", img));
  const auto check = RunTool({"--check", "--json", "i"}, dir.path());
  EXPECT_EQ(check.status, 1);
  const std::vector<json> lines = Lines(check.out);
  // One finding at least for each of the two damaged entries, then the summary.
  ASSERT_GE(lines.size(), 3u) << check.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "finding");
    EXPECT_TRUE(lines[i]["byte"].is_number());
    EXPECT_TRUE(lines[i]["finding"].is_string());
  }
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["findings"], lines.size() - 1);
  EXPECT_EQ(lines.back()["sound"], false);

  const auto list = RunTool({"--list", "--json", "--hash=md5", "i"}, dir.path());
  EXPECT_EQ(list.status, 1);
  const std::vector<json> listed = Lines(list.out);
  // The cut file gets a damage line in place of an ordinary "file" line, hence two lines and not
  // three.
  ASSERT_EQ(listed.size(), 2u) << list.out;
  EXPECT_EQ(listed[0]["type"], "damaged");
  EXPECT_EQ(listed[0]["problem"], "data_cut");
  EXPECT_EQ(FromHex(listed[0]["path_hex"]), kBadName);
  EXPECT_EQ(listed[0]["read"], 2048);
  EXPECT_EQ(listed[1]["type"], "damaged");
  EXPECT_EQ(listed[1]["problem"], "unreachable");

  const auto info = RunTool({"--info", "--json", "i"}, dir.path());
  const std::vector<json> facts = Lines(info.out);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_TRUE(facts[0]["title"].is_null());
  // The root holds only the cut file and "far", so the title is null and the reason stands under a
  // key of its own.
  EXPECT_EQ(facts[0]["title_unknown"], "no default.xbe in the root");
  EXPECT_EQ(facts[0]["damaged"].size(), 1u);
}

}  // namespace
