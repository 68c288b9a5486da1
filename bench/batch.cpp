// The batch suite. Its inputs, made once below WORKDIR/batch-SCALE: 20
// trimmed plain images of generated trees (each of 6 files, 24 MiB of data
// at scale 1, half of it repeated bytes, half random), and one more of the
// same kind as the rewrite's source. Each contender is one child of the
// launcher (xdspawn), its output directory emptied and its inputs read once
// before it:
//   N1  xdpack -q -t OUT img01.iso ... img20.iso      (one run)
//   NS  20 runs of xdpack -q imgK.iso OUT/imgK.iso    (timed together)
//   O1  xdpack -q -t OUT img01.iso                    (one image's peak RSS)
//   Rp  xdpack -q -t OUT src.iso                      (a plain rewrite)
//   Vp  xdpack -q --replace -t OUT src.iso            (a fresh copy of src.iso each time)
//   Rc  xdpack -q -j 2 --format=cci -t OUT src.iso
//   Vc  xdpack -q -j 2 --format=cci --replace -t OUT src.iso
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "figures.h"
#include "runner.h"

namespace xdbench {
namespace {

constexpr int kImages = 20;

enum Kind { kN1, kNS, kO1, kRp, kVp, kRc, kVc, kKinds };
const char* const kId[kKinds] = {"N1", "NS", "O1", "Rp", "Vp", "Rc", "Vc"};

bool WriteData(const std::string& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size; done += block.size()) {
    const bool random = (done / block.size()) % 2 == 0;
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = random ? static_cast<char>(x) : static_cast<char>(seed);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
  return static_cast<bool>(out);
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Makes image `name` from a generated tree, unless it is there already.
bool MakeImage(const BatchConfig& cfg, const std::string& dir, const std::string& name, uint64_t seed) {
  const std::string image = dir + "/" + name + ".iso";
  if (::access(image.c_str(), R_OK) == 0) return true;
  const std::string tree = dir + "/tree-" + name;
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/media").c_str(), 0755);
  const uint64_t bytes = static_cast<uint64_t>(24.0 * 1024 * 1024 * cfg.scale);
  for (int f = 0; f < 6; ++f) {
    const std::string path = tree + (f < 3 ? "/media/f" : "/f") + std::to_string(f) + ".bin";
    if (!WriteData(path, bytes / 6, seed * 16 + f)) return false;
  }
  const bool ok = Shell("SOURCE_DATE_EPOCH=1000000000 " + ShellQuote(cfg.xdpack) + " -q " +
                        ShellQuote(tree) + " " + ShellQuote(image) + " >/dev/null");
  std::string err;
  RemoveTree(tree, &err);
  return ok;
}

struct Suite {
  BatchConfig cfg;
  std::string dir, out;
  std::vector<std::string> images;
  std::vector<RunResult> runs[kKinds];
  std::string why;

  std::vector<std::vector<std::string>> Commands(Kind k) const {
    const std::vector<std::string> head = {cfg.xdpack, "-q"};
    std::vector<std::vector<std::string>> c;
    auto one = [&](std::vector<std::string> more) {
      std::vector<std::string> cmd = head;
      cmd.insert(cmd.end(), more.begin(), more.end());
      c.push_back(cmd);
    };
    const std::string src = dir + "/work/src.iso";
    switch (k) {
      case kN1: {
        std::vector<std::string> args = {"-t", out};
        args.insert(args.end(), images.begin(), images.end());
        one(args);
        break;
      }
      case kNS:
        for (int i = 0; i < kImages; ++i) one({images[i], out + "/img" + std::to_string(i) + ".iso"});
        break;
      case kO1: one({"-t", out, images[0]}); break;
      case kRp: one({"-t", out, src}); break;
      case kVp: one({"--replace", "-t", out, src}); break;
      case kRc: one({"-j", "2", "--format=cci", "-t", out, src}); break;
      case kVc: one({"-j", "2", "--format=cci", "--replace", "-t", out, src}); break;
      default: break;
    }
    return c;
  }

  // Empties OUT, puts a fresh copy of the rewrite's source in place and
  // warms the inputs.
  bool Prepare(Kind k) {
    std::string err;
    RemoveTree(out, &err);
    ::mkdir(out.c_str(), 0755);
    if (!Shell("cp " + ShellQuote(dir + "/src.iso") + " " + ShellQuote(dir + "/work/src.iso") + " && sync"))
      return false;
    if (k == kN1 || k == kNS || k == kO1)
      for (const std::string& i : images) WarmFile(i, &err);
    else
      WarmFile(dir + "/work/src.iso", &err);
    return true;
  }

  bool Setup() {
    dir = cfg.workdir + "/batch-" + Fixed(cfg.scale, 3);
    out = dir + "/out";
    ::mkdir(cfg.workdir.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/work").c_str(), 0755);
    for (int i = 0; i < kImages; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "img%02d", i);
      if (!MakeImage(cfg, dir, name, static_cast<uint64_t>(i) + 1)) return false;
      images.push_back(dir + "/" + name + ".iso");
    }
    return MakeImage(cfg, dir, "src", 99);
  }

  void Run() {
    for (int round = 0; round <= cfg.rounds; ++round) {
      for (int j = 0; j < kKinds; ++j) {
        const Kind k = static_cast<Kind>((j + round) % kKinds);
        if (!Prepare(k)) {
          why = "preparing the inputs failed";
          return;
        }
        const RunResult r = SpawnTimed(cfg.launcher, Commands(k), true);
        if (!r.ok) {
          why = std::string(kId[k]) + " failed: " + r.error;
          return;
        }
        if (round > 0) runs[k].push_back(r);
      }
    }
  }

  double MedianOf(Kind k) const {
    std::vector<double> v;
    for (const RunResult& r : runs[k]) v.push_back(r.seconds);
    return Median(v);
  }
  long PeakOf(Kind k) const {
    long peak = 0;
    for (const RunResult& r : runs[k]) peak = std::max(peak, r.maxRssKiB);
    return peak;
  }
  // The median over rounds of num's time over den's, both of one round.
  double Ratio(Kind num, Kind den) const {
    std::vector<double> v;
    for (size_t i = 0; i < runs[num].size() && i < runs[den].size(); ++i)
      v.push_back(runs[num][i].seconds / runs[den][i].seconds);
    return Median(v);
  }

  std::string Report() const {
    std::ostringstream r;
    r << "## Many images in one run\n\n";
    if (!why.empty()) {
      r << "Not measured: " << why << "\n\n";
      return r.str();
    }
    r << "20 images of " << Fixed(24.0 * cfg.scale, 1) << " MiB of data each; medians of "
      << cfg.rounds << " rounds after a warm-up round, warm cache.\n\n";
    r << "| id | command | median | peak RSS |\n|---|---|---|---|\n";
    const char* what[kKinds] = {"`xdpack -q -t OUT` 20 images", "20 × `xdpack -q IMAGE OUT/IMAGE`",
                                "`xdpack -q -t OUT` 1 image", "`xdpack -q -t OUT src.iso`",
                                "`xdpack -q --replace -t OUT src.iso`",
                                "`xdpack -q -j 2 --format=cci -t OUT src.iso`",
                                "`xdpack -q -j 2 --format=cci --replace -t OUT src.iso`"};
    for (int k = 0; k < kKinds; ++k)
      r << "| " << kId[k] << " | " << what[k] << " | " << Seconds(MedianOf(static_cast<Kind>(k)))
        << " | " << Fixed(PeakOf(static_cast<Kind>(k)) / 1024.0, 1) << " MiB |\n";
    const double budget = MedianOf(kNS) + kImages * 0.050;
    r << "\n| figure | value |\n|---|---|\n";
    r << "| N1 / (NS + 20 × 50 ms) | "
      << WithTarget(Fixed(MedianOf(kN1) / budget, 2), MedianOf(kN1) / budget, 1.0, 2) << " |\n";
    r << "| Vp / Rp (`--replace`, plain) | " << WithTarget(Fixed(Ratio(kVp, kRp), 2), Ratio(kVp, kRp), 1.6, 2)
      << " |\n";
    r << "| Vc / Rc (`--replace`, CCI) | " << WithTarget(Fixed(Ratio(kVc, kRc), 2), Ratio(kVc, kRc), 1.4, 2)
      << " |\n";
    const double rss = static_cast<double>(PeakOf(kN1)) / static_cast<double>(PeakOf(kO1));
    r << "| peak RSS N1 / O1 | " << WithTarget(Fixed(rss, 2), rss, 1.1, 2) << " |\n\n";
    return r.str();
  }
};

}  // namespace

std::string RunBatchSuite(const BatchConfig& cfg) {
  Suite s;
  s.cfg = cfg;
  if (cfg.xdpack.empty() || ::access(cfg.xdpack.c_str(), X_OK) != 0) {
    s.why = "no xdpack";
    return s.Report();
  }
  if (!s.Setup()) s.why = "making the images failed";
  else s.Run();
  return s.Report();
}

}  // namespace xdbench
