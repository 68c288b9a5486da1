// The containers/hashes/mount suite. Each contender (two letters) is one
// child of the launcher (xdspawn), standard output to /dev/null, its inputs
// read once just before it (warm cache):
//   Xc  xdunpack --sync=end game.cci OUT
//   Xp  xdunpack --sync=end game-x.iso OUT     (the CCI's image, plain)
//   Pc  xdpack -q -j 2 --level=12 IMAGE OUT.cci
//   Lc  lz4 -12 -f -q IMAGE OUT.lz4
//   Hl  xdunpack --list --hash=sha256 IMAGE
//   Hs  sha256sum IMAGE
//   Vf  xdunpack --verify DEST IMAGE           (DEST: an extraction, kept warm)
//   Vc  cmp IMAGE copy.iso
//   Dc  xdunpack --digest game.cci
//   Dp  xdunpack --digest IMAGE
//   Ld  lz4 -d -c game.lz4
//   Mc  cp -r MNT/. OUT                        (IMAGE mounted before, untimed)
//   Xn  xdunpack --sync=none IMAGE OUT
//   Mf  find MNT                               (the 60,000-entry image mounted)
//   Lw  xdunpack --list wide-60000.iso
//   R1  dd of z's last MiB through a fresh mount of big-1g.cci, its pages dropped
//   R7  the same on big-7g.cci
//   L7  xdunpack --list big-7g.cci             (for its peak RSS)
//   C7  xdunpack --check big-7g.cci            (for its peak RSS)
// Rounds as in the extraction suite: a warm-up round, then --rounds counted
// rounds, each starting one contender later; ratios are taken within a round.
#include "formats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "figures.h"
#include "format_inputs.h"
#include "runner.h"

namespace xdbench {
namespace {

// Divisor for showing byte counts in MiB; ru_maxrss figures are in KiB and are divided by 1024
// instead.
constexpr double kMiB = 1024.0 * 1024.0;

// The values index kId, why, runs and peakKiB, so a new contender goes before kKinds and its
// two-letter name takes the same place in kId. Their order is also the order of the rotation and
// of the report's tables.
enum Kind { kXc, kXp, kPc, kLc, kHl, kHs, kVf, kVc, kDc, kDp, kLd, kMc, kXn, kMf, kLw, kR1, kR7, kL7, kC7, kKinds };
const char* const kId[kKinds] = {"Xc", "Xp", "Pc", "Lc", "Hl", "Hs", "Vf", "Vc", "Dc", "Dp",
                                 "Ld", "Mc", "Xn", "Mf", "Lw", "R1", "R7", "L7", "C7"};

// One ratio: the sum of `num`'s times over the sum of `den`'s, within a round.
struct Figure {
  // The label in the report's first column; it is text because one figure is split into 6a, 6b and
  // 6c.
  const char* number;
  const char* what;
  // Every contender named on either side must have run in a round for that round to give a ratio.
  std::vector<Kind> num, den;
  // The largest ratio that still meets the figure.
  double target;
  bool orWithin5ms;  // also met when the two differ by at most 5 ms
};
// Figure 5 is the one with two contenders below the line, so their times are added before
// dividing: 6 s for Dc against 3 s for Dp and 2 s for Ld gives 6 / 5 = 1.2.
const Figure kFigures[] = {
    {"1", "extraction (`--sync=end`) of the CCI / of the plain image of the same bytes", {kXc}, {kXp}, 1.15, false},
    {"2", "`xdpack -q -j 2 --level=12` IMAGE → CCI / `lz4 -12 -f -q` IMAGE", {kPc}, {kLc}, 0.65, false},
    {"3", "`xdunpack --list --hash=sha256` IMAGE / `sha256sum` IMAGE (the image file)", {kHl}, {kHs}, 1.15, false},
    {"4", "`xdunpack --verify DEST` IMAGE / `cmp` IMAGE COPY", {kVf}, {kVc}, 1.2, false},
    {"5", "`--digest` of the CCI / (`--digest` of IMAGE + `lz4 -d -c` of IMAGE's LZ4)", {kDc}, {kDp, kLd}, 1.2, false},
    {"6a", "`cp -r MNT/. DEST` from the mounted IMAGE / `xdunpack --sync=none` IMAGE", {kMc}, {kXn}, 1.3, false},
    {"6b", "`find MNT` on the mounted 60,000-entry image / `xdunpack --list` of it", {kMf}, {kLw}, 2.0, false},
    {"6c", "`dd` of the last MiB of z through a fresh mount: 7 GiB CCI / 1 GiB CCI", {kR7}, {kR1}, 2.0, true},
};

// Peak RSS limits; 0: the bound of figure 7, from the 7 GiB CCI's sector count.
struct Memory {
  const char* number;
  Kind kind;
  double limitMiB;
};
// Pc also has a part in ratio 2, while L7 and C7 stand in no ratio and are run for these limits
// alone.
const Memory kMemory[] = {{"2", kPc, 64}, {"7", kL7, 0}, {"7", kC7, 0}};

bool InFigure(const Figure& f, Kind k) {
  return std::find(f.num.begin(), f.num.end(), k) != f.num.end() ||
         std::find(f.den.begin(), f.den.end(), k) != f.den.end();
}

// The state of one run of the suite. ChooseKinds fills `kinds` from what Missing says; RunRounds
// calls RunOne for each of them and keeps the results in `runs`; Report turns those into ratios
// and tables. A non-empty `why[k]` takes k out at any stage, and problems that do not stop the
// suite gather in `notes`.
struct Suite {
  FormatsConfig cfg;
  // Held by reference, so the workload must outlive the suite.
  const Workload& w;
  FormatTools t;
  FormatInputs in;
  // Paths below in.dir, set by RunFormatsSuite before anything else uses them. Outputs and trash
  // share that directory so that MoveAside can get rid of an output by a plain rename.
  std::string out, outCci, outLz4, back, list, mnt, trash;
  std::string why[kKinds];           // why a contender was left out or dropped
  std::vector<Kind> kinds;           // the contenders that run, in rotation order
  std::vector<RunResult> runs[kKinds];  // counted rounds; !ok where it did not run
  // The largest value over the successful runs, the warm-up round included.
  long peakKiB[kKinds] = {};
  // Not reset when the trash is emptied, so each thing moved aside gets a name of its own.
  int trashed = 0;
  std::vector<std::string> notes;

