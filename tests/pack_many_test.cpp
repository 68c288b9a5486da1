// xdpack -t DIR / --in-place: many sources in one run. Outputs are compared
// byte for byte with single runs; sources are counted before and after.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "host/host.h"

namespace {

using xdtest::FileContents;
using xdtest::RunBinary;
using xdtest::ScratchDir;
using xdtest::Tree;

using xdtest::Pack;

using xdtest::Epoch;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 18);
  }
  return s;
}

void Put(const std::string& path, const std::string& contents) {
  for (size_t s = path.find('/', 1); s != std::string::npos; s = path.find('/', s + 1))
    ::mkdir(path.substr(0, s).c_str(), 0777);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// A tree below dir/NAME with files of a few sizes, each its own bytes.
void MakeTree(const std::string& dir, unsigned seed) {
  Put(dir + "/default.xbe", Bytes(5000 + seed, seed));
  Put(dir + "/media/a.bin", Bytes(2048 * 3, seed + 1));
  Put(dir + "/media/empty", "");
  ::mkdir((dir + "/nothing").c_str(), 0777);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A collection: three trees packed as a plain image, a CCI and a split set
// (given by its second part), and one tree left as a directory.
struct Collection {
  ScratchDir dir;
  Collection() {
    Epoch epoch;
    for (unsigned k = 0; k < 4; ++k) MakeTree(dir / ("t" + std::to_string(k)), k * 7);
    ::mkdir((dir / "in").c_str(), 0777);
    ::mkdir((dir / "out").c_str(), 0777);
    EXPECT_EQ(Pack({"-q", "t0", "in/Plain.iso"}, dir.path()).status, 0);
    EXPECT_EQ(Pack({"-q", "t1", "in/Packed.cci"}, dir.path()).status, 0);
    EXPECT_EQ(Pack({"-q", "--split=8192", "t2", "in/Cut.iso"}, dir.path()).status, 0);
  }
  // The sources as given to the batch.
  std::vector<std::string> Sources() const { return {"in/Plain.iso", "in/Packed.cci", "in/Cut.2.iso", "t3"}; }
};

// Every output is the very image a single run makes of its source.
TEST(PackMany, OutputsAreThoseOfSingleRuns) {
  Collection c;
  const struct {
    std::vector<std::string> options;
    const char* ext;
  } cases[] = {{{}, ".iso"}, {{"--format=cci", "--verify"}, ".cci"}, {{"--split=16384", "-j", "1"}, ".iso"}};
  const char* names[] = {"Plain", "Packed", "Cut", "t3"};
  const char* singles[] = {"in/Plain.iso", "in/Packed.cci", "in/Cut.1.iso", "t3"};
  Epoch epoch;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.ext);
    ScratchDir::RemoveTree(c.dir / "out");
    ScratchDir::RemoveTree(c.dir / "single");
    ::mkdir((c.dir / "out").c_str(), 0777);
    ::mkdir((c.dir / "single").c_str(), 0777);
    std::vector<std::string> args = t.options;
    args.insert(args.end(), {"-t", "out"});
    for (const std::string& s : c.Sources()) args.push_back(s);
    const auto r = Pack(args, c.dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    for (size_t k = 0; k < 4; ++k) {
      std::vector<std::string> single = t.options;
      if (!single.empty() && single.back() == "--verify") single.pop_back();
      single.insert(single.end(), {"-q", singles[k], std::string("single/") + names[k] + t.ext});
      EXPECT_EQ(Pack(single, c.dir.path()).status, 0);
    }
    EXPECT_EQ(Tree(c.dir / "out"), Tree(c.dir / "single"));
    EXPECT_NE(r.out.find("4 sources: 4 written, 0 skipped, 0 failed;"), std::string::npos) << r.out;
    if (t.options.size() == 2) {
      EXPECT_NE(r.out.find("in/Packed.cci -> out/Packed.cci: "), std::string::npos) << r.out;
    }
  }
}

// -r: every image below a directory, each split set once, outputs at their
// paths below it; other files passed over and counted.
TEST(PackMany, RecursiveKeepsPathsBelowTheSource) {
  Collection c;
  ::mkdir((c.dir / "lib").c_str(), 0777);
  ::rename((c.dir / "in").c_str(), (c.dir / "lib/games").c_str());
  Put(c.dir / "lib/notes.txt", "no image here");
  Put(c.dir / "lib/games/cover.jpg", Bytes(40000, 3));
  const auto r = Pack({"-r", "--verify", "--format=cci", "-t", "out", "lib"}, c.dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(xdtest::Lines(r.out).size(), 4u) << r.out;
  EXPECT_NE(r.out.find("lib/games/Cut.1.iso -> out/games/Cut.cci: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 sources: 3 written, 0 skipped, 0 failed; "), std::string::npos);
  EXPECT_NE(r.out.find("; 2 files without an image passed over\n"), std::string::npos) << r.out;
  std::vector<std::string> out;
  for (const auto& [path, contents] : Tree(c.dir / "out")) out.push_back(path);
  EXPECT_EQ(out, (std::vector<std::string>{"games/", "games/Cut.cci", "games/Packed.cci", "games/Plain.cci"}));
  const auto single = Pack({"-q", "lib/games/Cut.1.iso", "one.cci"}, c.dir.path());
  EXPECT_EQ(FileContents(c.dir / "out/games/Cut.cci"), FileContents(c.dir / "one.cci"));
}

// Sources that would make one output are refused, both named, before
// anything is written; an output that exists is never written over unless
// asked, and --skip-existing counts it as done.
TEST(PackMany, SameOutputsAndExistingOutputs) {
  Collection c;
  const std::string kept = "an earlier image";
  Put(c.dir / "out/Plain.iso", kept);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* line;
    const char* summary;
  } cases[] = {
      {{"in/Packed.cci", "t1/../in/Packed.cci"}, 1,
       "Refusing in/Packed.cci and t1/../in/Packed.cci: both would be written as out/Packed.iso",
       "2 sources: 0 written, 0 skipped, 2 failed;"},
      {{"in/Plain.iso"}, 1, "in/Plain.iso -> out/Plain.iso: failed: out/Plain.iso exists",
       "1 source: 0 written, 0 skipped, 1 failed;"},
      {{"--skip-existing", "in/Plain.iso", "t3"}, 0, "in/Plain.iso -> out/Plain.iso: skipped, it exists",
       "2 sources: 1 written, 1 skipped, 0 failed;"},
      {{"--skip-existing", "in/Plain.iso", "t3"}, 0, "t3 -> out/t3.iso: skipped, it exists",
       "2 sources: 0 written, 2 skipped, 0 failed;"},
  };
  for (const auto& t : cases) {
    std::vector<std::string> args = {"-t", "out"};
    args.insert(args.end(), t.args.begin(), t.args.end());
    const auto r = Pack(args, c.dir.path());
    EXPECT_EQ(r.status, t.status) << r.out;
    EXPECT_NE(r.out.find(t.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(t.summary), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(c.dir / "out/Packed.iso"));
    EXPECT_EQ(FileContents(c.dir / "out/Plain.iso"), kept);
  }
  const auto forced = Pack({"-t", "out", "--force", "in/Plain.iso"}, c.dir.path());
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_EQ(FileContents(c.dir / "out/Plain.iso"), FileContents(c.dir / "in/Plain.iso"));
}

// --replace removes a source, every part of it, only once its output is
// verified; a mismatch keeps the source and removes the output.
TEST(PackMany, ReplaceRemovesOnlyVerifiedSources) {
  Collection c;
  const std::string plain = FileContents(c.dir / "in/Plain.iso");
  ::setenv("XDPACK_TEST_DIGEST_MISMATCH", "in/Packed.cci", 1);
  const auto r = Pack({"--replace", "--format=cci", "-t", "out", "in/Plain.iso", "in/Packed.cci",
                       "in/Cut.1.iso", "t3"},
                      c.dir.path());
  ::unsetenv("XDPACK_TEST_DIGEST_MISMATCH");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("in/Plain.iso -> out/Plain.cci: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", verified, source removed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in/Packed.cci -> out/Packed.cci: failed: not verified"), std::string::npos);
  EXPECT_NE(r.out.find("t3 -> out/t3.cci: failed: --replace removes images"), std::string::npos);
  // What is left: the mismatched source, the directory; the outputs of the two verified.
  std::vector<std::string> in;
  for (const auto& [path, contents] : Tree(c.dir / "in")) in.push_back(path);
  EXPECT_EQ(in, (std::vector<std::string>{"Packed.cci"}));
  std::vector<std::string> out;
  for (const auto& [path, contents] : Tree(c.dir / "out")) out.push_back(path);
  EXPECT_EQ(out, (std::vector<std::string>{"Cut.cci", "Plain.cci"}));
  EXPECT_TRUE(Exists(c.dir / "t3/default.xbe"));
  // The verified CCI holds the removed image's content.
  const auto back = Pack({"-q", "out/Plain.cci", "again.iso"}, c.dir.path());
  EXPECT_EQ(FileContents(c.dir / "again.iso"), plain);
}

// --skip-existing --replace: a source goes only when the output standing
// there holds what it holds.
TEST(PackMany, SkippedOutputsReplaceOnlyWhenTheyVerify) {
  Collection c;
  const struct {
    const char* source;
    const char* existing;  // made by a single run of this, as the output
    const char* output;
    const char* line;
    bool removed;
  } cases[] = {
      {"in/Plain.iso", "in/Plain.iso", "out/Plain.iso", "in/Plain.iso -> out/Plain.iso: skipped, it exists; verified, source removed", true},
      {"in/Packed.cci", "in/Cut.1.iso", "out/Packed.iso", "in/Packed.cci -> out/Packed.iso: failed: it exists and does not verify", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.source);
    const std::string output = t.output;
    const auto made = Pack({"-q", "--format=iso", t.existing, output}, c.dir.path());
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string before = FileContents(c.dir / output);
    const auto r = Pack({"--skip-existing", "--replace", "-t", "out", t.source}, c.dir.path());
    EXPECT_EQ(r.status, t.removed ? 0 : 1) << r.out;
    EXPECT_NE(r.out.find(t.line), std::string::npos) << r.out;
    EXPECT_EQ(Exists(c.dir / t.source), !t.removed);
    EXPECT_EQ(FileContents(c.dir / output), before);
  }
}

// An output that would be its source is written beside it and renamed over
// it once verified; without --replace that is refused.
TEST(PackMany, ReplaceInPlaceUnderItsOwnName) {
  Collection c;
  const std::string before = FileContents(c.dir / "in/Plain.iso");
  const auto refused = Pack({"--in-place", "in/Plain.iso"}, c.dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("failed: the output would be the source itself"), std::string::npos);
  const auto r = Pack({"--in-place", "--replace", "in/Plain.iso", "in/Cut.1.iso"}, c.dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("in/Plain.iso -> in/Plain.iso: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", verified, in the source's place"), std::string::npos) << r.out;
  std::vector<std::string> in;
  for (const auto& [path, contents] : Tree(c.dir / "in")) in.push_back(path);
  EXPECT_EQ(in, (std::vector<std::string>{"Cut.iso", "Packed.cci", "Plain.iso"}));
  EXPECT_EQ(FileContents(c.dir / "in/Plain.iso"), before);
}

// However the output's directory is spelled (".", "./g", an absolute path,
// "../g", a link to it, found by -r), an output that is its source's own
// file takes the source's place and the source is never removed: the file
// a path names decides, not the path's text. For a split set every part.
TEST(PackMany, ReplaceKeepsTheSourceWhateverItsOutputIsCalled) {
  Collection c;
  const struct {
    bool split;  // g holds the split set Cut.1.iso... instead of Plain.iso
    const char* cwd;
    std::vector<std::string> args;  // "@" stands for the scratch directory
  } cases[] = {
      {false, "g", {"-t", ".", "Plain.iso"}},
      {false, "", {"-t", "./g", "g/Plain.iso"}},
      {false, "g", {"-t", "@/g", "Plain.iso"}},
      {false, "", {"-t", "@/g/", "./g/Plain.iso"}},
      {false, "g", {"-t", "../g", "Plain.iso"}},
      {false, "", {"-t", "link", "g/Plain.iso"}},
      {false, "", {"-r", "-t", "./g", "g"}},
      {false, "", {"-r", "-t", "g/.", "./g/"}},
      {true, "g", {"--split=8192", "-t", ".", "Cut.2.iso"}},
      {true, "", {"--split=8192", "-t", "./g", "g/Cut.1.iso"}},
      {true, "", {"-r", "--split=8192", "-t", "link", "g"}},
  };
  ASSERT_EQ(::symlink("g", (c.dir / "link").c_str()), 0);
  for (const auto& t : cases) {
    ScratchDir::RemoveTree(c.dir / "g");
    ::mkdir((c.dir / "g").c_str(), 0777);
    for (const auto& [path, contents] : Tree(c.dir / "in"))
      if (t.split ? path.rfind("Cut.", 0) == 0 : path == "Plain.iso")
        Put(c.dir / ("g/" + path), contents);
    const auto before = Tree(c.dir / "g");
    ASSERT_GE(before.size(), t.split ? 2u : 1u);
    std::vector<std::string> args = {"--replace"};
    for (const std::string& a : t.args) args.push_back(a.rfind('@', 0) == 0 ? c.dir.path() + a.substr(1) : a);
    std::string trace = t.cwd;
    for (const std::string& a : args) trace += " " + a;
    SCOPED_TRACE(trace);
    const auto r = Pack(args, c.dir / t.cwd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verified, in the source's place"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(c.dir / "g"), before);
  }
}

// A rerun of an --in-place -r conversion with --skip-existing: the outputs
// the first run left are found, and count as done, not as sources whose
// outputs collide with their own sources'.
TEST(PackMany, RerunInPlaceSkipsWhatTheFirstRunWrote) {
  Collection c;
  const std::vector<std::string> cases[] = {{}, {"--split=8192"}, {"--replace"}};
  for (const auto& options : cases) {
    SCOPED_TRACE(options.empty() ? "" : options[0]);
    ScratchDir::RemoveTree(c.dir / "g");
    ::mkdir((c.dir / "g").c_str(), 0777);
    for (const auto& [path, contents] : Tree(c.dir / "in"))
      if (path != "Packed.cci") Put(c.dir / ("g/sub/" + path), contents);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--in-place", "--format=cci", "-r", "g"});
    const auto first = Pack(args, c.dir.path());
    ASSERT_EQ(first.status, 0) << first.out;
    const auto after = Tree(c.dir / "g");
    const auto rerun = Pack({"--skip-existing", "--in-place", "--format=cci", "-r", "g"}, c.dir.path());
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_NE(rerun.out.find("2 sources: 0 written, 2 skipped, 0 failed;"), std::string::npos)
        << rerun.out;
    EXPECT_EQ(rerun.out.find("failed:"), std::string::npos) << rerun.out;
    EXPECT_EQ(Tree(c.dir / "g"), after);
  }
}

// A source cut short fails, and its output goes with it, verified or not:
// nothing is left that a rerun with --skip-existing would count as done.
TEST(PackMany, AFailedSourceLeavesNoOutput) {
  Collection c;
  const std::string plain = FileContents(c.dir / "in/Plain.iso");
  Put(c.dir / "in/Short.iso", plain.substr(0, plain.size() - 4096));
  const std::vector<std::string> cases[] = {{}, {"--verify"}, {"--format=cci", "--verify"}};
  for (const auto& options : cases) {
    SCOPED_TRACE(options.empty() ? "" : options.back());
    for (const char* more : {"--force", "--skip-existing"}) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {more, "-t", "out", "in/Short.iso"});
      const auto r = Pack(args, c.dir.path());
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("in/Short.iso -> out/Short."), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(": failed: not all of the source would be in it; output removed\n"),
                std::string::npos) << r.out;
      EXPECT_NE(r.out.find("1 source: 0 written, 0 skipped, 1 failed;"), std::string::npos) << r.out;
      EXPECT_TRUE(Tree(c.dir / "out").empty());
    }
  }
}

// A split set with a part missing (a later part stray beyond the gap) is
// a failed source: nothing is written or removed, whatever the options.
TEST(PackMany, ASetWithAMissingPartFails) {
  Collection c;
  Put(c.dir / "t4/default.xbe", Bytes(300000, 9));
  ::mkdir((c.dir / "set").c_str(), 0777);
  ASSERT_EQ(Pack({"-q", "--split=100000", "t4", "set/Cut.iso"}, c.dir.path()).status, 0);
  ASSERT_TRUE(Exists(c.dir / "set/Cut.4.iso"));
  const struct {
    std::vector<std::string> args;
    bool existing;  // out/Cut.iso made beforehand from the whole set
  } cases[] = {
      {{"--replace", "--in-place", "g/Cut.1.iso"}, false},
      {{"--replace", "--split=100000", "-t", "g", "g/Cut.2.iso"}, false},
      {{"--replace", "-t", "out", "g/Cut.4.iso"}, false},
      {{"--verify", "--format=cci", "-r", "-t", "out", "g"}, false},
      {{"--skip-existing", "--replace", "-t", "out", "g/Cut.1.iso"}, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.args[0] + " " + t.args[1]);
    for (const char* d : {"g", "out"}) {
      ScratchDir::RemoveTree(c.dir / d);
      ::mkdir((c.dir / d).c_str(), 0777);
    }
    for (const auto& [path, contents] : Tree(c.dir / "set")) {
      if (path != "Cut.3.iso") Put(c.dir / ("g/" + path), contents);
    }
    if (t.existing) {
      ASSERT_EQ(Pack({"-q", "set/Cut.1.iso", "out/Cut.iso"}, c.dir.path()).status, 0);
    }
    const auto before = Tree(c.dir / "g");
    const auto outBefore = Tree(c.dir / "out");
    const auto r = Pack(t.args, c.dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(": failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cut.3.iso is missing; "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 source: 0 written, 0 skipped, 1 failed;"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(c.dir / "g"), before);
    EXPECT_EQ(Tree(c.dir / "out"), outBefore);
  }
}

// Interrupted in the middle: the output being written is removed, the one
// finished before stays, and no source is removed but the verified one's.
TEST(PackMany, AnInterruptionRemovesOnlyTheOutputInHand) {
  Collection c;
  ::mkdir((c.dir / "big").c_str(), 0777);
  const int f = ::open((c.dir / "big/zeros").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::ftruncate(f, 96 << 20), 0);
  ::close(f);
  ASSERT_EQ(Pack({"-q", "big", "in/Big.iso"}, c.dir.path()).status, 0);
  const std::string plain = FileContents(c.dir / "in/Plain.iso");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int log = ::open((c.dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(null, 2);
    if (::chdir(c.dir.path().c_str()) == 0)
      ::execl(XDPACK_BIN, XDPACK_BIN, "--replace", "--format=cci", "--level=12", "-j", "1", "-t",
              "out", "in/Plain.iso", "in/Big.iso", "in/Packed.cci", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool writing = false;
  for (int wait = 0; !writing && wait < 60000; ++wait) {
    ::usleep(1000);
    for (const auto& [path, contents] : Tree(c.dir / "out"))
      writing = writing || path.find("Big") != std::string::npos;
  }
  EXPECT_TRUE(writing);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  std::vector<std::string> out;
  for (const auto& [path, contents] : Tree(c.dir / "out")) out.push_back(path);
  EXPECT_EQ(out, (std::vector<std::string>{"Plain.cci"}));
  EXPECT_FALSE(Exists(c.dir / "in/Plain.iso"));
  EXPECT_TRUE(Exists(c.dir / "in/Big.iso"));
  EXPECT_TRUE(Exists(c.dir / "in/Packed.cci"));
  // The record of what was written and removed before the signal is kept,
  // though stdout was a file.
  const std::string log = FileContents(c.dir / "log.txt");
  EXPECT_EQ(log.rfind("in/Plain.iso -> out/Plain.cci: ", 0), 0u) << log;
  EXPECT_NE(log.find(", verified, source removed\n"), std::string::npos) << log;
  const auto back = Pack({"-q", "out/Plain.cci", "again.iso"}, c.dir.path());
  EXPECT_EQ(FileContents(c.dir / "again.iso"), plain);
}

}  // namespace
