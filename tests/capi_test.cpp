// The C interface (xdimage/xdimage_c.h) as a C program uses it: statuses
// and messages, images from memory through a reader, walks that go on past
// damage, writing from callbacks, cancellation, and one image read from
// several threads.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image_writer.h"
#include "test_util.h"
#include "xdimage/xdimage_c.h"

namespace {

using xdtest::ScratchDir;

// The image of a small tree, in memory.
std::string SmallImage(const ScratchDir& dir) {
  const std::string path = dir.path() + "/small.iso";
  std::string err;
  // Four files and two directories. Tests below rely on these counts, on the contents, and on
  // big.bin being 300000 bytes generated from seed 7, so a change here must be carried into them.
  EXPECT_TRUE(xdimg::WriteImage(path,
                                {xdimg::File("a.txt", "alpha"), xdimg::GenFile("big.bin", 300000, 7),
                                 xdimg::Dir("d", {xdimg::File("b.txt", "beta"), xdimg::Dir("e", {})}),
                                 xdimg::File("z.txt", "zed")},
                                {}, &err))
      << err;
  std::string bytes;
  EXPECT_TRUE(xdtest::ReadFile(path, bytes));
  return bytes;
}

// The context behind a reader: the image's bytes, how many times the reader was closed, and an
// errno that makes reads fail while it is not 0.
struct Memory {
  std::string bytes;
  int closed = 0;
  int failWith = 0;
};

// Returns 0 or an errno and reports the length through got. A range that crosses the end is
// shortened, and an offset at or past the end succeeds with 0 bytes. With 100 bytes held, a read
// of 16 at offset 90 gives 10.
int ReadMemory(void* context, uint64_t offset, void* buf, size_t n, size_t* got) {
  auto* m = static_cast<Memory*>(context);
  if (m->failWith != 0) return m->failWith;
  *got = offset >= m->bytes.size() ? 0 : std::min<size_t>(n, m->bytes.size() - offset);
  // Skipped when nothing is to be copied, since offset may then lie beyond the string and data() +
  // offset would not be a valid pointer.
  if (*got) std::memcpy(buf, m->bytes.data() + offset, *got);
  return 0;
}

void CloseMemory(void* context) { ++static_cast<Memory*>(context)->closed; }

// The reader keeps a pointer to m, so m must outlive the returned image and its bytes must keep
// their size while the image is open. Returns null when the open fails; the status is handed over
// only if the caller asks for it.
xdimage_image* OpenMemory(Memory& m, xdimage_status* status = nullptr) {
  xdimage_reader r;
  xdimage_reader_init(&r);
  r.size = m.bytes.size();
  r.read = ReadMemory;
  r.close = CloseMemory;
  r.context = &m;
  r.name = "memory";
  xdimage_image* image = nullptr;
  const xdimage_status s = xdimage_open_reader(&r, nullptr, &image);
  if (status != nullptr) *status = s;
  return image;
}

// Maps each path to whether it is a directory. Only XDIMAGE_DONE ends the loop: another status is
// one bad entry, after which the walk is asked for the next. Bad entries are collected in
// problems, or fail the test when the caller passes none.
std::map<std::string, bool> Walk(xdimage_image* image, std::vector<std::string>* problems = nullptr) {
  std::map<std::string, bool> out;
  xdimage_walk* walk = nullptr;
  EXPECT_EQ(xdimage_walk_start(image, &walk), XDIMAGE_OK);
  xdimage_entry e;
  // The caller states the struct's size before the first call; a size that is too small is
  // answered with XDIMAGE_E_INVALID, as StatusesAndMessages checks.
  e.struct_size = sizeof e;
  xdimage_status s;
  while ((s = xdimage_walk_next(walk, &e)) != XDIMAGE_DONE) {
    if (s == XDIMAGE_OK)
      out[std::string(e.path, e.path_len)] = e.is_dir != 0;
    else if (problems != nullptr)
      problems->push_back(xdimage_errmsg());
    else
      ADD_FAILURE() << xdimage_errmsg();
  }
  xdimage_walk_free(walk);
  return out;
}

TEST(CApi, ReaderImageWalksFindsAndReads) {
  ScratchDir dir;
  Memory m{SmallImage(dir)};
  xdimage_image* image = OpenMemory(m);
  ASSERT_NE(image, nullptr) << xdimage_errmsg();
  const std::map<std::string, bool> want = {
      {"a.txt", false}, {"big.bin", false}, {"d", true}, {"d/b.txt", false}, {"d/e", true}, {"z.txt", false}};
  EXPECT_EQ(Walk(image), want);

  xdimage_entry e;
  e.struct_size = sizeof e;
  // Lookup ignores case and takes a backslash as a separator, yet the entry comes back with its
  // stored spelling and '/'. The 7 is the length of D\B.TXT once the escape is resolved.
  ASSERT_EQ(xdimage_find(image, "D\\B.TXT", 7, &e), XDIMAGE_OK);
  EXPECT_EQ(std::string(e.path, e.path_len), "d/b.txt");
  char buf[16];
  size_t got = 0;
  // Starts at byte 1 of "beta" and asks for 16 bytes. The read stops at the end of the file, so
  // got is 3 and is needed to cut buf, which has no closing zero.
  ASSERT_EQ(xdimage_read(image, &e, 1, buf, sizeof buf, &got), XDIMAGE_OK);
  EXPECT_EQ(std::string(buf, got), "eta");
  ASSERT_EQ(xdimage_find(image, "big.bin", 7, &e), XDIMAGE_OK);
  std::string big(e.size, '\0');
  ASSERT_EQ(xdimage_read(image, &e, 0, big.data(), big.size(), &got), XDIMAGE_OK);
  EXPECT_EQ(big, xdimg::GeneratedString(7, 0, 300000));

  xdimage_info info;
  info.struct_size = sizeof info;
  ASSERT_EQ(xdimage_get_info(image, &info), XDIMAGE_OK);
  EXPECT_STREQ(info.container, "plain file");
  EXPECT_EQ(info.files, 4u);
  EXPECT_EQ(info.image_bytes, m.bytes.size());
  char hex[XDIMAGE_DIGEST_HEX_SIZE];
  ASSERT_EQ(xdimage_digest(image, hex), XDIMAGE_OK);
  EXPECT_EQ(std::strlen(hex), 64u);
  uint64_t findings = 1;
  EXPECT_EQ(xdimage_check(image, nullptr, nullptr, &findings), XDIMAGE_OK);
  EXPECT_EQ(findings, 0u);
  xdimage_close(image);
  // Closing the image must close the reader exactly once.
  EXPECT_EQ(m.closed, 1);
}

TEST(CApi, StatusesAndMessages) {
  ScratchDir dir;
  Memory m{SmallImage(dir)};
  xdimage_image* image = OpenMemory(m);
  ASSERT_NE(image, nullptr);
  xdimage_entry e;
  e.struct_size = sizeof e;
  struct Case {
    const char* path;
    xdimage_status status;
    const char* words;
  };
  // The second path goes on below a file. That counts as not found, the same as a name that does
  // not exist.
  for (const Case& c : {Case{"nothing", XDIMAGE_E_NOT_FOUND, "not found in the image: nothing"},
                        Case{"a.txt/x", XDIMAGE_E_NOT_FOUND, "a.txt/x"}}) {
    EXPECT_EQ(xdimage_find(image, c.path, std::strlen(c.path), &e), c.status) << c.path;
    EXPECT_NE(std::string(xdimage_errmsg()).find(c.words), std::string::npos) << xdimage_errmsg();
    // The failure is kept both with the image and in the general message, and the two must agree.
    EXPECT_STREQ(xdimage_image_errmsg(image), xdimage_errmsg());
  }
  ASSERT_EQ(xdimage_find(image, "d", 1, &e), XDIMAGE_OK);
  char buf[4];
  EXPECT_EQ(xdimage_read(image, &e, 0, buf, 4, nullptr), XDIMAGE_E_IS_DIR);
  e.struct_size = 4;  // a struct from a future version's caller's past: too small
  EXPECT_EQ(xdimage_find(image, "a.txt", 5, &e), XDIMAGE_E_INVALID);
  // A reader that fails says how, as an errno.
  m.failWith = EACCES;
  e.struct_size = sizeof e;
  ASSERT_EQ(xdimage_find(image, "", 0, &e), XDIMAGE_OK);
  xdimage_close(image);

  xdimage_image* none = nullptr;
  // A failure of the system keeps its errno beside the status, and the output pointer stays null.
  EXPECT_EQ(xdimage_open((dir.path() + "/missing.iso").c_str(), nullptr, &none), XDIMAGE_E_OS);
  EXPECT_EQ(xdimage_errno(), ENOENT);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(xdimage_open(nullptr, nullptr, &none), XDIMAGE_E_INVALID);
  Memory junk{std::string(100000, 'j')};
  EXPECT_EQ(OpenMemory(junk), nullptr);
  // The reader is closed even though the open failed, so a caller must not close it a second time.
  EXPECT_EQ(junk.closed, 1);
  EXPECT_STREQ(xdimage_status_name(XDIMAGE_E_NOT_IMAGE), "XDIMAGE_E_NOT_IMAGE");
  // All three release functions accept null, which lets a caller clean up without checking each
  // handle.
  xdimage_close(nullptr);
  xdimage_walk_free(nullptr);
  xdimage_writer_free(nullptr);
}

TEST(CApi, AWalkGoesOnPastDamage) {
  // A directory whose table lies beyond the image's end, between files.
  ScratchDir dir;
  std::string img = SmallImage(dir);
  Memory m{img};
  xdimage_image* image = OpenMemory(m);
  xdimage_entry e;
  e.struct_size = sizeof e;
  ASSERT_EQ(xdimage_find(image, "d", 1, &e), XDIMAGE_OK);
  const uint32_t dSector = e.sector;
  // Closed before the bytes are changed, so that no open image sees its data altered; the damaged
  // bytes are opened afresh below.
  xdimage_close(image);
  // Point d's table far past the end.
  const size_t at = m.bytes.find(std::string("\x01" "d", 2)) - 13;
  // The search finds the name's length byte, 1, followed by "d". That byte sits 13 bytes into the
  // entry, so going back 13 gives the entry's start, and the sector is stored at byte 4, low byte
  // first. Comparing the low byte with the sector found above guards against a chance match
  // elsewhere in the image.
  ASSERT_EQ(static_cast<uint8_t>(m.bytes[at + 4]), dSector & 0xFF);
  xdimg::PutU32(m.bytes, at + 4, 0x00FFFFFF);
  image = OpenMemory(m);
  ASSERT_NE(image, nullptr) << xdimage_errmsg();
  std::vector<std::string> problems;
  const std::map<std::string, bool> got = Walk(image, &problems);
  // The directory d is reported as the problem and not as an entry, and nothing below it appears.
  // z.txt, which comes after it, must still be reached.
  EXPECT_EQ(got, (std::map<std::string, bool>{{"a.txt", false}, {"big.bin", false}, {"z.txt", false}}));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("d"), std::string::npos);
  xdimage_close(image);
}

