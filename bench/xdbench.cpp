// xdbench: measures xdunpack (and xdpack) against the system's tar and cp and
// against the floor for a tool that flushes every file it writes.
//
//   A  xdunpack IMAGE OUT                        (standard output to /dev/null)
//   B  tar -xf tree.tar -C OUT && sync -f OUT    (the same tree from a tar archive)
//   C  cp IMAGE COPY && sync -f COPY             (moving the image's bytes once)
//   D  for each file: create, pread/write 1 MiB blocks from the image, fsync, close
//   E  D without the per-file fsync, one syncfs at the end (what the flushes cost)
//   F  xdunpack --sync=end IMAGE OUT             (one flush at the end, as B and E)
//   G  F with another build of xdunpack (--alt), to try a change against F
// and on the game workload, when xdpack is there:
//   P  xdpack -q TREE PACKED                     (the tree packed into an image)
//   T  tar -cf OUT.tar -C TREE . && sync -f OUT.tar
//   R  xdpack -q DUMP REWRITTEN                  (a full-disc dump rewritten bare)
//   K  cp DUMP COPY && sync -f COPY
//
// For each workload and cache state the contenders run in rounds, each round
// starting one contender later (A B C ..., B C ... A, ...), one warm-up round
// and then --rounds counted rounds. Every ratio is taken within a round; the
// report gives the median of those ratios.
//
// A second suite (--suite formats, bench/formats.cpp) weighs containers,
// hashes and the mount on the game workload; a third (--suite batch,
// bench/batch.cpp) xdpack over many images in one run. Each reports in its
// own section.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "batch.h"
#include "compressed.h"
#include "formats.h"
#include "runner.h"
#include "workload.h"

