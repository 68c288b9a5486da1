// A split set with a part missing in the middle: every command names the
// first missing part once, on a line of its own, before anything else it
// prints, and reads the set up to it.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_writer.h"
#include "image_writer.h"
#include "test_util.h"

namespace {

using xdimg::File;
using xdtest::Lines;
using xdtest::RunTool;
using xdtest::ScratchDir;

constexpr uint64_t kSector = 2048;

struct SetCase {
  const char* ext;               // "cci": a split CCI; "iso": plain parts
  std::vector<uint64_t> cuts;    // sectors where a new part starts
  uint64_t removed;              // the part taken away
  std::string line;              // what every command says first
};

// The image: the descriptor and root table in sectors 0-33, then a.bin's
// data from sector 34 on, b.txt's behind it.
std::string WriteImage(const ScratchDir& dir) {
  const std::string path = dir / "image.iso";
  EXPECT_TRUE(xdimg::WriteImage(path, {File("a.bin", std::string(9 * kSector, 'a')), File("b.txt", "bee")}));
  return path;
}

void WriteSet(const ScratchDir& dir, const std::string& image, const SetCase& c) {
  const std::string first = dir / (std::string("game.1.") + c.ext);
  std::string err;
  if (std::string(c.ext) == "cci") {
    xdcont::Options opt;
    opt.cuts = c.cuts;
    ASSERT_TRUE(xdcont::WriteCci(image, first, opt, nullptr, &err)) << err;
  } else {
    std::vector<uint64_t> bytes;
    for (uint64_t s : c.cuts) bytes.push_back(s * kSector);
    ASSERT_TRUE(xdcont::WriteSplit(image, first, bytes, &err)) << err;
  }
  ASSERT_EQ(::unlink(xdcont::PartPath(first, c.removed).c_str()), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(MissingPart, EveryCommandNamesItFirst) {
  const SetCase sets[] = {
      {"cci", {34, 38}, 2, "game.2.cci is missing: the set game.1.cci is read up to it"},
      {"iso", {34, 38}, 2, "game.2.iso is missing: the set game.1.iso is read up to it"},
      {"cci", {20, 34, 38}, 3,
       "game.3.cci is missing: the set game.1.cci " + kEllipsis + " game.2.cci is read up to it"},
      {"iso", {20, 34, 38}, 3,
       "game.3.iso is missing: the set game.1.iso " + kEllipsis + " game.2.iso is read up to it"},
  };
  struct Command {
    std::vector<std::string> args;  // IMAGE stands for the set's first part
    int status;                     // -1: not asserted
  } commands[] = {
      {{"IMAGE", "out"}, 1},  // extraction first: --verify compares with out
      {{"-q", "IMAGE", "tree"}, 1},
      {{"--list", "IMAGE"}, -1},
      {{"--list", "--hash", "IMAGE"}, 1},
      {{"--info", "IMAGE"}, -1},
      {{"--check", "IMAGE"}, 1},
      {{"--digest", "IMAGE"}, 1},
      {{"--verify", "out", "IMAGE"}, 1},
  };
  for (const SetCase& s : sets) {
    SCOPED_TRACE(s.line);
    ScratchDir dir;
    const std::string image = WriteImage(dir);
    WriteSet(dir, image, s);
    for (const Command& c : commands) {
      std::vector<std::string> args = c.args;
      for (std::string& a : args)
        if (a == "IMAGE") a = std::string("game.1.") + s.ext;
      SCOPED_TRACE(args[0]);
      const auto r = RunTool(args, dir.path());
      const std::vector<std::string> lines = Lines(r.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], s.line) << r.out;
      EXPECT_EQ(Count(r.out, " is missing: "), 1u) << r.out;
      EXPECT_EQ(r.err.find("missing"), std::string::npos) << r.err;
      if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.out;
      }
    }
    // --info names the part in its JSON too, and --list --json as its first object.
    const std::string first = std::string("game.1.") + s.ext;
    const std::string part = s.line.substr(0, s.line.find(' '));
    const auto info = RunTool({"--info", "--json", first}, dir.path());
    EXPECT_NE(info.out.find("\"missing_part\":\"" + part + "\""), std::string::npos) << info.out;
    const auto list = RunTool({"--list", "--json", first}, dir.path());
    ASSERT_FALSE(Lines(list.out).empty());
    EXPECT_EQ(Lines(list.out)[0], "{\"message\":\"" + s.line + "\",\"path\":\"" + part +
                                      "\",\"problem\":\"missing_part\",\"type\":\"damaged\"}");
  }
}

// A whole set says nothing of the kind, and --info --json has null there.
TEST(MissingPart, AWholeSetSaysNothing) {
  ScratchDir dir;
  const std::string image = WriteImage(dir);
  xdcont::Options opt;
  opt.cuts = {34, 38};
  ASSERT_TRUE(xdcont::WriteCci(image, dir / "game.1.cci", opt));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"game.1.cci", "out"}, {"--info", "game.1.cci"},
                                             {"--check", "game.1.cci"}, {"--list", "game.1.cci"}}) {
    const auto r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
  }
  const auto info = RunTool({"--info", "--json", "game.1.cci"}, dir.path());
  EXPECT_NE(info.out.find("\"missing_part\":null"), std::string::npos) << info.out;
}

}  // namespace