  Suite(const FormatsConfig& c, const Workload& game) : cfg(c), w(game) {}

  // True from the start for a contender without a reason against it; it turns false for good once
  // RunRounds records a failure.
  bool Running(Kind k) const { return why[k].empty(); }
  // big[0] is the 1 GiB image and big[1] the 7 GiB one; Command, Inputs and Mounted rely on that
  // order.
  const std::string& Cci7() const { return in.big[1].cci; }

  // Why k cannot run with these tools and inputs ("" when it can).
  std::string Missing(Kind k) const {
    // Without usable inputs the separate reasons would only be noise, so this one stands for them
    // all.
    if (!in.usable) return "the suite's inputs could not be made";
    std::string why;
    // Gathers every reason that applies rather than the first: with neither a CCI nor --digest, Dc
    // gets "no CCI of the game image; xdunpack has no --digest". This local `why` hides the member
    // of the same name, which ChooseKinds fills from the result.
    auto need = [&why](bool ok, const char* reason) {
      if (!ok) why += (why.empty() ? "" : "; ") + std::string(reason);
    };
    const bool cci = !in.cci.empty(), lz4 = !in.lz4.empty(), wide = !in.wide.empty();
    if (k == kXc || k == kXp || k == kXn) need(t.sync, "xdunpack has no --sync");
    if (k == kXc || k == kDc) need(cci, "no CCI of the game image");
    if (k == kXp) need(!in.plain.empty(), "no plain image from xdpack");
    if (k == kPc) need(t.pack && cci, "xdpack writes no CCI");
    if (k == kLc || k == kLd) need(lz4, "no lz4");
    if (k == kHl) need(t.hash, "xdunpack has no --hash");
    if (k == kVf) need(t.verify, "xdunpack has no --verify");
    if (k == kVf) need(!in.dest.empty(), "no extraction to verify");
    if (k == kVc) need(!in.copy.empty(), "no copy of the image");
    if (k == kDc || k == kDp) need(t.digest, "xdunpack has no --digest");
    if (k == kMc || k == kMf || k == kR1 || k == kR7) need(t.mount, "no xdmount or no FUSE");
    if (k == kMf || k == kLw) need(wide, "no 60,000-entry image");
    if (k == kR1) need(!in.big[0].cci.empty(), "no 1 GiB CCI");
    if (k == kR7 || k == kL7 || k == kC7) need(!Cci7().empty(), "no 7 GiB CCI");
    if (k == kC7) need(t.check, "xdunpack has no --check");
    return why;
  }