namespace xdbench {
namespace {

// Bytes to MiB. MemoryTotal also divides a figure in KiB by it, which gives GiB, because 1 GiB is
// 1024 * 1024 KiB.
constexpr double kMiB = 1024.0 * 1024.0;

// Targets shown next to the figures.
constexpr double kGameAOverC = 1.05;
// Upper bounds on a ratio of times, so lower is better: 0.90 asks that A take at most nine tenths
// of B's time in the same round. The sentence under the first table of the report prints these
// constants, so a new value shows there as well.
constexpr double kGameAOverB = 0.90;
constexpr double kSmallAOverD = 1.10;
constexpr double kGameFOverB = 0.80;
constexpr double kSmallFOverB = 0.90;
constexpr double kPackOverTar = 1.0;
constexpr double kRewriteOverCp = 1.1;
constexpr double kPeakRssMiB = 8.0;
constexpr double kPackPeakRssMiB = 16.0;

// The values index kKindName, kKindTitle and the per-contender arrays of Cell, and their order is
// the order KindsFor returns and the report's columns follow. kKinds has to stay last because it
// serves as the count. A new contender needs an entry in both tables at the same position, a case
// in RunOne and, where it applies, a place in ExtractsTree and KindsFor.
enum Kind { kA, kB, kC, kD, kE, kF, kG, kP, kT, kR, kK, kKinds };
// The letters are both what --contenders accepts and what progress lines and report columns show.
const char* const kKindName[kKinds] = {"A", "B", "C", "D", "E", "F", "G", "P", "T", "R", "K"};
const char* const kKindTitle[kKinds] = {
    "A xdunpack",       "B tar -x + sync",   "C cp + sync",      "D floor",
    "E floor, one flush", "F xdunpack --sync=end", "G alt --sync=end", "P xdpack pack",
    "T tar -c + sync",  "R xdpack rewrite",  "K cp dump + sync"};

// Which contenders extract into w.out.
bool ExtractsTree(Kind k) { return k == kA || k == kB || k == kD || k == kE || k == kF || k == kG; }

// Filled once by ParseOptions and then carried inside Bench. The tool paths have no default here:
// empty means not given, and for all but alt ParseOptions then falls back to the program's own
// directory.
struct Options {
  std::string workdir = "bench-work";
  std::string out;
  std::string xdunpack, xdpack, xdmount, alt;
  // All suites are on until --suite is given, which first clears the four flags and then sets the
  // ones it lists.
  bool extract = true, formats = true, batch = true, compressed = true;  // the suites to run
  std::vector<std::string> workloads{"game", "small"};
  std::vector<std::string> caches{"warm", "cold"};
  std::vector<std::string> contenders;  // empty: every one that can run
  double scale = 1;
  int rounds = 3;
  double settle = 30;   // longest wait for the disk to settle, in seconds
  std::string command;  // as typed, for the report
  // Set by ParseOptions from whether xdpack is executable; KindsFor drops P, T, R and K without
  // it.
  bool haveXdpack = false;
  std::vector<std::string> notes;  // what was left out, and why
};

// What RunOne hands back for one timed run. RunCell stores it for counted rounds and takes just
// the peak memory from the warm-up.
struct Run {
  RunResult result;
  double residency = -1;  // share of the input in the page cache just before the run
};

// One workload in one cache state.
struct Cell {
  // Report tells the targets and the residency limits apart by comparing these strings with
  // "game", "cold" and "warm".
  std::string workload, cache;
  std::vector<Kind> kinds;        // the contenders that ran, in the first round's order
  std::vector<Run> runs[kKinds];  // counted rounds only
  // Indexed by Kind like the arrays around it; contenders that did not run stay at zero and Report
  // prints a dash for them.
  long peakRssKiB[kKinds] = {};   // over every run including the warm-up
  // Has no initial value here. RunCell sets every element before the first round, to 0 for cold
  // and 1 for warm, so that the running maximum or minimum starts from the best case.
  double worstResidency[kKinds];  // cold: the highest seen; warm: the lowest
  bool Ran(Kind k) const { return !runs[k].empty(); }
};

// Ends the whole benchmark from any depth; stdout is flushed first so that earlier output comes
// before the message. Whatever lies in the workdir stays there, which is why RunCell starts by
// emptying the trash and RunOne by moving old outputs aside.
[[noreturn]] void Die(const std::string& msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "xdbench: %s\n", msg.c_str());
  std::exit(1);
}

// Goes to standard output, as it is printed on request; mistakes on the command line go through
// Die instead. The defaults named in the text are written by hand and must follow those in Options
// and ParseOptions.
void Usage() {
  std::printf(
      "usage: xdbench --workdir DIR [--out FILE] [options]\n"
      "  --workdir DIR        where the workloads are made (and reused) and extracted\n"
      "  --out FILE           also write the report (markdown) to FILE\n"
      "  --xdunpack PATH      the tool to measure (default: xdunpack beside xdbench)\n"
      "  --xdpack PATH        the packer to measure (default: xdpack beside xdbench;\n"
      "                       P, T, R and K are left out when it is missing)\n"
      "  --xdmount PATH       the mounter (default: xdmount beside xdbench)\n"
      "  --alt PATH           another xdunpack build, run as G with --sync=end\n"
      "  --suite LIST         extract,formats,batch,compressed (default all): the\n"
      "                       extraction suite (the contenders above), containers, hashes\n"
      "                       and the mount, xdpack over many images in one run, and\n"
      "                       extraction of compressible game data\n"
      "  --workloads LIST     game,small (default both)\n"
      "  --cache LIST         warm,cold (default both)\n"
      "  --contenders LIST    e.g. A,B,F (default every one that can run)\n"
      "  --rounds N           counted rounds after the warm-up round (default 3)\n"
      "  --settle S           wait at most S seconds for the disk to settle before each\n"
      "                       run (default 30; lower it on a disk others keep busy)\n"
      "  --scale F            multiply the workloads' data and file counts by F, for quick\n"
      "                       tries (default 1; other scales are kept apart in the workdir)\n");
}

// Empty items are dropped, so "A,,B," gives A and B, and an empty string gives an empty list. For
// --contenders an empty list means everyone, while for --workloads and --cache it makes
// ParseOptions stop when the extraction suite is on.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Finds the directory of the running program, not the current directory, so the tools built beside
// it are found from anywhere. Falls back to "." when the link cannot be read.
std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  // For a program directly under the root, such as /xdbench, the result is an empty string, and
  // appending "/xdunpack" still gives a valid absolute path.
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Reads the command line left to right, a later option replacing an earlier one, and stops at the
// first bad value. Defaults that depend on the machine are worked out after the loop, once it is
// known which paths were given.
Options ParseOptions(int argc, char** argv) {
  Options o;
  // Each argument is quoted for the shell before joining, so that the command in the report can be
  // pasted back even when a path holds spaces.
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + ShellQuote(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "-h" || arg == "--help") {
      Usage();
      std::exit(0);
    }
    // Both "--rounds=5" and "--rounds 5" are taken. The split is at the first '=', so "--out=a=b"
    // yields the value "a=b". Every option apart from help takes a value; a new flag without one
    // would have to be handled above this point, or it would swallow the next argument.
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      Die("missing value for " + arg + " (see --help)");
    }
    if (arg == "--workdir") {
      o.workdir = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--xdunpack") {
      o.xdunpack = value;
    } else if (arg == "--xdpack") {
      o.xdpack = value;
    } else if (arg == "--xdmount") {
      o.xdmount = value;
    } else if (arg == "--suite") {
      // Cleared first so that the list replaces the default instead of adding to it: "--suite
      // batch" runs that suite alone.
      o.extract = o.formats = o.batch = o.compressed = false;
      for (const auto& s : SplitList(value)) {
        if (s == "extract") o.extract = true;
        else if (s == "formats") o.formats = true;
        else if (s == "batch") o.batch = true;
        else if (s == "compressed") o.compressed = true;
        else Die("unknown suite " + s + " (extract, formats, batch, compressed)");
      }
    } else if (arg == "--alt") {
      o.alt = value;
    } else if (arg == "--contenders") {
      o.contenders = SplitList(value);
      // Compared by content, since the searched value is a std::string. The match is exact, so a
      // lower-case "a" is refused.
      for (const auto& c : o.contenders)
        if (std::find(kKindName, kKindName + kKinds, c) == kKindName + kKinds)
          Die("unknown contender " + c + " (A to G, P, T, R, K)");
    } else if (arg == "--workloads") {
      o.workloads = SplitList(value);
      for (const auto& w : o.workloads)
        if (!KnownWorkload(w)) Die("unknown workload " + w + " (game, small)");
    } else if (arg == "--cache") {
      o.caches = SplitList(value);
      for (const auto& c : o.caches)
        if (c != "warm" && c != "cold") Die("unknown cache state " + c + " (warm, cold)");
    } else if (arg == "--settle") {
      o.settle = std::strtod(value.c_str(), nullptr);
      // Written as a negated comparison so that NaN is refused too: every comparison with NaN is
      // false, and "settle < 0" would let it through.
      if (!(o.settle >= 0) || o.settle > 300) Die("--settle needs a number of seconds from 0 to 300");
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value.c_str());
      if (o.rounds < 1) Die("--rounds needs a positive number");
    } else if (arg == "--scale") {
      char* end = nullptr;
      o.scale = std::strtod(value.c_str(), &end);
      // The end pointer rejects text without a number and trailing characters, so "2x" fails
      // rather than running at scale 2. The negated comparison also catches NaN.
      if (end == value.c_str() || *end != '\0' || !(o.scale > 0) || o.scale > 8)
        Die("--scale needs a number above 0 and at most 8");
    } else {
      Die("unknown option " + arg + " (see --help)");
    }
  }
  if (!o.extract && !o.formats && !o.batch && !o.compressed) Die("nothing to run");
  // Empty workload or cache lists matter just to the extraction suite; the others do not read
  // them.
  if (o.extract && (o.workloads.empty() || o.caches.empty())) Die("nothing to run");
  if (o.xdunpack.empty()) o.xdunpack = SelfDir() + "/xdunpack";
  if (o.xdpack.empty()) o.xdpack = SelfDir() + "/xdpack";
  if (o.xdmount.empty()) o.xdmount = SelfDir() + "/xdmount";
  // A missing packer is no error for the extraction suite. It leaves out four contenders and adds
  // a note to the report, whereas Main refuses to start without xdunpack.
  o.haveXdpack = ::access(o.xdpack.c_str(), X_OK) == 0;
  if (!o.haveXdpack)
    o.notes.push_back("P, T, R and K were left out: no xdpack at `" + o.xdpack + "`");
  if (o.alt.empty()) o.notes.push_back("G was left out: no --alt build given");
  return o;
}

