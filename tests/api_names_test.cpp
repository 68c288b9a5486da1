// The library's writer through its public interface: every name the reader
// refuses or the check reports is refused, with a Status naming the entry
// in full, and nothing is written.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "xdimage/xdimage.h"

namespace {

using xdimage::NewEntry;

// The read callback fills whatever range is asked for with 'x' and ignores the offset, so it
// captures nothing and the entry can be copied into a case freely.
NewEntry FileEntry(const std::string& path) {
  NewEntry e;
  e.path = path;
  e.size = 3;
  e.read = [](uint64_t, void* buf, size_t n) {
    for (size_t i = 0; i < n; ++i) static_cast<char*>(buf)[i] = 'x';
    return xdimage::Status();
  };
  return e;
}

NewEntry DirEntry(const std::string& path) {
  NewEntry e;
  e.path = path;
  e.directory = true;
  return e;
}

// Each case goes through WriteImage once. The message decides which half of the loop body runs: a
// refusal is checked against it word for word, while an empty one means the write must succeed and
// the image is opened again and walked.
TEST(WriteImageNames, RefusesEveryNameTheReaderRefuses) {
  // These two endings are shared by several cases and compared in full, so a change to the
  // library's wording must be made here as well.
  const std::string dotdot = "the name \"..\", which leads out of its directory";
  const std::string dot = "the name \".\", the directory itself";
  struct Case {
    std::vector<NewEntry> entries;
    std::string message;  // empty: written
  } cases[] = {
      {{FileEntry("../escape.bin")}, "the entry \"../escape.bin\": " + dotdot},
      {{FileEntry("a/../../escape.bin")}, "the entry \"a/../../escape.bin\": " + dotdot},
      {{DirEntry("..")}, "the entry \"..\": " + dotdot},
      {{FileEntry("./a.bin")}, "the entry \"./a.bin\": " + dot},
      {{DirEntry("d/.")}, "the entry \"d/.\": " + dot},
      {{FileEntry("")}, "the entry \"\": an empty name"},
      {{DirEntry("/")}, "the entry \"/\": an empty name"},
      {{FileEntry("a//b.bin")}, "the entry \"a//b.bin\": an empty name"},
      {{FileEntry(std::string("a\0b.bin", 7))}, "the entry \"a\\x00b.bin\": a name holding a zero byte"},
      {{FileEntry(std::string("d/\0", 3))}, "the entry \"d/\\x00\": a name holding a zero byte"},
      {{FileEntry("d/" + std::string(256, 'n'))},
       "the entry \"d/" + std::string(256, 'n') + "\": a name longer than 255 bytes"},
      {{FileEntry("a\\b.bin")}, "the entry \"a\\\\b.bin\": a name holding '\\' or '/'"},
      {{FileEntry("A.bin"), FileEntry("a.BIN")}, "A.bin and a.BIN: names in one directory must differ once upper-cased"},
      // Names that only look like the refused ones, and the slashes a path
      // may begin or end with.
      {{FileEntry("..a"), FileEntry("a.."), FileEntry("..."), FileEntry(".hidden")}, ""},
      {{FileEntry("/lead/x.bin"), DirEntry("dir/"), FileEntry(std::string(255, 'n'))}, ""},
  };
  xdtest::ScratchDir dir;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? c.entries[0].path : c.message);
    // The counter gives each case an output name of its own. Otherwise an image written by an
    // accepted case could be mistaken for one left behind by a refused case.
    const std::string out = dir / ("i" + std::to_string(k++) + ".iso");
    const xdimage::Status s = xdimage::WriteImage(c.entries, out, xdimage::WriteOptions());
    if (!c.message.empty()) {
      EXPECT_EQ(s.code, xdimage::kCorrupt);
      EXPECT_EQ(s.message, c.message);
      // The refusal must leave no file at the output path, not even an empty or partial one.
      EXPECT_EQ(::access(out.c_str(), F_OK), -1);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message;
    // What was written reads back whole and checks sound.
    xdimage::Image image;
    ASSERT_TRUE(image.Open(out).ok());
    xdimage::WalkStep step;
    size_t entries = 0;
    while (image.Next(step)) {
      EXPECT_FALSE(step.problem) << step.message;
      ++entries;
    }
    // At least as many, not exactly as many: a path can need directories that no entry lists. In
    // the last case three entries are given, but /lead/x.bin also needs the directory lead.
    EXPECT_GE(entries, c.entries.size());
    // Starts at 1 so that the 0 expected below can only come from Check having set it.
    uint64_t findings = 1;
    ASSERT_TRUE(image.Check(nullptr, &findings).ok());
    EXPECT_EQ(findings, 0u);
  }
}

}  // namespace