  // Each contender runs when it can and something it belongs to can be
  // reported: a memory figure, or a ratio whose every contender can run.
  void ChooseKinds() {
    // All the reasons must be known before the next loop, which asks of each contender whether its
    // counterparts can run.
    for (int i = 0; i < kKinds; ++i) why[i] = Missing(static_cast<Kind>(i));
    // Kept apart from `why` during the loop, so that a contender left out for want of a
    // counterpart does not itself count as missing for those judged after it. Example: without
    // lz4, Lc and Ld are missing; Dc and Dp go because figure 5 needs Ld, yet Pc stays for its
    // memory figure although ratio 2 is lost.
    std::string counterpartMissing[kKinds];
    for (int i = 0; i < kKinds; ++i) {
      const Kind k = static_cast<Kind>(i);
      if (!why[k].empty()) continue;
      bool useful = std::any_of(std::begin(kMemory), std::end(kMemory), [&](const Memory& m) { return m.kind == k; });
      for (const Figure& f : kFigures) {
        if (!InFigure(f, k)) continue;
        bool all = true;
        for (const auto* side : {&f.num, &f.den})
          for (Kind o : *side) all = all && why[o].empty();
        useful = useful || all;
      }
      if (!useful) counterpartMissing[k] = "what it is weighed against cannot run";
    }
    for (int i = 0; i < kKinds; ++i) {
      if (why[i].empty()) why[i] = counterpartMissing[i];
      if (why[i].empty()) kinds.push_back(static_cast<Kind>(i));
      else notes.push_back(std::string(kId[i]) + " was left out: " + why[i]);
    }
  }

  // The argument vector goes to the launcher without a shell, so nothing is quoted here. Report
  // prints the same vectors, also for contenders that were left out.
  std::vector<std::string> Command(Kind k) const {
    const std::string& image = w.image;
    switch (k) {
      case kXc: return {t.xdunpack, "--sync=end", in.cci, out};
      case kXp: return {t.xdunpack, "--sync=end", in.plain, out};
      case kPc: return {t.xdpack, "-q", "-j", "2", "--level=12", image, outCci};
      case kLc: return {"lz4", "-12", "-f", "-q", image, outLz4};
      case kHl: return {t.xdunpack, "--list", "--hash=sha256", image};
      case kHs: return {"sha256sum", image};
      case kVf: return {t.xdunpack, "--verify", in.dest, image};
      case kVc: return {"cmp", image, in.copy};
      case kDc: return {t.xdunpack, "--digest", in.cci};
      case kDp: return {t.xdunpack, "--digest", image};
      case kLd: return {"lz4", "-d", "-c", in.lz4};
      // The trailing "/." makes cp copy what is in the mount into the existing OUT, rather than
      // create a directory named after the mount point inside it. Check compares OUT itself with
      // the manifest.
      case kMc: return {"cp", "-r", mnt + "/.", out};
      case kXn: return {t.xdunpack, "--sync=none", image, out};
      case kMf: return {"find", mnt};
      case kLw: return {t.xdunpack, "--list", in.wide};
      case kR1:
      case kR7: {
        // dd skips whole blocks of 1 MiB, so the last one has the index size / 1 MiB - 1: a z of 5
        // MiB is read from block 4. This needs a z of a whole number of MiB, at least one.
        const uint64_t skip = in.big[k == kR1 ? 0 : 1].fileSize / (1 << 20) - 1;
        return {"dd", "if=" + mnt + "/z", "bs=1M", "skip=" + std::to_string(skip), "count=1", "of=/dev/null",
                "status=none"};
      }
      case kL7: return {t.xdunpack, "--list", Cci7()};
      case kC7: return {t.xdunpack, "--check", Cci7()};
      default: return {};
    }
  }

  // The files a contender reads, warmed before it runs.
  std::vector<std::string> Inputs(Kind k) const {
    switch (k) {
      case kXc: case kDc: return {in.cci};
      case kXp: return {in.plain};
      case kVc: return {w.image, in.copy};
      case kLd: return {in.lz4};
      case kMf: case kLw: return {in.wide};
      case kL7: case kC7: return {Cci7()};
      // Left unwarmed on purpose: these two are to read cold, and RunOne drops the CCI's pages
      // after mounting.
      case kR1: case kR7: return {};
      // Right for Vf too, but that one also reads the extraction, which RunOne warms separately.
      default: return {w.image};
    }
  }

  // What a contender reads through the mount ("" when it needs none).
  std::string Mounted(Kind k) const {
    switch (k) {
      case kMc: return w.image;
      case kMf: return in.wide;
      case kR1: return in.big[0].cci;
      case kR7: return Cci7();
      default: return "";
    }
  }