// ---- the machine ------------------------------------------------------------

std::string ReadFirstMatch(const std::string& path, const std::string& key) {
  // Returns the text after the colon on the first line starting with key. /proc/cpuinfo repeats
  // "model name" for each processor, and the first one is enough. An unreadable file or an absent
  // key both end in "unknown".
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    // If nothing but blanks follow the colon, the search returns npos and the whole string is
    // erased, so the result is empty.
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return "unknown";
}

std::string Unescape(const std::string& s) {  // /proc/mounts writes ' ' as \040 and so on
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound demands three characters after the backslash; a shorter tail is copied as it
    // stands. "\040" is read as octal 40, which is 32, a space, and the index then skips the three
    // digits.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FilesystemOf(const std::string& dir) {
  char real[PATH_MAX];
  // Symbolic links are resolved first, because the mount points are compared with the path as
  // text.
  if (!::realpath(dir.c_str(), real)) return "unknown";
  const std::string path = real;
  std::ifstream in("/proc/mounts");
  std::string dev, mnt, type, opts, best;
  size_t bestLen = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> dev >> mnt >> type >> opts)) continue;
    mnt = Unescape(mnt);
    // The added slash keeps a mount at /data from claiming /database. The root needs its own test
    // because "/" plus a slash would match no path.
    const bool under = mnt == "/" || path == mnt || path.rfind(mnt + "/", 0) == 0;
    // The deepest mount point wins, so for /home/x a mount at /home beats one at /. With >=, a
    // later line of equal length replaces an earlier one, which is right for a filesystem mounted
    // over another at the same point.
    if (under && mnt.size() >= bestLen) {
      bestLen = mnt.size();
      best = type + " (" + Unescape(dev) + " mounted on " + mnt + ", " + opts + ")";
    }
  }
  // The numeric type comes from the kernel for the directory itself and is added even when no line
  // of /proc/mounts matched. If statfs fails, nothing is appended.
  struct statfs sf;
  char magic[64] = "";
  if (::statfs(real, &sf) == 0)
    std::snprintf(magic, sizeof magic, "; statfs type 0x%lx", static_cast<unsigned long>(sf.f_type));
  return (best.empty() ? std::string("unknown") : best) + magic;
}

// Local time in a strftime format; the result must fit into 128 bytes.
std::string Now(const char* format) {
  char buf[128];
  time_t t = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&t, &tm);
  ::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string MemoryTotal() {
  // The value reads like "16777216 kB". strtod stops at the blank, and 16777216 / 1048576 gives
  // 16.0 GiB. If the line was not found, "unknown" parses as 0.
  std::string kb = ReadFirstMatch("/proc/meminfo", "MemTotal");
  return Fixed(std::strtod(kb.c_str(), nullptr) / kMiB, 1) + " GiB";
}

