// xdunpack's read-only commands over many images: a folder of every kind,
// with a file that holds no image, a damaged image and a container that
// cannot be trusted. What a run over many prints is checked against single
// runs over each image.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "unpack/catalogue.h"
#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"
#include "xbe_fixture.h"

namespace {

using nlohmann::json;
using xdtest::Lines;
using xdtest::RunTool;
using xdtest::ScratchDir;

std::vector<xdimg::Node> GameTree() {
  xdtest::XbeFields title;
  title.name = u"Halo, \"the\" game";
  return {xdimg::File("default.xbe", xdtest::MakeXbe(title)), xdimg::Dir("media", {xdimg::GenFile("a.bin", 9000, 1)}),
          xdimg::GenFile("z.bin", 300000, 2)};
}

// The folder, and its images in the order a search gives them.
struct Folder {
  ScratchDir dir;
  std::vector<std::string> images;
  std::string broken;  // a CCI whose header cannot be trusted

  Folder() {
    const std::string plain = dir / "plain.iso";
    EXPECT_TRUE(xdimg::WriteImage(plain, GameTree()));
    ::mkdir((dir / "sub").c_str(), 0755);
    EXPECT_TRUE(xdcont::WriteSplit(plain, dir / "sub/Game.1.iso", {70001, 200000}));
    EXPECT_TRUE(xdcont::WriteCci(plain, dir / "b.cci", xdcont::Options{}));
    EXPECT_TRUE(xdcont::WriteCso(plain, dir / "a.cso", xdcont::Options{}));
    // Damaged: the last file's data is cut by the end of the file.
    EXPECT_TRUE(xdimg::WriteImage(dir / "damaged.iso", GameTree()));
    struct stat st;
    EXPECT_EQ(::stat((dir / "damaged.iso").c_str(), &st), 0);
    EXPECT_EQ(::truncate((dir / "damaged.iso").c_str(), st.st_size - 8192), 0);
    EXPECT_TRUE(xdimg::WriteFile(dir / "notes.txt", "no image here\n"));
    broken = dir / "broken.cci";
    EXPECT_TRUE(xdimg::WriteFile(broken, std::string("CCIM") + std::string(60, '\xff')));
    images = {dir / "a.cso", dir / "b.cci", dir / "damaged.iso", dir / "plain.iso", dir / "sub/Game.1.iso"};
  }
};

// What single runs of `args` print for each image, one after the other,
// each put through `form`.
std::string SingleRuns(const std::vector<std::string>& args, const std::vector<std::string>& images,
                       const std::function<std::string(const std::string&, const std::string&)>& form) {
  std::string all;
  for (const std::string& image : images) {
    std::vector<std::string> a = args;
    a.push_back(image);
    all += form(image, RunTool(a).out);
  }
  return all;
}

std::string AsIs(const std::string&, const std::string& out) { return out; }

TEST(BatchRead, EachCommandAsItsSingleRunsInOneForm) {
  Folder f;
  const std::string dir = f.dir.path();
  const std::string brokenText = "Error reading " + f.broken + ": ";
  bool first = true;
  const auto headed = [&first](const std::string& image, const std::string& out) {
    const std::string head = (first ? "" : "\n") + std::string("==> ") + image + " <==\n";
    first = false;
    return head + out;
  };
  struct Case {
    std::vector<std::string> args;
    std::function<std::string(const std::string&, const std::string&)> form;
    std::string tail;  // after the images
  } cases[] = {
      {{"--digest"}, AsIs, ""},
      {{"--list", "-v"}, headed, ""},
      {{"--list", "--hash=md5"}, headed, ""},
      {{"--info"}, headed, ""},
      {{"--check"}, headed, "\n6 images: 4 sound, 1 with findings, 1 unreadable\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-r", dir});
    const auto r = RunTool(args);
    EXPECT_EQ(r.status, 1);  // the damaged and the broken image
    EXPECT_EQ(r.err, "xdunpack: 1 file passed over: no image in it\n");
    // The broken container at its place in path order, its reason aside.
    std::string out = r.out;
    const size_t at = out.find(brokenText);
    ASSERT_NE(at, std::string::npos) << out;
    out.replace(at + brokenText.size(), out.find('\n', at) - at - brokenText.size(), "WHY");
    first = true;
    std::string expected = SingleRuns(c.args, {f.images[0], f.images[1]}, c.form);
    expected += c.form(f.broken, brokenText + "WHY\n");
    expected += SingleRuns(c.args, {f.images.begin() + 2, f.images.end()}, c.form);
    EXPECT_EQ(out, expected + c.tail);
  }
}

TEST(BatchRead, CheckQuietOneLineEachThenTotals) {
  Folder f;
  const auto r = RunTool({"--check", "-q", "-r", f.dir.path()});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_TRUE(lines[2].starts_with(f.broken + ": unreadable (Error reading " + f.broken + ": ")) << lines[2];
  lines[2] = "broken";
  const std::vector<std::string> expected = {
      f.images[0] + ": sound", f.images[1] + ": sound", "broken",
      f.images[2] + ": " + Lines(RunTool({"--check", f.images[2]}).out).back(),
      f.images[3] + ": sound", f.images[4] + ": sound",
      "6 images: 4 sound, 1 with findings, 1 unreadable"};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(expected[3].ends_with(" finding") || expected[3].ends_with(" findings")) << expected[3];
}