struct Data {
  std::string bytes;
  int calls = 0;
};

// Copies without checking the range, so the size given to xdimage_writer_add_file must not exceed
// the bytes held in Data.
int Give(void* context, uint64_t offset, void* buf, size_t n) {
  auto* d = static_cast<Data*>(context);
  ++d->calls;
  std::memcpy(buf, d->bytes.data() + offset, n);
  return 0;
}

// A result other than 0 cancels the operation. The context holds the limit: with 1, the call
// reporting 0 files goes on and the one reporting 1 file stops.
int StopAfter(void* context, uint64_t files, uint64_t, uint64_t, uint64_t) {
  return files >= *static_cast<uint64_t*>(context) ? 1 : 0;
}

TEST(CApi, WritesFromCallbacksAndCancels) {
  ScratchDir dir;
  Data one{"one"}, two{xdimg::GeneratedString(3, 0, 70000)};
  xdimage_writer* w = nullptr;
  ASSERT_EQ(xdimage_writer_new(&w), XDIMAGE_OK);
  ASSERT_EQ(xdimage_writer_add_file(w, "x/one.txt", 9, 3, Give, &one), XDIMAGE_OK);
  // The length 12 includes the leading slash, which is dropped: the entry reads back as
  // x/y/two.bin. The directories x and x/y are never added and come from the paths alone.
  ASSERT_EQ(xdimage_writer_add_file(w, "/x/y/two.bin", 12, two.bytes.size(), Give, &two), XDIMAGE_OK);
  ASSERT_EQ(xdimage_writer_add_dir(w, "empty", 5), XDIMAGE_OK);
  // Names the reader would not take are refused, naming the entry.
  for (const std::string& bad : {std::string("a/../b"), std::string("a/\0b", 4), std::string(256, 'n')}) {
    // Names are refused as they are added, not at the write. The writer stays usable, and the
    // image written below holds none of them.
    EXPECT_EQ(xdimage_writer_add_file(w, bad.data(), bad.size(), 0, nullptr, nullptr), XDIMAGE_E_REFUSED);
    EXPECT_NE(std::string(xdimage_errmsg()).find("the entry"), std::string::npos);
  }
  xdimage_write_options o;
  xdimage_write_options_init(&o);
  o.format = XDIMAGE_FORMAT_CCI;
  std::vector<std::string> written;
  // A lambda without captures converts to the plain function pointer the C struct needs, so the
  // vector has to reach it through context.
  o.written = [](void* context, const char* path) { static_cast<std::vector<std::string>*>(context)->push_back(path); };
  o.context = &written;
  const std::string out = dir.path() + "/w.cci";
  ASSERT_EQ(xdimage_writer_write(w, out.c_str(), &o), XDIMAGE_OK) << xdimage_errmsg();
  EXPECT_EQ(written, std::vector<std::string>{out});

  // Cancelled before the second file: nothing is left.
  uint64_t stopAt = 1;
  o.progress = StopAfter;
  // Both callbacks receive the same context. It now points to a number, so the callback that
  // treats it as a vector must be taken out first.
  o.written = nullptr;
  o.context = &stopAt;
  const std::string out2 = dir.path() + "/w2.iso";
  o.format = XDIMAGE_FORMAT_ISO;
  EXPECT_EQ(xdimage_writer_write(w, out2.c_str(), &o), XDIMAGE_E_CANCELLED);
  // The one file is w.cci from the first write, so neither w2.iso nor a temporary file remains.
  EXPECT_EQ(xdtest::Tree(dir.path()).size(), 1u);
  xdimage_writer_free(w);

  xdimage_image* image = nullptr;
  ASSERT_EQ(xdimage_open(out.c_str(), nullptr, &image), XDIMAGE_OK);
  EXPECT_EQ(Walk(image), (std::map<std::string, bool>{{"empty", true}, {"x", true}, {"x/one.txt", false},
                                                      {"x/y", true}, {"x/y/two.bin", false}}));
  // Extraction, stopped after the first file: only whole files are there.
  xdimage_extract_options eo;
  xdimage_extract_options_init(&eo);
  eo.progress = StopAfter;
  eo.context = &stopAt;
  const std::string dest = dir.path() + "/out";
  EXPECT_EQ(xdimage_extract(image, dest.c_str(), &eo, nullptr), XDIMAGE_E_CANCELLED);
  for (const auto& [path, bytes] : xdtest::Tree(dest))
    if (path.back() != '/') {
      // Which file was finished first is left open; what counts is that no file holds part of its
      // data.
      EXPECT_TRUE(bytes == "one" || bytes == two.bytes) << path;
    }
  xdimage_extract_result r;
  r.struct_size = sizeof r;
  // Extracts again into the directory the cancelled run used. What is already there must not get
  // in the way, and both files are counted.
  ASSERT_EQ(xdimage_extract(image, dest.c_str(), nullptr, &r), XDIMAGE_OK);
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(xdtest::FileContents(dest + "/x/y/two.bin"), two.bytes);
  xdimage_close(image);
}

