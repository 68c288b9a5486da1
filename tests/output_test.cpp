// The output writer: directory chains, one file entry, and the process-ending
// paths taken when memory cannot be had.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"
#include "reader.h"
#include "unpack/output.h"
#include "image_writer.h"
#include "unpack/output.h"
#include "test_util.h"

namespace {

using xdtest::ScratchDir;

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeDirChain, CreatesEveryDirectoryOfThePath) {
  ScratchDir dir;
  const std::string base = dir.path() + "/";
  struct Case {
    std::string path;
    std::string expectDir;     // exists afterwards
    std::string expectAbsent;  // must not exist afterwards ("" for none)
    bool result;
  } cases[] = {
      {base + "a/b/c/", base + "a/b/c", "", true},
      {base + "f/g/file.bin", base + "f/g", base + "f/g/file.bin", true},
      {base + "h//i///", base + "h/i", "", true},
      {base + "a/b/c/", base + "a/b/c", "", true},  // all there already
      {base + "plain-file/below/", base, base + "plain-file/below", false},
      // A ':' is an ordinary byte here: no drive to pass over.
      {base + "a:b/out/", base + "a:b/out", "", true},
  };
  ASSERT_TRUE(xdimg::WriteFile(base + "plain-file", "x"));
  for (const Case& c : cases) {
    EXPECT_EQ(xd::MakeDirChain(c.path), c.result) << c.path;
    EXPECT_TRUE(IsDir(c.expectDir)) << c.path;
    if (!c.expectAbsent.empty()) {
      EXPECT_NE(::access(c.expectAbsent.c_str(), F_OK), 0) << c.path;
    }
  }
  // Relative paths work from the current directory; "./" itself is there.
  EXPECT_TRUE(xd::MakeDirChain("./"));
}

// One image with files of sizes around the copy block, extracted entry by
// entry into files that exist already and are longer.
TEST(ExtDirEnt, WritesExactlyTheEntrysBytes) {
  ScratchDir dir;
  const uint32_t sizes[] = {0, 1, 16383, 16384, 16385, 65536, (1u << 20) + 3};
  std::string img;
  std::vector<xd::DirEnt> ents;
  uint32_t sector = 40;
  for (uint32_t size : sizes) {
    xd::DirEnt e;
    e.sector = sector;
    e.size = size;
    e.name = "f" + std::to_string(size);
    ents.push_back(e);
    const std::string data = xdimg::GeneratedString(size, 0, size);
    img.resize(uint64_t{sector} * 2048);
    img += data;
    sector += size / 2048 + 1;
  }
  ASSERT_TRUE(xdimg::WriteFile(dir / "image", img));
  xd::RunState run;
  ASSERT_EQ(xd::OpenImage((dir / "image").c_str(), run.image), 0);
  const std::string out = dir.path() + "/out/";
  ASSERT_TRUE(xd::MakeDirChain(out));
  for (const xd::DirEnt& e : ents) {
    ASSERT_TRUE(xdimg::WriteFile(out + e.name, std::string(e.size + 5000, 'S')));
    EXPECT_TRUE(xd::ExtDirEnt(run, e, out)) << e.size;
    EXPECT_EQ(xdtest::FileContents(out + e.name), xdimg::GeneratedString(e.size, 0, e.size)) << e.size;
  }
  // Neither copy_file_range nor sendfile takes an output opened for
  // appending, so this copy goes by plain reads and writes: same bytes.
  xd::Fd appended(::open((out + "appended").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666));
  std::string buffer;
  const xd::CopyResult c = xd::SourceCopy(*run.image.source, uint64_t{ents[4].sector} * 2048,
                                          appended.Get(), ents[4].size, buffer, true);
  EXPECT_EQ(c.copied, ents[4].size);
  EXPECT_EQ(xdtest::FileContents(out + "appended"), xdimg::GeneratedString(ents[4].size, 0, ents[4].size));
}