  // Clears the output paths by renaming, which costs little between two runs however large the
  // tree is; the deleting waits for EmptyTrash at the end of the round. The sync comes first so
  // that the outputs are on disk before their cached pages are dropped.
  void MoveAside() {
    ::sync();
    for (const std::string* path : {&out, &outCci, &outLz4, &back}) {
      struct stat st;
      // Most contenders write just one of these paths or none, so a missing one is the normal
      // case.
      if (::lstat(path->c_str(), &st) != 0) continue;
      const std::string to = trash + "/" + std::to_string(trashed++);
      // A failed rename only leaves a note here, but if it was OUT that stayed, the mkdir in
      // RunOne then fails for the next contender that needs it, and that one is dropped.
      if (::rename(path->c_str(), to.c_str()) != 0) {
        notes.push_back("cannot move " + *path + " aside: " + std::strerror(errno));
        continue;
      }
      DropTreeCache(to);
    }
  }

  // Also creates the trash directory the first time, so it has to run before the first MoveAside.
  // The sync and the settling keep the disk work of a large removal out of the next timed run.
  void EmptyTrash() {
    std::string err;
    if (!RemoveTree(trash, &err)) notes.push_back(err);
    // EEXIST is accepted because the directory is still there when the removal above failed, and
    // that has its own note already.
    if (::mkdir(trash.c_str(), 0755) != 0 && errno != EEXIST) notes.push_back("cannot create " + trash);
    ::sync();
    SettleDisk(in.dir, cfg.settle);
  }

  // cmp -s prints nothing and exits with 0 only for equal files, so a missing or unreadable file
  // counts as different.
  bool Cmp(const std::string& a, const std::string& b) const {
    return SpawnTimed(t.launcher, {{"cmp", "-s", a, b}}, true).ok;
  }

  // The count of lines a shell command prints.
  static long Lines(const std::string& shellCommand) {
    // The pipe hides the command's own exit status. A command that prints nothing gives 0, which
    // the callers see as a wrong count.
    return std::strtol(CommandOutput(shellCommand + " | wc -l").c_str(), nullptr, 10);
  }

  // The output of k is checked after its timing ("" when right). The costly
  // checks run in the warm-up round only.
  std::string Check(Kind k, bool warmup) {
    std::string err;
    const std::string unpack = ShellQuote(t.xdunpack);
    switch (k) {
      case kXc: case kXp: case kMc: case kXn:
        return VerifyTree(w, out, &err) ? "" : "extracted wrongly: " + err;
      case kPc:
        // This holds only while xdpack writes the same bytes for the same image and options, and
        // while Command(kPc) has the options game.cci was made with.
        if (!Cmp(outCci, in.cci)) return "its CCI differs from game.cci, written with the same options";
        if (!warmup || in.plain.empty()) return "";
        // Decoding proves that the CCI is readable and not merely equal to game.cci. Later rounds
        // can skip it, since their output has been found equal to the same file. The decoded image
        // goes to `back`, which the next MoveAside clears.
        if (!SpawnTimed(t.launcher, {{t.xdpack, "-q", outCci, back}}, true).ok) return "its CCI does not decode";
        return Cmp(back, in.plain) ? "" : "its CCI decodes to another image than game-x.iso";
      case kLc:
        return Cmp(outLz4, in.lz4) ? "" : "its output differs from game.lz4";
      case kHl: {
        if (!warmup || in.dest.empty()) return "";
        // tee keeps the very listing that is counted, so sha256sum below checks the same lines
        // without a second run of xdunpack.
        const long n = Lines(unpack + " --list --hash=sha256 " + ShellQuote(w.image) + " | tee " + ShellQuote(list));
        if (n != static_cast<long>(w.files.size()))
          return "it lists " + std::to_string(n) + " files, not " + std::to_string(w.files.size());
        // Starts as a failure, so that only a reported status of 0 passes.
        int status = -1;
        // The names in the listing are relative to the image's root, hence the cd into the
        // extraction.
        CommandOutput("cd " + ShellQuote(in.dest) + " && sha256sum -c --quiet " + ShellQuote(list), &status);
        return status == 0 ? "" : "sha256sum -c of its listing fails on an extraction";
      }
      case kDc: {
        if (!warmup) return "";
        std::istringstream a(CommandOutput(unpack + " --digest " + ShellQuote(in.cci)));
        std::istringstream b(CommandOutput(unpack + " --digest " + ShellQuote(w.image)));
        std::string da, db;
        // Takes the first word only, so whatever follows the digest on the line does not matter.
        a >> da;
        b >> db;
        // The test for an empty digest is needed because two commands that both print nothing
        // would otherwise compare equal.
        return !da.empty() && da == db ? "" : "the CCI's digest differs from the image's";
      }
      case kMf:
        // find also prints the mount point itself, hence one more than the image's entries: 100
        // directories and 100 × 599 files make 60,000, and find prints 60,001 lines. The image
        // must still be mounted here, so RunOne calls Check before its guard goes out of scope.
        if (warmup && Lines("find " + ShellQuote(mnt)) != kWideEntries + 1) return "find sees another count of entries";
        return "";
      case kLw:
        if (warmup && Lines(unpack + " --list " + ShellQuote(in.wide)) != kWideEntries) return "it lists another count of entries";
        return "";
      case kL7:
        // The three root files a0, a1 and z.
        if (warmup && Lines(unpack + " --list " + ShellQuote(Cci7())) != 3) return "it lists another count of entries";
        return "";
      default:
        return "";  // the exit status was the check
    }
  }