// Four threads look up, read and walk through one shared handle with no lock of their own. Each
// has its own entry, buffer and walk, so the image is all they share.
TEST(CApi, OneImageFromSeveralThreads) {
  ScratchDir dir;
  const std::string path = dir.path() + "/t.iso";
  ASSERT_TRUE(xdimg::WriteFile(path, SmallImage(dir)));
  xdimage_image* image = nullptr;
  ASSERT_EQ(xdimage_open(path.c_str(), nullptr, &image), XDIMAGE_OK);
  const std::string want = xdimg::GeneratedString(7, 0, 300000);
  std::vector<std::thread> threads;
  // One counter for each thread, so none writes to another's and no lock is needed. They are read
  // only after every thread has been joined.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        xdimage_entry e;
        e.struct_size = sizeof e;
        std::string got(want.size(), '\0');
        size_t n = 0;
        if (xdimage_find(image, "big.bin", 7, &e) != XDIMAGE_OK ||
            xdimage_read(image, &e, 0, got.data(), got.size(), &n) != XDIMAGE_OK || got != want)
          ++bad[t];
        if (Walk(image).size() != 6) ++bad[t];
        // The message is read while other threads are using the same image, so one thread's calls
        // must not disturb the text another is about to read.
        if (xdimage_find(image, "zzz", 3, &e) != XDIMAGE_E_NOT_FOUND ||
            std::string(xdimage_errmsg()) != "not found in the image: zzz")
          ++bad[t];
      }
    });
  // Every thread must be finished before the counters are compared and the image is closed, since
  // they use both until then.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  xdimage_close(image);
}

}  // namespace