TEST(BatchRead, JsonLinesCarryTheImage) {
  Folder f;
  for (const char* mode : {"--info", "--list", "--check"}) {
    SCOPED_TRACE(mode);
    const auto r = RunTool({mode, "--json", "-r", f.dir.path()});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = Lines(r.out);
    // The single runs' objects with the image beside them; the broken
    // container's error after b.cci's.
    std::vector<json> expected;
    for (const std::string& image : f.images) {
      if (image == f.images[2]) expected.push_back(json{{"image", f.broken}, {"type", "error"}});
      for (const std::string& line : Lines(RunTool({mode, "--json", image}).out)) {
        json j = json::parse(line);
        j["image"] = image;
        expected.push_back(j);
      }
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      json j = json::parse(lines[i]);
      if (j["image"] == f.broken) {
        EXPECT_TRUE(j["error"].get<std::string>().starts_with("Error reading " + f.broken + ": "));
        j.erase("error");
      }
      EXPECT_EQ(j, expected[i]) << i;
    }
  }
}

TEST(BatchRead, CatalogueAsCsvHoldsWhatTheJsonHolds) {
  Folder f;
  const auto csv = RunTool({"--info", "--csv", "-r", f.dir.path()});
  EXPECT_EQ(csv.status, 1);
  std::vector<std::string> rows = Lines(csv.out);
  ASSERT_EQ(rows.size(), 1 + 1 + f.images.size());
  EXPECT_TRUE(rows[0].starts_with("image,container,parts,stored_bytes,file_size,kind,")) << rows[0];
  // The broken container at its place, every field but image and error empty.
  EXPECT_TRUE(rows[3].starts_with(f.broken + std::string(24, ','))) << rows[3];
  EXPECT_NE(rows[3].find("Error reading " + f.broken + ": "), std::string::npos) << rows[3];
  rows.erase(rows.begin() + 3);
  for (size_t i = 0; i < f.images.size(); ++i) {
    SCOPED_TRACE(f.images[i]);
    const json j = json::parse(RunTool({"--info", "--json", f.images[i]}).out);
    const json& t = j["title"];
    // A field as the CSV holds it: strings as they are, null as nothing.
    const auto field = [](const json& v) {
      return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
    };
    std::string expected = f.images[i];
    for (const char* key : {"container", "parts", "stored_bytes", "file_size", "kind", "offset", "root_sector",
                            "root_size", "created", "files", "directories", "data_bytes", "trimmed_size",
                            "parts_missing"})
      expected += "," + field(j[key]);
    expected += ",\"Halo, \"\"the\"\" game\"";
    for (const char* key : {"id", "id_hex"}) expected += "," + field(t[key]);
    expected += ",north_america";
    for (const char* key : {"region_flags", "disc", "version"}) expected += "," + field(t[key]);
    expected += ",," + std::to_string(j["damaged"].size()) + ",";
    EXPECT_EQ(rows[i + 1], expected);
  }
  // The split set: three parts, named by its first.
  EXPECT_NE(rows.back().find(",split image,3,"), std::string::npos) << rows.back();
}

TEST(BatchRead, CsvFieldQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},          {"", ""},
      {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(xd::CsvField(c.first), c.second) << c.first;
}

TEST(BatchRead, ArgumentsAndHowFewerImagesRead) {
  Folder f;
  const std::string dir = f.dir.path();
  // A split set named by two of its parts is one image; no heading for one.
  const auto one = RunTool({"--digest", dir + "/sub/Game.3.iso", dir + "/sub/Game.2.iso"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, RunTool({"--digest", f.images[4]}).out);
  EXPECT_EQ(one.out.substr(64), "  " + f.images[4] + "\n");
  // A name holding a line break is escaped as sha256sum escapes it, so that
  // each image keeps one line.
  ASSERT_TRUE(std::filesystem::copy_file(f.images[3], dir + "/odd\\name\n.iso"));
  const auto odd = RunTool({"--digest", f.images[3], dir + "/odd\\name\n.iso"});
  const std::vector<std::string> digests = Lines(odd.out);
  ASSERT_EQ(digests.size(), 2u) << odd.out;
  EXPECT_EQ(digests[1], "\\" + digests[0].substr(0, 64) + "  " + dir + "/odd\\\\name\\n.iso");
  // A missing image and a directory not searched fail alone.
  const auto some = RunTool({"--info", "--json", dir + "/missing.iso", dir + "/sub", f.images[3]});
  EXPECT_EQ(some.status, 1);
  const std::vector<std::string> lines = Lines(some.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["error"], "Error opening " + dir + "/missing.iso");
  EXPECT_EQ(json::parse(lines[1])["error"],
            "Error opening " + dir + "/sub: a directory (-r searches it for images)");
  EXPECT_EQ(json::parse(lines[2]), json::parse(RunTool({"--info", "--json", f.images[3]}).out));
  // A single image stays as it was: no heading, no totals, -q no summary.
  const auto single = RunTool({"--check", "-q", f.images[3]});
  EXPECT_EQ(single.status, 0);
  EXPECT_TRUE(single.out.starts_with("No findings: the image is sound")) << single.out;
}

TEST(BatchRead, UsageMistakes) {
  Folder f;
  const std::string hint = "\nTry 'xdunpack --help' for more information.\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--csv", f.images[0]}, "xdunpack: --csv goes with --info"},
      {{"--info", "--csv", "--json", f.images[0]}, "xdunpack: --csv and --json are two different forms: give one"},
      {{"-r", f.dir.path(), "out"}, "xdunpack: --recursive goes with --list, --info, --check or --digest"},
  };
  for (const auto& c : cases) {
    const auto r = RunTool(c.first);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.second + hint);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