  // One run of k: untimed setup, the timed command, untimed checks.
  RunResult RunOne(Kind k, bool warmup) {
    RunResult r;
    std::string err;
    MoveAside();
    SettleDisk(in.dir, cfg.settle);
    // These four extract or copy into OUT, which has to exist and be empty. MoveAside has just
    // taken the old one away, so an OUT that is already there is an error.
    if ((k == kXc || k == kXp || k == kXn || k == kMc) && ::mkdir(out.c_str(), 0755) != 0) {
      r.error = "cannot create " + out + ": " + std::strerror(errno);
      return r;
    }
    for (const std::string& f : Inputs(k))
      if (!WarmFile(f, &err)) {
        r.error = err;
        return r;
      }
    if (k == kVf && !WarmTree(in.dest, &err)) {
      r.error = err;
      return r;
    }
    MountGuard guard;
    if (!Mounted(k).empty()) {
      if (!MountImage(t, Mounted(k), mnt, &err)) {
        r.error = err;
        return r;
      }
      // Set only after the mount succeeded, so a failed mount leaves the guard without a path.
      guard.mnt = mnt;
      // Must follow the mount, because mounting may itself read parts of the CCI back into the
      // page cache.
      if ((k == kR1 || k == kR7) && !DropFile(Mounted(k), &err)) {
        r.error = err;
        return r;
      }
    }
    r = SpawnTimed(t.launcher, {Command(k)}, true);
    // A command that exits well but gives wrong output becomes a failure, so its time cannot enter
    // a ratio.
    if (r.ok) {
      const std::string wrong = Check(k, warmup);
      if (!wrong.empty()) {
        r.ok = false;
        r.error = wrong;
      }
    }
    // Entries cannot be removed from a directory without write permission, so EmptyTrash would
    // fail on this tree. It is done after a failed run as well, since what was copied must go too,
    // and its result stays out of r.
    if (k == kMc) SpawnTimed(t.launcher, {{"chmod", "-R", "u+w", out}}, true);  // cp kept 0444/0555
    return r;
  }

  // Round 0 is the warm-up; round N ends up in runs[k][N - 1]. The lists are padded so that the
  // same index means the same round for every contender, which Ratios depends on.
  void RunRounds() {
    const int n = static_cast<int>(kinds.size());
    EmptyTrash();
    for (int round = 0; round <= cfg.rounds; ++round) {
      for (int i = 0; i < n; ++i) {
        // The warm-up starts with the last contender, round 1 with the first, round 2 with the
        // second. With three of them the orders are 2 0 1, then 0 1 2, then 1 2 0, so none keeps
        // the same place or cache state throughout.
        const Kind k = kinds[static_cast<size_t>((i + round + n - 1) % n)];
        if (!Running(k)) {
          // An empty result, not ok, holds the place of the round.
          if (round > 0) runs[k].push_back({});
          continue;
        }
        RunResult r = RunOne(k, round == 0);
        std::fprintf(stderr, "xdbench: formats %-9s %s %9.3f s   cpu %6.3f+%6.3f s   rss %6.1f MiB%s%s\n",
                     round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(), kId[k], r.seconds,
                     r.userSeconds, r.sysSeconds, r.maxRssKiB / 1024.0, r.ok ? "" : "   FAILED: ",
                     r.error.c_str());
        if (!r.ok) {
          why[k] = (round == 0 ? std::string("in the warm-up round: ") : "in round " + std::to_string(round) + ": ") +
                   r.error;
          notes.push_back(std::string(kId[k]) + " was dropped " + why[k]);
          // One failure discards the earlier good rounds too, so no figure rests on a contender
          // that later went wrong. Failing in round 3 leaves three empty results, and the branch
          // above adds one for each round after it.
          runs[k].clear();
          if (round > 0) runs[k].resize(static_cast<size_t>(round));
          continue;
        }
        peakKiB[k] = std::max(peakKiB[k], r.maxRssKiB);
        if (round > 0) runs[k].push_back(r);
      }
      // Takes the last contender's outputs as well, which no further run of this round would move.
      MoveAside();
      EmptyTrash();
    }
    UnmountImage(mnt);
  }

