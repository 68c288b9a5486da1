// One verdict everywhere: the same six files (a sound image, one whose first
// descriptor signature is damaged, one whose closing signature is damaged,
// bytes that are no image, one whose root table is cut off, and a full-disc
// dump) put to every front end, each of which must answer as the README's
// table says: extraction, --list, --info, --digest, --check, xdpack's
// rewrite, the library's Image::Open and its check, and the mount.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "xdimage/xdimage.h"
#include "xdimage/xdimage_c.h"
#ifdef XDMOUNT_BIN
#include "xdmount_util.h"
#endif

namespace {

using xdtest::ScratchDir;

struct Verdicts {
  const char* name;
  int extract, list, info, digest, check, rewrite;  // exit statuses
  bool opens;        // Image::Open, the page's openImage and xdmount
  bool walksWhole;   // the library's walk meets no problem
  bool sound;        // the library's check finds nothing
};

// The table the README gives, row by row.
const Verdicts kTable[] = {
    {"good.iso", 0, 0, 0, 0, 0, 0, true, true, true},
    {"signature-damaged.iso", 0, 0, 0, 0, 1, 1, true, true, false},
    {"closing-signature-damaged.iso", 0, 0, 0, 0, 1, 0, true, true, false},
    {"garbage.iso", 1, 1, 1, 1, 1, 1, false, false, false},
    {"table-cut.iso", 1, 1, 0, 1, 1, 1, true, false, false},
    {"full-disc.iso", 0, 0, 0, 0, 0, 0, true, true, true},
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spill(const std::string& path, const std::string& bytes, uint64_t at = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (at != 0) out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

class Verdict : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir;
    const std::string tree = dir->path() + "/tree";
    ::mkdir(tree.c_str(), 0755);
    ::mkdir((tree + "/sub").c_str(), 0755);
    Spill(tree + "/a.txt", std::string(3000, 'a'));
    Spill(tree + "/sub/b.bin", std::string(5000, 'b'));
    xdtest::Epoch epoch;
    ASSERT_EQ(xdtest::Pack({tree, dir->path() + "/good.iso"}).status, 0);
    const std::string good = Slurp(dir->path() + "/good.iso");
    std::string s = good;
    s.replace(0x10000, 20, 20, '\0');
    Spill(dir->path() + "/signature-damaged.iso", s);
    s = good;
    s.replace(0x107EC, 20, 20, '\0');
    Spill(dir->path() + "/closing-signature-damaged.iso", s);
    std::mt19937 draw(7);
    s.clear();
    for (size_t i = 0; i < good.size(); ++i) s += static_cast<char>(draw());
    Spill(dir->path() + "/garbage.iso", s);
    const uint64_t root = Le32(good, 0x10000 + 20);
    Spill(dir->path() + "/table-cut.iso", good.substr(0, root * 2048 + 1024));
    Spill(dir->path() + "/full-disc.iso", good, 0x18300000);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string Path(const char* name) { return dir->path() + "/" + name; }
  static ScratchDir* dir;
};

ScratchDir* Verdict::dir = nullptr;

TEST_F(Verdict, TheCommandLineAnswersAsItsTableSays) {
  for (const Verdicts& v : kTable) {
    const std::string image = Path(v.name);
    xdtest::ScratchDir out;
    EXPECT_EQ(xdtest::RunTool({image, out.path() + "/x"}).status, v.extract) << v.name;
    EXPECT_EQ(xdtest::RunTool({"--list", image}).status, v.list) << v.name;
    EXPECT_EQ(xdtest::RunTool({"--info", image}).status, v.info) << v.name;
    EXPECT_EQ(xdtest::RunTool({"--digest", image}).status, v.digest) << v.name;
    EXPECT_EQ(xdtest::RunTool({"--check", image}).status, v.check) << v.name;
    EXPECT_EQ(xdtest::Pack({image, out.path() + "/re.iso"}).status, v.rewrite) << v.name;
  }
}

TEST_F(Verdict, TheLibraryAnswersAsTheCommandLine) {
  for (const Verdicts& v : kTable) {
    xdimage::Image image;
    const xdimage::Status opened = image.Open(Path(v.name));
    EXPECT_EQ(opened.ok(), v.opens) << v.name << ": " << opened.message;
    if (!opened.ok()) {
      EXPECT_EQ(opened.code, xdimage::kCorrupt) << v.name;
      EXPECT_NE(opened.message.find("holds no XDVDFS filesystem"), std::string::npos) << opened.message;
      continue;
    }
    bool problem = false;
    xdimage::WalkStep step;
    while (image.Next(step)) problem = problem || step.problem;
    EXPECT_EQ(!problem, v.walksWhole) << v.name;
    uint64_t findings = 0;
    image.Check([](const xdimage::Finding&) {}, &findings);
    EXPECT_EQ(findings == 0, v.sound) << v.name;
  }
}

// A split set's later parts without its first: every front end names the
// first part in one line, the lone part's line keeping its usual start; a
// lone part that holds a filesystem of its own opens as any file does.
TEST_F(Verdict, LaterPartsOfASetNameTheFirst) {
  const std::string d = dir->path() + "/set";
  ::mkdir(d.c_str(), 0755);
  ::mkdir((d + "/tree").c_str(), 0755);
  Spill(d + "/tree/big.bin", std::string(5000000, 'b'));
  ASSERT_EQ(xdtest::Pack({"-q", "--split=2097152", "tree", "g.iso"}, d).status, 0);
  ASSERT_EQ(::access((d + "/g.3.iso").c_str(), F_OK), 0);
  Spill(d + "/alone.2.iso", Slurp(Path("good.iso")));
  Spill(d + "/short.2.iso", Slurp(d + "/g.2.iso").substr(0, 5000));
  auto hint = [](const std::string& k) {
    return " holds no XDVDFS filesystem: it looks like part " + k +
           " of a split set, which opens by its first part, ";
  };
  const std::string missing = " is missing: it is the first part of the set";

  struct Case {
    std::vector<std::string> parts;  // below d
    xdimage_status status;
    std::string message;             // PATH stands for d + "/"
  } cases[] = {
      {{"g.2.iso"}, XDIMAGE_E_NOT_IMAGE, "PATHg.2.iso" + hint("2") + "PATHg.1.iso"},
      {{"g.3.iso"}, XDIMAGE_E_NOT_IMAGE, "PATHg.3.iso" + hint("3") + "PATHg.1.iso"},
      {{"short.2.iso"}, XDIMAGE_E_NOT_IMAGE,
       "PATHshort.2.iso is too short to be an XDVDFS image: it looks like part 2 of a split set, which opens by its "
       "first part, PATHshort.1.iso"},
      {{"g.3.iso", "g.2.iso"}, XDIMAGE_E_OS, "Error opening PATHg.1.iso: PATHg.1.iso" + missing},
      {{"g.2.iso", "g.3.iso", "g.1.iso"}, XDIMAGE_OK, ""},
      {{"alone.2.iso"}, XDIMAGE_OK, ""},
  };
  auto placed = [](std::string text, const std::string& path) {
    for (size_t at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at))
      text.replace(at, 4, path);
    return text;
  };
  for (const Case& c : cases) {
    const std::string what = c.parts.front() + (c.parts.size() > 1 ? " and more" : "");
    std::vector<std::string> paths;
    for (const std::string& p : c.parts) paths.push_back(d + "/" + p);
    std::vector<const char*> raw;
    for (const std::string& p : paths) raw.push_back(p.c_str());
    xdimage_image* image = nullptr;
    EXPECT_EQ(xdimage_open_parts(raw.data(), raw.size(), nullptr, &image), c.status) << what;
    if (c.status == XDIMAGE_OK) {
      EXPECT_NE(image, nullptr) << what;
      xdimage_close(image);
      continue;
    }
    EXPECT_EQ(xdimage_errmsg(), placed(c.message, d + "/")) << what;
    if (c.status == XDIMAGE_E_OS) {
      EXPECT_EQ(xdimage_errno(), ENOENT) << what;
    }
    if (c.parts.size() > 1) continue;
    // One file: the command line, the rewrite and Image::Open say the same.
    const std::string line = placed(c.message, "");  // the tools run in d
    const auto info = xdtest::RunTool({"--info", c.parts.front()}, d);
    EXPECT_EQ(info.out, line + "\n") << what;
    EXPECT_EQ(info.status, 1) << what;
    const std::string rewrite = xdtest::Pack({c.parts.front(), "re.iso"}, d).out;
    EXPECT_EQ(rewrite.substr(0, rewrite.find('\n')), line) << what;
    xdimage::Image opened;
    EXPECT_EQ(opened.Open(paths.front()).message, placed(c.message, d + "/")) << what;
  }
  EXPECT_EQ(xdtest::RunTool({"--info", "alone.2.iso"}, d).status, 0);
}

#ifdef XDMOUNT_BIN
using xdmounttest::FuseUsable;

TEST_F(Verdict, TheMountTakesWhatTheLibraryOpens) {
  SKIP_WITHOUT_FUSE();
  for (const Verdicts& v : kTable) {
    xdmounttest::Mounted m(Path(v.name), dir->path() + "/mnt");
    EXPECT_EQ(m.Up(), v.opens) << v.name << ": " << m.run.err;
    if (m.Up() && v.walksWhole) {
      EXPECT_EQ(xdtest::FileContents(m / "sub/b.bin"), std::string(5000, 'b')) << v.name;
    }
  }
}
#endif

}  // namespace