// Decoded bytes leave their staging memory at the file's position, whether
// the kernel can copy into the file or not, and a full disk is an error.
TEST(HostStaging, WriteOutPutsTheBytesWhereTheFileStands) {
  ScratchDir dir;
  xd::HostStaging staging(1 << 20);
  const std::string pattern = xdimg::GeneratedString(1 << 20, 0, 1 << 20);
  std::copy(pattern.begin(), pattern.end(), staging.Data());
  for (const int flags : {O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_APPEND}) {
    SCOPED_TRACE(flags);
    const std::string path = dir / "out";
    ASSERT_TRUE(xdimg::WriteFile(path, "head"));
    xd::Fd out(::open(path.c_str(), flags, 0666));
    ASSERT_TRUE(out.Valid());
    ASSERT_EQ(::lseek(static_cast<int>(out.Get()), 4, SEEK_SET), 4);
    EXPECT_EQ(staging.WriteOut(out.Get(), 1000, 300000), 0);
    EXPECT_EQ(staging.WriteOut(out.Get(), 0, 3), 0);
    EXPECT_EQ(staging.WriteOut(out.Get(), 5, 0), 0);
    EXPECT_EQ(xdtest::FileContents(path), "head" + pattern.substr(1000, 300000) + pattern.substr(0, 3));
  }
  xd::Fd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.Valid());
  EXPECT_EQ(staging.WriteOut(full.Get(), 0, 70000), ENOSPC);
}

// An existing file is replaced by a new one, never written into: a hard link
// to a file elsewhere (outside the extraction root, say) keeps its bytes.
TEST(ExtDirEnt, HardLinkedFilesAreReplacedNotWrittenThrough) {
  ScratchDir dir;
  ASSERT_TRUE(xdimg::WriteFile(dir / "image", std::string(2048, 'x') + "new"));
  ASSERT_TRUE(xdimg::WriteFile(dir / "victim", "old contents"));
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "out/a").c_str()), 0);
  xd::RunState run;
  ASSERT_EQ(xd::OpenImage((dir / "image").c_str(), run.image), 0);
  xd::DirEnt e;
  e.sector = 1;
  e.size = 3;
  e.name = "a";
  EXPECT_TRUE(xd::ExtDirEnt(run, e, dir / "out/"));
  EXPECT_EQ(xdtest::FileContents(dir / "out/a"), "new");
  EXPECT_EQ(xdtest::FileContents(dir / "victim"), "old contents");
}

// A FIFO standing where a file is to go is reported, never waited on.
TEST(ExtDirEnt, SpecialFilesAreNotWrittenInto) {
  ScratchDir dir;
  std::string img(4096, 'd');
  ASSERT_TRUE(xdimg::WriteFile(dir / "image", img));
  xd::RunState run;
  ASSERT_EQ(xd::OpenImage((dir / "image").c_str(), run.image), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("image", (dir / "link").c_str()), 0);
  for (const char* name : {"fifo", "link"}) {
    xd::DirEnt e;
    e.sector = 1;
    e.size = 10;
    e.name = name;
    EXPECT_FALSE(xd::ExtDirEnt(run, e, dir.path() + "/")) << name;
  }
  EXPECT_EQ(xdtest::FileContents(dir / "image"), img);
}

// Memory that cannot be had ends the process with status 1 and the message
// of the place that asked for it, before anything is created.
// Memory that runs out where no numbered message is printed ends the run
// with status 1 and says so, rather than aborting.
TEST(HostMain, MemoryRunningOutIsStatusOne) {
  char name[] = "/usr/bin/xdunpack";
  char* argv[] = {name, nullptr};
  EXPECT_EXIT(xd::HostMain(1, argv, [](const std::vector<std::string>&) -> int { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(1), "^xdunpack: could not allocate memory\n$");
}

TEST(ExtDirEnt, MemoryFailuresEndTheRun) {
  struct Case {
    int site;
    const char* message;
  } cases[] = {
      {161, "ERROR 161: could not allocate memory\n"},
      {119, "ERROR 119: Could not allocate memory ExtDirEnt\n"},
      {50, "ERROR 50: could not allocate memory\n"},
      {57, "ERROR 57: could not allocate memory\n"},
  };
  // A root table with one file whose directory does not exist yet.
  std::string img;
  xdimg::PutVolumeDescriptor(img, 33, 2048);
  xdimg::Fill(img, 33 * 2048, 2048, 0xFF);
  xdimg::PutDirEnt(img, 33 * 2048, 0, 0, 34, 10, 0x20, "missing-dir\\f");
  xdimg::Fill(img, 34 * 2048, 10, 'd');
  static int failing;
  for (const Case& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(xdimg::WriteFile(dir / "image", img));
    const std::string captured = dir / "stdout";
    failing = c.site;
    EXPECT_EXIT(
        {
          int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
          ::dup2(fd, 1);
          xd::RunState run;
          xd::OpenImage((dir / "image").c_str(), run.image);
          xd::HostSetAllocFault([](int site) { return site == failing; });
          xd::ExtDirTable(run, 33 * 2048, 2048, dir.path() + "/");
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(xdtest::FileContents(captured), c.message);
    EXPECT_NE(::access((dir / "missing-dir").c_str(), F_OK), 0);
  }
}

}  // namespace