  // Per counted round: the figure's ratio of wall times (of CPU times, user
  // + sys, with cpu), or -1 where a part did not run.
  std::vector<double> Ratios(const Figure& f, bool cpu = false) const {
    // Always returns cfg.rounds values, so the report's columns line up. The -1 marks a gap and
    // must be left out before a median is taken.
    std::vector<double> v;
    for (int round = 0; round < cfg.rounds; ++round) {
      double num = 0, den = 0;
      bool all = true;
      for (const auto* side : {&f.num, &f.den})
        for (Kind k : *side) {
          // Running is tested first, so once a contender has been dropped its figures have no
          // ratio in any round.
          const bool ran = Running(k) && static_cast<size_t>(round) < runs[k].size() && runs[k][round].ok;
          all = all && ran;
          const RunResult& x = ran ? runs[k][round] : RunResult{};
          if (ran) (side == &f.num ? num : den) += cpu ? x.userSeconds + x.sysSeconds : x.seconds;
        }
      v.push_back(all && den > 0 ? num / den : -1);
    }
    return v;
  }

  // Wall times of the good rounds only; empty when the contender did not run, which callers must
  // rule out before taking a median.
  std::vector<double> Times(Kind k) const {
    std::vector<double> v;
    for (const RunResult& r : runs[k])
      if (r.ok) v.push_back(r.seconds);
    return v;
  }

  // Figure 7's bound: 4 bytes a sector of the 7 GiB image, plus 8 MiB.
  double IndexBoundMiB() const { return static_cast<double>(in.big[1].isoBytes) / 2048 * 4 / kMiB + 8; }

  // A path as the report shows it: below the workload's directory relative
  // to it, a tool by its name.
  std::string Show(const std::string& path) const {
    for (const std::string* tool : {&t.xdunpack, &t.xdpack, &t.xdmount})
      if (path == *tool) return path.substr(path.rfind('/') + 1);
    const std::string base = w.dir + "/";
    std::string s = path;
    // Searches the whole string, not just its start, because the directory can stand inside an
    // argument, as in dd's "if=" followed by the path of z.
    for (size_t at; (at = s.find(base)) != std::string::npos;) s.erase(at, base.size());
    return s;
  }