std::string LoadAverage() {
  // Keeps the three averages and ignores the fields after them.
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- one round ------------------------------------------------------------------

struct Bench {
  // Carries out the extraction suite. Main fills in the options and the launcher's path; RunCell
  // then drives one workload in one cache state, calling RunOne for each contender and clearing up
  // between rounds.
  Options opt;
  std::string launcher;
  // Names the entries in the trash. It keeps counting over all cells, so no two outputs moved
  // aside in one run of the program share a name.
  int trashed = 0;

  // The contenders that run on workload w, in their rotation order.
  std::vector<Kind> KindsFor(const Workload& w) const {
    // Walks the enum in order, so the order in which letters were typed after --contenders has no
    // effect. Being asked for does not force a contender in: G still needs --alt, and P, T, R and
    // K still need xdpack and the game workload.
    std::vector<Kind> kinds;
    for (int i = 0; i < kKinds; ++i) {
      const Kind k = static_cast<Kind>(i);
      if (!opt.contenders.empty() &&
          std::find(opt.contenders.begin(), opt.contenders.end(), kKindName[k]) == opt.contenders.end())
        continue;
      if (k == kG && opt.alt.empty()) continue;
      if ((k == kP || k == kT || k == kR || k == kK) && (!opt.haveXdpack || w.name != "game")) continue;
      kinds.push_back(k);
    }
    return kinds;
  }

  // Outputs of the round so far are moved aside, not removed: removing
  // 20,000 files leaves the filesystem (and, with online discard, the disk
  // beneath the VM) busy for seconds after sync returns, and whichever run
  // came next would pay for it. They are removed together after the round.
  // Their pages are dropped from the cache (after a sync, so they are
  // clean): otherwise a round's outputs pile up in memory, and on a VM whose
  // memory the host backs only when first touched, the later runs of a round
  // pay for the host's page faults.
  std::string Trash(const Workload& w) const { return w.dir + "/trash"; }

  void MoveAside(const Workload& w) {
    ::sync();
    // All six possible outputs are tried although a run makes just one of them, so leftovers of an
    // interrupted earlier run are caught as well. Paths that do not exist are skipped.
    for (const std::string* path : {&w.out, &w.copy, &w.packed, &w.tarOut, &w.rewritten, &w.dumpCopy}) {
      struct stat st;
      if (::lstat(path->c_str(), &st) != 0) continue;
      const std::string to = Trash(w) + "/" + std::to_string(trashed++);
      // A rename works only within one filesystem, so the outputs and the trash must stay on the
      // same one.
      if (::rename(path->c_str(), to.c_str()) != 0) Die("cannot move " + *path + " to " + to);
      DropTreeCache(to);
    }
  }

  // Also creates the trash, so it has to run before the first MoveAside of a cell; RunCell calls
  // it ahead of the rounds and again after each.
  void EmptyTrash(const Workload& w) {
    std::string err;
    if (!RemoveTree(Trash(w), &err)) Die(err);
    if (::mkdir(Trash(w).c_str(), 0755) != 0) Die("cannot create " + Trash(w));
    ::sync();  // the removal's writeback must not land in the timing
    SettleDisk(opt.workdir, opt.settle);
  }

  // An image xdpack wrote must extract to the workload's tree: checked with
  // the xdunpack under test, outside any timing.
  void CheckImage(const Workload& w, Kind kind, const std::string& image) {
    // The directory is cleared before use because a failure below exits and leaves it behind.
    // Since xdunpack does the extracting, a failure here can come from either tool.
    const std::string dir = w.dir + "/verify";
    std::string err;
    if (!RemoveTree(dir, &err)) Die(err);
    if (::mkdir(dir.c_str(), 0755) != 0) Die("cannot create " + dir);
    RunResult r = SpawnTimed(launcher, {{opt.xdunpack, "-q", "--sync=none", image, dir}}, true);
    if (!r.ok) Die(std::string(kKindName[kind]) + ": its image does not extract: " + r.error);
    if (!VerifyTree(w, dir, &err)) Die(std::string(kKindName[kind]) + ": its image holds a wrong tree: " + err);
    if (!RemoveTree(dir, &err)) Die(err);
  }

  // Performs one run in a fixed order: move old outputs away, let the disk settle, create the
  // target, bring the input to the wanted cache state, time the command, check the result. Nothing
  // that touches the input or the disk heavily may move between preparing the cache and the timed
  // call. With check set, as in the warm-up round, the slower checks are added.
  Run RunOne(const Workload& w, Kind kind, bool cold, bool check) {
    std::string err;
    MoveAside(w);  // syncs first
    SettleDisk(opt.workdir, opt.settle);
    // mkdir fails if the directory exists, so success also proves that the extraction starts from
    // an empty target. It happens outside the timing for every extracting contender alike.
    if (ExtractsTree(kind) && ::mkdir(w.out.c_str(), 0755) != 0) Die("cannot create " + w.out);
    // Must name the file or tree the contender below really reads. If the two disagree, the wrong
    // data is warmed or dropped, and the residency shown says nothing about the run.
    const std::string& input = kind == kB                ? w.tar
                               : kind == kP || kind == kT ? w.tree
                               : kind == kR || kind == kK ? w.dump
                                                          : w.image;
    // P and T read many files, so their cache state is set and measured over a tree and not over a
    // single file.
    const bool treeInput = kind == kP || kind == kT;
    if (treeInput) {
      if (cold) DropTreeCache(input);  // the tree was flushed when it was made
      else if (!WarmTree(input, &err)) Die(err);
    } else if (!(cold ? DropFile(input, &err) : WarmFile(input, &err))) {
      Die(err);
    }

    Run run;
    // Measured after the cache was prepared, so it records what the preparation achieved and not
    // what was asked for. Report adds a note when a cold input was still more than 2% cached or a
    // warm one less than 98%.
    run.residency = treeInput ? TreeResidency(input) : Residency(input);
    switch (kind) {
      case kA:
        run.result = SpawnTimed(launcher, {{opt.xdunpack, w.image, w.out}}, true);
        break;
      case kB:
        // tar and cp leave their data in the page cache, so a sync of the target's filesystem is
        // part of the timed sequence; without it they would be compared with tools that flush
        // before they exit.
        run.result = SpawnTimed(launcher, {{"tar", "-xf", w.tar, "-C", w.out}, {"sync", "-f", w.out}}, false);
        break;
      case kC:
        run.result = SpawnTimed(launcher, {{"cp", w.image, w.copy}, {"sync", "-f", w.copy}}, false);
        break;
      case kD:
      case kE:
        // D and E run the same copy loop in a forked child and differ in the last argument alone,
        // which asks for an fsync per file. Their ratio is therefore the price of those flushes.
        run.result = ForkTimed([&] { return FloorCopy(w.image, w.dirs, w.files, w.out, kind == kD); });
        break;
      case kF:
        run.result = SpawnTimed(launcher, {{opt.xdunpack, "--sync=end", w.image, w.out}}, true);
        break;
      case kG:
        run.result = SpawnTimed(launcher, {{opt.alt, "--sync=end", w.image, w.out}}, true);
        break;
      case kP:
        run.result = SpawnTimed(launcher, {{opt.xdpack, "-q", w.tree, w.packed}}, true);
        break;
      case kT:
        run.result =
            SpawnTimed(launcher, {{"tar", "-cf", w.tarOut, "-C", w.tree, "."}, {"sync", "-f", w.tarOut}}, false);
        break;
      case kR:
        run.result = SpawnTimed(launcher, {{opt.xdpack, "-q", w.dump, w.rewritten}}, true);
        break;
      case kK:
        run.result = SpawnTimed(launcher, {{"cp", w.dump, w.dumpCopy}, {"sync", "-f", w.dumpCopy}}, false);
        break;
      default:
        Die("no such contender");
    }
    // A single failed run ends the benchmark, so Report may rely on every contender of a cell
    // having the same number of runs.
    if (!run.result.ok) Die(std::string(kKindName[kind]) + " failed: " + run.result.error);

    // The outputs are checked after the timing, so that no contender is
    // measured on a result that is wrong.
    struct stat a, b;
    if (ExtractsTree(kind)) {
      // The tree made by tar is verified in the warm-up round alone; those of the other extracting
      // contenders are verified after every run.
      if ((kind != kB || check) && !VerifyTree(w, w.out, &err))
        Die(std::string(kKindName[kind]) + " extracted wrongly: " + err);
    } else if (kind == kC || kind == kK) {
      const std::string& from = kind == kC ? w.image : w.dump;
      const std::string& to = kind == kC ? w.copy : w.dumpCopy;
      // Sizes are compared, not contents. st_size counts holes, so a sparse copy of the dump still
      // has to show the full length.
      if (::stat(from.c_str(), &a) != 0 || ::stat(to.c_str(), &b) != 0 || a.st_size != b.st_size)
        Die(std::string(kKindName[kind]) + ": the copy differs in size from its source");
    } else if (kind == kT) {
      // An archive holds all file data plus headers, so the sum of the file sizes is a lower limit
      // that catches a truncated result.
      if (::stat(w.tarOut.c_str(), &b) != 0 || b.st_size < static_cast<off_t>(w.totalBytes))
        Die("T: the archive is smaller than the tree's data");
    } else if (kind == kP || kind == kR) {
      const std::string& image = kind == kP ? w.packed : w.rewritten;
      if (::stat(image.c_str(), &b) != 0 || b.st_size < static_cast<off_t>(w.totalBytes))
        Die(std::string(kKindName[kind]) + ": the image is smaller than the tree's data");
      // The size test above runs every round; the full extraction is done just in the warm-up.
      if (check) CheckImage(w, kind, image);
    }
    return run;
  }

  // Runs all contenders of one workload in one cache state: one warm-up round and then the counted
  // ones. The runs of each contender are appended round by round, so the same index in two of the
  // lists means the same round; Ratios depends on that.
  Cell RunCell(const Workload& w, const std::string& cache) {
    Cell cell;
    cell.workload = w.name;
    cell.cache = cache;
    cell.kinds = KindsFor(w);
    const int n = static_cast<int>(cell.kinds.size());
    const bool cold = cache == "cold";
    // The neutral starting points for the maximum (cold) and the minimum (warm) taken below.
    for (double& r : cell.worstResidency) r = cold ? 0 : 1;
    EmptyTrash(w);
    // Round 0 is the warm-up, hence <=: with --rounds 3 the loop turns four times.
    for (int round = 0; round <= opt.rounds; ++round) {
      // Each round starts one contender later (A B C ..., B C ... A, ...): the
      // first run of a round follows the removal of the last round's outputs,
      // and over as many counted rounds as there are contenders every one
      // takes that place once.
      for (int i = 0; i < n; ++i) {
        // With three contenders, round 0 starts at (0 + 0 + 2) % 3 = 2, the last one, round 1 at 0
        // and round 2 at 1. Adding n - 1 keeps the sum from going negative in round 0. When no
        // contender is left, n is 0, the inner loop never starts and the remainder is never taken.
        const Kind k = cell.kinds[static_cast<size_t>((i + round + n - 1) % n)];
        Run run = RunOne(w, k, cold, round == 0);
        const RunResult& r = run.result;
        // Updated before the warm-up is skipped: memory use does not depend on being counted, and
        // the peak should cover each run.
        cell.peakRssKiB[k] = std::max(cell.peakRssKiB[k], r.maxRssKiB);
        std::fprintf(stderr,
                     "xdbench: %-5s %s %-9s %s %9.3f s   cpu %6.3f+%6.3f s   rss %6.1f MiB   input cached %5.1f%%\n",
                     w.name.c_str(), cache.c_str(),
                     round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(), kKindName[k],
                     r.seconds, r.userSeconds, r.sysSeconds, r.maxRssKiB / 1024.0, run.residency * 100);
        if (round == 0) continue;
        double& worst = cell.worstResidency[k];
        worst = cold ? std::max(worst, run.residency) : std::min(worst, run.residency);
        cell.runs[k].push_back(run);
      }
      // The last run's output is still in its place, as a run moves aside what came before it, so
      // it has to go to the trash before the trash is emptied.
      MoveAside(w);
      EmptyTrash(w);
    }
    return cell;
  }
};

// ---- the report -------------------------------------------------------------------

std::vector<double> Times(const Cell& c, Kind k) {
  // Seconds per counted round, in round order; empty if the contender did not run.
  std::vector<double> v;
  for (const Run& r : c.runs[k]) v.push_back(r.result.seconds);
  return v;
}

// The ratios of `of` to `over` within each round; empty when either did not run.
std::vector<double> Ratios(const Cell& c, Kind over, Kind of) {
  std::vector<double> v;
  // Runs are paired by index, which is only valid when both lists cover the same rounds. If
  // neither contender ran, both are empty and so is the result. Note the argument order: the
  // denominator comes first.
  if (c.runs[of].size() != c.runs[over].size()) return v;
  for (size_t i = 0; i < c.runs[of].size(); ++i)
    v.push_back(c.runs[of][i].result.seconds / c.runs[over][i].result.seconds);
  return v;
}

// One ratio column of the summary: its two contenders and, per workload, its target.
struct RatioColumn {
  // Numerator and denominator of the ratio: {kA, kB} stands for A's time divided by B's.
  Kind of, over;
  double gameTarget, smallTarget;  // 0: none
};
// The order here is the order of the columns in both ratio tables. Report leaves out a column when
// one of its two contenders ran in no cell, so entries for optional contenders can stay.
const RatioColumn kRatioColumns[] = {
    {kA, kB, kGameAOverB, 0},          {kA, kC, kGameAOverC, 0},   {kA, kD, 0, kSmallAOverD},
    {kD, kE, 0, 0},                    {kF, kB, kGameFOverB, kSmallFOverB}, {kF, kA, 0, 0},
    {kF, kE, 0, 0},                    {kG, kF, 0, 0},             {kP, kT, kPackOverTar, 0},
    {kR, kK, kRewriteOverCp, 0},
};

// The peak-RSS columns: the tools measured, with their limits.
struct RssColumn {
  Kind kind;
  double limitMiB;
};
// Limits apply to the tools under test; tar, cp and the floor runs get no memory column.
const RssColumn kRssColumns[] = {{kA, kPeakRssMiB}, {kF, kPeakRssMiB}, {kG, kPeakRssMiB},
                                 {kP, kPackPeakRssMiB}, {kR, kPackPeakRssMiB}};

// A std::string and not a character array, so that it can stand beside formatted values in a
// conditional expression and in the cpu lambda, whose return statements must all have one type.
const std::string kNone = "—";

// The extraction suite's part of the report.
std::string Report(const Options& opt, const std::vector<Workload>& workloads, const std::vector<Cell>& cells) {
  // Builds the markdown in one stream: ratios and memory against their targets, median times,
  // notes, what each contender does, the workloads, and finally every counted round. The columns
  // are chosen once at the top and shared by the tables, so header, separator and rows have to
  // loop over the same lists.
  std::ostringstream r;
  // Looks at all cells because the tables cover them all: P ran on the game workload alone, yet
  // its column appears, with dashes in the rows for small.
  auto ranAnywhere = [&](Kind k) {
    for (const Cell& c : cells)
      if (c.Ran(k)) return true;
    return false;
  };
  std::vector<const RatioColumn*> ratioCols;
  for (const RatioColumn& col : kRatioColumns)
    if (ranAnywhere(col.of) && ranAnywhere(col.over)) ratioCols.push_back(&col);
  std::vector<const RssColumn*> rssCols;
  for (const RssColumn& col : kRssColumns)
    if (ranAnywhere(col.kind)) rssCols.push_back(&col);
  std::vector<Kind> kinds;
  for (int k = 0; k < kKinds; ++k)
    if (ranAnywhere(static_cast<Kind>(k))) kinds.push_back(static_cast<Kind>(k));

  // Ratios and memory first: what the targets are about.
  r << "| workload | cache";
  for (const RatioColumn* col : ratioCols) r << " | " << kKindName[col->of] << "/" << kKindName[col->over];
  for (const RssColumn* col : rssCols) r << " | " << kKindName[col->kind] << " peak RSS";
  r << " |\n|---|---";
  // One separator per column after the first two; the count must match the header or the table
  // does not render.
  for (size_t i = 0; i < ratioCols.size() + rssCols.size(); ++i) r << "|---:";
  r << "|\n";
  for (const Cell& c : cells) {
    const bool game = c.workload == "game";
    r << "| " << c.workload << " | " << c.cache;
    for (const RatioColumn* col : ratioCols) {
      const std::vector<double> v = Ratios(c, col->over, col->of);
      if (v.empty() || !c.Ran(col->of)) {
        r << " | " << kNone;
        continue;
      }
      // The median of the ratios, not the ratio of the medians. With A at 9, 18, 12 s and B at 10,
      // 20, 10 s, the ratios are 0.9, 0.9 and 1.2 and the median is 0.9, while the medians 12 and
      // 10 would give 1.2. A slow spell that hits a whole round thus cancels out.
      const double m = Median(v);
      r << " | " << WithTarget(Fixed(m, 2), m, game ? col->gameTarget : col->smallTarget, 2);
    }
    for (const RssColumn* col : rssCols) {
      if (!c.Ran(col->kind)) {
        r << " | " << kNone;
        continue;
      }
      // The peak is kept in KiB: 6144 becomes 6.0 MiB.
      const double rss = c.peakRssKiB[col->kind] / 1024.0;
      r << " | " << WithTarget(Fixed(rss, 1) + " MiB", rss, col->limitMiB, 0);
    }
    r << " |\n";
  }
  r << "\nEach ratio is the median of the ratios taken within each of " << opt.rounds << " counted round"
    << (opt.rounds > 1 ? "s" : "")
    << " (after one warm-up round); peak RSS is the largest ru_maxrss over all of a tool's runs. Targets: "
       "game A/B ≤ "
    << Fixed(kGameAOverB, 2) << ", A/C ≤ " << Fixed(kGameAOverC, 2) << ", F/B ≤ " << Fixed(kGameFOverB, 2)
    << ", P/T ≤ " << Fixed(kPackOverTar, 2) << ", R/K ≤ " << Fixed(kRewriteOverCp, 2) << "; small A/D ≤ "
    << Fixed(kSmallAOverD, 2) << ", F/B ≤ " << Fixed(kSmallFOverB, 2) << "; xdunpack's peak RSS ≤ "
    << Fixed(kPeakRssMiB, 0) << " MiB, xdpack's ≤ " << Fixed(kPackPeakRssMiB, 0) << " MiB.\n\n";

  r << "| workload | cache";
  for (Kind k : kinds) r << " | " << kKindTitle[k];
  r << " |\n|---|---";
  for (size_t i = 0; i < kinds.size(); ++i) r << "|---:";
  r << "|\n";
  for (const Cell& c : cells) {
    r << "| " << c.workload << " | " << c.cache;
    // Absolute times, with the median taken for each contender on its own, so dividing two of
    // these need not reproduce a ratio above.
    for (Kind k : kinds) r << " | " << (c.Ran(k) ? Seconds(Median(Times(c, k))) : kNone);
    r << " |\n";
  }
  r << "\nMedian times.\n\n";

  // Starts with the notes on contenders left out, from ParseOptions, and adds those on cells whose
  // input was not in the intended cache state.
  std::vector<std::string> notes = opt.notes;
  for (const Cell& c : cells)
    for (Kind k : c.kinds) {
      const double w = c.worstResidency[k];
      // A negative share is no reading at all, so nothing can be said about it.
      if (w < 0) continue;
      // A worst share of 0.05 exceeds the 2% allowed and is reported as "up to 5.0%". The run
      // still counts; the reader is merely told.
      if (c.cache == "cold" && w > 0.02)
        notes.push_back(c.workload + " cold " + kKindName[k] + ": up to " + Fixed(w * 100, 1) +
                        "% of the input was still cached at the start");
      if (c.cache == "warm" && w < 0.98)
        notes.push_back(c.workload + " warm " + kKindName[k] + ": only " + Fixed(w * 100, 1) +
                        "% of the input was cached at the start");
    }
  for (const auto& n : notes) r << "- Note: " << n << "\n";
  if (!notes.empty()) r << "\n";

  // Fixed prose, apart from the settle time. It repeats by hand the commands in RunOne, the
  // rotation in RunCell and the checks after each run, so a change to any of those has to be made
  // here too.
  r << "## What runs\n\n"
       "- **A**: `xdunpack IMAGE OUT`, standard output to /dev/null. The tool fsyncs every file it writes.\n"
       "- **B**: `tar -xf tree.tar -C OUT && sync -f OUT`: the identical tree from a tar archive, then "
       "flushed.\n"
       "- **C**: `cp IMAGE COPY && sync -f COPY`: the image's bytes moved once, then flushed.\n"
       "- **D**: the floor for a tool that flushes every file, run in a forked child of xdbench: all "
       "directories first, then for each file (from the manifest, in image order) create it, copy its "
       "bytes from the image with pread/write in 1 MiB blocks, fsync, close.\n"
       "- **E**: D without the per-file fsync: the same files written, then the filesystem flushed once "
       "(syncfs). D/E is what flushing each file costs on this disk; A/D is what the tool adds to that "
       "floor.\n"
       "- **F**: `xdunpack --sync=end IMAGE OUT`, standard output to /dev/null: no file flushed on its "
       "own, the filesystem flushed once at the end (syncfs), as B and E do.\n"
       "- **G** (only with `--alt PATH`): F run with another build of xdunpack, to weigh a change "
       "against F in the same rounds.\n"
       "- **P** (game, when xdpack is built): `xdpack -q TREE PACKED`: the workload's tree, as files on "
       "the disk, packed into a bare image. **T**: `tar -cf OUT.tar -C TREE . && sync -f OUT.tar`, the "
       "same tree archived and flushed.\n"
       "- **R** (game, when xdpack is built): `xdpack -q DUMP REWRITTEN`: a full-disc dump (a sparse file "
       "holding the game image at byte 405,798,912 = 0x18300000, as XGD1 discs are laid out) rewritten "
       "as a trimmed bare image. **K**: `cp DUMP COPY && sync -f COPY`, the same file copied and "
       "flushed (cp skips the hole).\n"
       "- Each runs as a child process and is timed with CLOCK_MONOTONIC around it. All but D and E are "
       "started by a small static launcher (xdspawn) so that ru_maxrss is the tool's own and not "
       "inherited from xdbench.\n"
       "- Order: per workload and cache state, rounds of all contenders, each round starting one "
       "contender later than the one before (A B C ..., B C ... A, ...; the warm-up round starts with the "
       "last), so that the run right after the removal of the previous round's outputs moves from "
       "contender to contender. Within a round each output is only moved aside (a rename) before the "
       "next run; after `sync` the disk is left to settle (no request in flight or completed for 0.5 s, "
       "read from /sys/dev/block/*/stat; waited for at most `--settle` seconds, " << opt.settle << " s in this run). After each round the outputs are removed, then `sync` and the "
       "same settling. **warm**: the run's input (image, tar, tree or dump) is read once just before it. "
       "**cold**: the input is fsynced and dropped from the page cache with "
       "posix_fadvise(POSIX_FADV_DONTNEED) just before it.\n"
       "- Every A, D, E, F and G result (and B's in the warm-up round) is checked after its timing: file "
       "count, sizes, and the first and last 4 KiB of every file. In the warm-up round the images P and R "
       "wrote are extracted (xdunpack -q --sync=none, untimed) and checked the same way.\n\n";

  r << "## Workloads\n\n| workload | files | directories | data | image | tar | dump (apparent) | shape "
       "at scale 1 |\n|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const Workload& w : workloads)
    r << "| " << w.name << " | " << w.files.size() << " | " << w.dirs.size() << " | "
      << Fixed(static_cast<double>(w.totalBytes) / kMiB, 1) << " MiB | "
      << Fixed(static_cast<double>(w.imageBytes) / kMiB, 1) << " MiB | "
      << Fixed(static_cast<double>(w.tarBytes) / kMiB, 1) << " MiB | "
      << Fixed(static_cast<double>(w.dumpBytes) / kMiB, 1) << " MiB | " << WorkloadShape(w.name) << " |\n";
  // std::hex stays in force on the stream until it is reset. Without std::dec, the round numbers
  // printed further down would turn hexadecimal, with round 10 shown as "a".
  r << "\nGenerated from a fixed seed (0x" << std::hex << kWorkloadSeed << std::dec
    << ") by the project's image writer; scale " << opt.scale << ".\n\n";

  r << "## Every counted round\n\n| workload | cache | round";
  for (Kind k : kinds) r << " | " << kKindName[k];
  for (const RatioColumn* col : ratioCols) r << " | " << kKindName[col->of] << "/" << kKindName[col->over];
  r << " | A cpu user+sys | F cpu user+sys |\n|---|---|---:";
  // The two extra columns are the CPU times of A and F, which are in the header whether or not
  // these ran; cpu then yields a dash.
  for (size_t i = 0; i < kinds.size() + ratioCols.size() + 2; ++i) r << "|---:";
  r << "|\n";
  auto cpu = [&](const Cell& c, Kind k, size_t i) {
    if (!c.Ran(k)) return kNone;
    const RunResult& x = c.runs[k][i].result;
    return Fixed(x.userSeconds, 3) + "+" + Fixed(x.sysSeconds, 3) + " s";
  };
  for (const Cell& c : cells) {
    // Contenders that ran have equally many runs, so the largest count fits all of them, and the
    // index below stays in range wherever Ran is true.
    size_t rounds = 0;
    for (Kind k : c.kinds) rounds = std::max(rounds, c.runs[k].size());
    for (size_t i = 0; i < rounds; ++i) {
      r << "| " << c.workload << " | " << c.cache << " | " << i + 1;
      for (Kind k : kinds) r << " | " << (c.Ran(k) ? Fixed(c.runs[k][i].result.seconds, 3) : kNone);
      for (const RatioColumn* col : ratioCols)
        r << " | "
          << (c.Ran(col->of) && c.Ran(col->over)
                  ? Fixed(c.runs[col->of][i].result.seconds / c.runs[col->over][i].result.seconds, 2)
                  : kNone);
      r << " | " << cpu(c, kA, i) << " | " << cpu(c, kF, i) << " |\n";
    }
  }
  r << "\n";
  return r.str();
}

// The machine and the command, closing the report of either suite.
std::string Trailer(const Options& opt, const std::string& startDate, const std::string& startLoad,
                    double elapsed) {
  // Describes the circumstances of the run so that two reports can be compared. Called last,
  // because it prints the time the whole run took.
  std::ostringstream r;
  r << "## Machine\n\n"
    << "- uname -a: `" << FirstLineOf("uname -a 2>/dev/null") << "`\n"
    << "- CPU: " << ReadFirstMatch("/proc/cpuinfo", "model name") << "; " << ::sysconf(_SC_NPROCESSORS_ONLN)
    << " online (nproc)\n"
    << "- memory: " << MemoryTotal() << "\n"
    << "- workdir: `" << opt.workdir << "` on " << FilesystemOf(opt.workdir) << "\n"
    << "- load average at the start: " << startLoad << "\n"
    << "- tools: " << FirstLineOf("tar --version 2>/dev/null") << "; "
    << FirstLineOf("cp --version 2>/dev/null") << "\n"
    << "- xdunpack: `" << opt.xdunpack << "`";
  if (opt.haveXdpack) r << "; xdpack: `" << opt.xdpack << "`";
  if (opt.formats) r << "; xdmount: `" << opt.xdmount << "`";
  if (!opt.alt.empty()) r << "; G: `" << opt.alt << "`";
#ifdef XD_SOURCE_DIR
  // Compiled in only when the build defines XD_SOURCE_DIR. --always falls back to a commit hash
  // where no tag exists, and --dirty marks a tree with uncommitted changes. An empty answer, as
  // from a directory without commits, is printed as unknown.
  const std::string rev =
      FirstLineOf("git -C " + ShellQuote(XD_SOURCE_DIR) + " describe --always --dirty 2>/dev/null");
  r << ", source revision " << (rev.empty() ? std::string("unknown (no commit yet)") : rev);
#endif
  r << "\n- date: " << startDate << " (took " << Fixed(elapsed / 60, 1) << " min)\n\n";
  r << "## Command\n\n```\n" << opt.command << "\n```\n";
  return r.str();
}

// Seconds from a clock that setting the system time does not shift. Its origin is arbitrary, so
// just the difference of two readings means something.
double MonotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Checks the tools and the output place first, then makes the workloads, runs the chosen suites in
// a fixed order and appends each section to one report. The report is printed at the end, so a Die
// on the way loses it; the progress lines on stderr remain.
int Main(int argc, char** argv) {
  Bench b;
  b.opt = ParseOptions(argc, argv);
  Options& opt = b.opt;
  // The launcher has no option of its own and must lie beside the program. It is needed even to
  // make a workload, since it runs tar there.
  b.launcher = SelfDir() + "/xdspawn";
  if (::access(b.launcher.c_str(), X_OK) != 0) Die("the launcher is missing: " + b.launcher);
  if (::access(opt.xdunpack.c_str(), X_OK) != 0) Die("xdunpack is missing: " + opt.xdunpack);
  if (!opt.alt.empty() && ::access(opt.alt.c_str(), X_OK) != 0) Die("--alt is missing: " + opt.alt);
  // An existing workdir is welcome, as its workloads may be reused. One level is created; the
  // parent has to exist.
  if (::mkdir(opt.workdir.c_str(), 0755) != 0 && errno != EEXIST) Die("cannot create " + opt.workdir);
  if (!opt.out.empty()) {  // fail now rather than after the whole run
    const size_t slash = opt.out.rfind('/');
    // The slash is kept so that a report placed directly in the root, such as /report.md, tests
    // "/" and not an empty path.
    const std::string outDir = slash == std::string::npos ? "." : opt.out.substr(0, slash + 1);
    if (::access(outDir.c_str(), W_OK) != 0) Die("cannot write the report into " + outDir);
  }

  const std::string startDate = Now("%Y-%m-%d %H:%M:%S %Z");
  // Read before any work begins, so that it shows what else the machine was doing and not the load
  // of the benchmark itself. The clock starts here too, so the reported duration includes making
  // the workloads.
  const std::string startLoad = LoadAverage();
  const double t0 = MonotonicNow();

  std::vector<Workload> workloads;
  // Adds a workload to the vector, which may reallocate, so iterators and pointers into it do not
  // survive a call.
  auto prepare = [&](const std::string& name) {
    Workload w;
    std::string err;
    if (!PrepareWorkload(name, opt.scale, opt.workdir, b.launcher, w, &err)) Die(name + ": " + err);
    workloads.push_back(std::move(w));
  };
  // All workloads are made before the first timed run, so that writing one does not disturb the
  // measurements of another.
  if (opt.extract)
    for (const auto& name : opt.workloads) prepare(name);

  std::string report = "# xdunpack benchmark\n\n";
  // The targets are meant for scale 1; at another scale the warning heads the report, while the
  // targets are still printed beside the figures.
  if (opt.scale != 1)
    report += "**Scaled run (--scale " + Fixed(opt.scale, 3) +
              "): the workloads are not the benchmark's; do not compare these figures with the targets.**\n\n";
  if (opt.extract) {
    std::vector<Cell> cells;
    for (const Workload& w : workloads)
      for (const auto& cache : opt.caches) cells.push_back(b.RunCell(w, cache));
    report += Report(opt, workloads, cells);
  }
  if (opt.formats) {
    auto game = std::find_if(workloads.begin(), workloads.end(), [](const Workload& w) { return w.name == "game"; });
    // Happens when the extraction suite is off or --workloads names small alone. The iterator is
    // fetched again after prepare because the vector has grown; the new workload is its last
    // element.
    if (game == workloads.end()) {
      prepare("game");
      game = workloads.end() - 1;
    }
    report += RunFormatsSuite({b.launcher, opt.xdunpack, opt.xdpack, opt.xdmount, opt.rounds, opt.settle}, *game);
  }
  if (opt.batch)
    report += RunBatchSuite({b.launcher, opt.xdpack, opt.workdir, opt.rounds, opt.scale});
  if (opt.compressed)
    report += RunCompressedSuite(
        {b.launcher, opt.xdunpack, opt.xdpack, opt.xdmount, opt.workdir, opt.scale, opt.rounds, opt.settle});
  report += Trailer(opt, startDate, startLoad, MonotonicNow() - t0);
  // Written to stdout before the file, so the result of a long run is still seen if the file
  // cannot be written.
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (!opt.out.empty()) {
    std::ofstream out(opt.out, std::ios::binary | std::ios::trunc);
    out << report;
    // Closed by hand before the test: buffered data may reach the disk only now, and an error such
    // as a full disk then shows in the stream's state. The destructor would swallow it.
    out.close();
    if (!out) Die("cannot write " + opt.out);
    std::fprintf(stderr, "xdbench: report written to %s\n", opt.out.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace xdbench

int main(int argc, char** argv) { return xdbench::Main(argc, argv); }