  std::string Report() const;
};

std::string Suite::Report() const {
  std::ostringstream r;
  const std::string none = "—";
  r << "## Containers, hashes, mount\n\n| # | figure | measured | CPU ratio |\n|---|---|---:|---:|\n";
  // Skips the -1 gaps, and returns -1 when nothing is left, which the table shows as a dash.
  const auto median = [](const std::vector<double>& all) {
    std::vector<double> v;
    for (double x : all)
      if (x >= 0) v.push_back(x);
    return v.empty() ? -1 : Median(v);
  };
  for (const Figure& f : kFigures) {
    const double m = median(Ratios(f)), cpu = median(Ratios(f, true));
    r << "| " << f.number << " | " << f.what << " | ";
    if (m < 0) {
      r << none << " | " << none << " |\n";
      continue;
    }
    // Figure 6c shows no CPU ratio; its contenders take milliseconds, and the reading behind the
    // mount is done by xdmount, whose CPU time is not measured.
    const std::string cpuText = " | " + (cpu >= 0 && !f.orWithin5ms ? Fixed(cpu, 2) : none) + " |\n";
    if (!f.orWithin5ms) {
      r << WithTarget(Fixed(m, 2), m, f.target, 2) << cpuText;
      continue;
    }
    // A ratio that is not negative means both sides ran at least once, so neither list is empty.
    // Only the first contender of each side is used, so a figure with this flag may have just one
    // on each. These medians are taken apart from m, so the printed quotient need not match: 4, 6,
    // 10 ms against 2, 2, 10 ms shows 6 / 2 but a ratio of 2.00.
    const double a = Median(Times(f.num[0])), b = Median(Times(f.den[0]));
    // The second test keeps tiny times from failing on the ratio alone: 7 ms against 3 ms is 2.33,
    // above 2.0, but 4 ms apart and so met.
    const bool met = m <= f.target || a - b <= 0.005;
    r << Fixed(a * 1000, 1) << " ms / " << Fixed(b * 1000, 1) << " ms = " << Fixed(m, 2) << " (≤ "
      << Fixed(f.target, 0) << "× or ≤ 5 ms apart " << (met ? "✓" : "✗") << ")" << cpuText;
  }
  for (const Memory& m : kMemory) {
    // A limit of 0 stands for the computed bound, since that depends on the image made at run
    // time.
    const double limit = m.limitMiB > 0 ? m.limitMiB : IndexBoundMiB();
    r << "| " << m.number << " | peak RSS of " << kId[m.kind] << " (`" << (m.kind == kPc ? "xdpack" : "xdunpack")
      << (m.kind == kL7 ? " --list` of the 7 GiB CCI" : m.kind == kC7 ? " --check` of the 7 GiB CCI" : "` to CCI")
      << ") | ";
    if (!Running(m.kind) || runs[m.kind].empty()) r << none << " | |\n";
    else r << WithTarget(Fixed(peakKiB[m.kind] / 1024.0, 1) + " MiB", peakKiB[m.kind] / 1024.0, limit, 1) << " | |\n";
  }
  r << "\nEach ratio is the median of the ratios taken within each of " << cfg.rounds
    << (cfg.rounds == 1 ? " counted round" : " counted rounds") << " (after one warm-up round), warm page cache; peak RSS is the largest ru_maxrss over "
       "all of a tool's runs. The CPU ratio is the same median over user + sys time of the timed processes, "
       "steadier than wall time on a busy machine; xdmount's own CPU time is not in it (Mc, Mf). Figure 5's target is its definition: the CCI's digest may take at most 1.2 × "
       "(the plain image's digest + the LZ4 decode of the same image by `lz4 -d -c game.lz4 >/dev/null`). "
       "Figure 7's bound is 4 bytes a sector of the 7 GiB image ("
    << Fixed(static_cast<double>(in.big[1].isoBytes) / 2048, 0) << " sectors) + 8 MiB = "
    << Fixed(IndexBoundMiB(), 1) << " MiB.\n\n";

  r << "Paths are relative to `" << w.dir << "`; the tools are those beside xdbench.\n\n"
    << "| contender | command | median | peak RSS | median cpu user+sys |\n|---|---|---:|---:|---:|\n";
  // Goes through every contender, also those left out, so that the table shows what each would
  // have run.
  for (int i = 0; i < kKinds; ++i) {
    const Kind k = static_cast<Kind>(i);
    std::string cmd;
    // Quoted after shortening, so the printed line reads as a shell command relative to the
    // workload's directory.
    for (const auto& a : Command(k)) cmd += (cmd.empty() ? "" : " ") + ShellQuote(Show(a));
    r << "| " << kId[k] << " | `" << cmd << "`" << (Mounted(k).empty() ? "" : " (MNT: `" + Show(Mounted(k)) + "` mounted)")
      << " | ";
    const std::vector<double> times = Times(k);
    if (!Running(k) || times.empty()) {
      r << none << " | " << none << " | " << none << " |\n";
      continue;
    }
    std::vector<double> cpu;
    for (const RunResult& x : runs[k])
      if (x.ok) cpu.push_back(x.userSeconds + x.sysSeconds);
    r << Seconds(Median(times)) << " | " << Fixed(peakKiB[k] / 1024.0, 1) << " MiB | " << Seconds(Median(cpu))
      << " |\n";
  }
  r << "\n";
  // In the order the problems arose: finding the tools, making the inputs, then choosing and
  // running.
  std::vector<std::string> all = t.notes;
  all.insert(all.end(), in.notes.begin(), in.notes.end());
  all.insert(all.end(), notes.begin(), notes.end());
  for (const auto& n : all) r << "- Note: " << n << "\n";
  if (!all.empty()) r << "\n";

  const auto mib = [](uint64_t b) { return Fixed(static_cast<double>(b) / kMiB, 1) + " MiB"; };
  struct stat st {};
  // An input that was not made has an empty path and shows as a dash. The sizes are read from disk
  // now, after the runs.
  const auto size = [&](const std::string& p) { return !p.empty() && ::stat(p.c_str(), &st) == 0 ? mib(st.st_size) : none; };
  r << "### What runs\n\n"
       "- IMAGE is the game workload's image (`" << w.image << "`, " << mib(w.imageBytes) << "); its files are "
       "generated pseudo-random bytes, so LZ4 finds almost nothing to compress. Derived once, untimed, and kept "
       "beside it in `" << in.dir << "` (made again when older than the image or the tool that wrote them): "
       "`game.cci` (`xdpack -q -j 2 --level=12 IMAGE game.cci`, " << size(in.cci) << "), `game-x.iso` (`xdpack -q "
       "IMAGE game-x.iso`: the same tree laid out as the CCI, plain, " << size(in.plain) << "), `game.lz4` (`lz4 -12 "
       "IMAGE`, " << size(in.lz4) << "), `copy.iso` (`cp IMAGE`), and in every run DEST = `dest` "
       "(`xdunpack -q --sync=none IMAGE dest`, checked with the workload's manifest).\n"
       "- The 60,000-entry image: 100 directories of 599 empty files, written with the project's image writer.\n"
       "- The big images: 1 GiB and 7 GiB, root files a0 and a1 (zeros, holes in the file) and z ("
    << mib(kBigFileBytes) << ", zeros but its last MiB, generated), whose data ends the image; each rewritten "
       "with `xdpack -q -j 2 --level=1 big-NG.iso big-NG.cci`. z's last MiB read through a mount of each CCI is "
       "checked once against the bytes it was made with.\n";
  // An offset of 0 stands for unknown.
  for (const BigImage& b : in.big)
    if (!b.cci.empty())
      r << "  - `" << b.cci << "`: image " << mib(b.isoBytes) << ", CCI " << mib(b.cciBytes) << ", z starts at "
        << (b.fileOffset ? mib(b.fileOffset) : std::string("an unknown offset")) << "\n";
  r << "- The mount contenders (Mc, Mf, R1, R7) mount with `xdmount IMAGE MNT` before the timing and unmount "
       "with `fusermount3 -u MNT` after it; every run has a fresh mount. R1 and R7 also drop the CCI's pages "
       "from the page cache (posix_fadvise) once it is mounted: they read cold, everything else warm.\n"
       "- Checks, outside the timing: Xc, Xp, Mc and Xn's trees against the manifest (count, sizes, first and "
       "last 4 KiB of every file); Pc's CCI equal to game.cci and, in the warm-up round, decoded by `xdpack -q "
       "OUT.cci back.iso` and compared with game-x.iso; Lc's output equal to game.lz4; in the warm-up round Hl's "
       "listing checked by `sha256sum -c` in DEST, Dc's digest equal to Dp's, and the entry counts of Mf, Lw and "
       "L7; Vf, Vc, C7 and the rest by their exit status.\n"
       "- xdpack flushes the image it writes before renaming it into place; lz4 does not flush.\n"
       "- Order: one warm-up round, then " << cfg.rounds << (cfg.rounds == 1 ? " counted round" : " counted rounds") << " of every contender, each round "
       "starting one contender later; before each run the previous outputs are moved aside, `sync`, and the "
       "disk is left to settle (at most " << cfg.settle << " s); after each round the outputs are removed.\n\n";

  r << "### Every counted round\n\n| contender";
  for (int i = 1; i <= cfg.rounds; ++i) r << " | round " << i;
  r << " |\n|---";
  for (int i = 0; i < cfg.rounds; ++i) r << "|---:";
  r << "|\n";
  // Only those chosen at the start, including any dropped later, whose cells are then all dashes.
  for (Kind k : kinds) {
    r << "| " << kId[k];
    for (int i = 0; i < cfg.rounds; ++i) {
      const bool ran = static_cast<size_t>(i) < runs[k].size() && runs[k][i].ok;
      r << " | " << (ran ? Fixed(runs[k][i].seconds, 3) : none);
    }
    r << " |\n";
  }
  // Added as further rows of the same table, so each ratio stands below the times of its round.
  for (const Figure& f : kFigures) {
    r << "| figure " << f.number;
    for (double x : Ratios(f)) r << " | " << (x >= 0 ? Fixed(x, 2) : none);
    r << " |\n";
  }
  // lz4 and fusermount3 have stderr merged in, so a version or an error printed there is still
  // shown; for the other two it is discarded.
  r << "\nTools: " << FirstLineOf("lz4 --version 2>&1") << "; " << FirstLineOf("sha256sum --version 2>/dev/null")
    << "; " << FirstLineOf("cmp --version 2>/dev/null") << "; " << FirstLineOf("fusermount3 --version 2>&1")
    << ".\n\n";
  return r.str();
}

}  // namespace

// The steps depend on each other: the inputs are made with the tools found, the paths need the
// inputs' directory, and the choice needs both. When no contender can run, the report is still
// written, with dashes and the reasons as notes.
std::string RunFormatsSuite(const FormatsConfig& cfg, const Workload& game) {
  Suite s(cfg, game);
  s.t = FindFormatTools(cfg.launcher, cfg.xdunpack, cfg.xdpack, cfg.xdmount);
  s.in = PrepareFormatInputs(s.t, game, cfg.settle);
  s.out = s.in.dir + "/out";
  s.outCci = s.in.dir + "/out.cci";
  s.outLz4 = s.in.dir + "/out.lz4";
  s.back = s.in.dir + "/back.iso";
  s.list = s.in.dir + "/hash-list.txt";
  s.mnt = s.in.dir + "/mnt";
  s.trash = s.in.dir + "/trash";
  s.ChooseKinds();
  if (!s.kinds.empty()) s.RunRounds();
  return s.Report();
}

}  // namespace xdbench
