// The compressed-game suite (--suite compressed): the game workload's shape
// of tree, but with contents that compress as game data does. Each 64 KiB
// region of a file is either incompressible (already-compressed media) or
// made of 16-byte pieces that often repeat earlier pieces of the same
// sector, in a proportion that varies from region to region, so that LZ4
// keeps 40-80% of it. The tree is packed with xdpack into a plain image, a
// CCI of the same layout, and a CSO of the same image (written here, block
// by block with LZ4), and each is extracted side by side in the same rounds:
//   Zp  xdunpack --sync=end gamez.iso OUT
//   Zc  xdunpack --sync=end gamez.cci OUT
//   Zs  xdunpack --sync=end gamez.cso OUT
//   Zn  xdunpack --sync=none gamez.iso OUT
//   Zm  cp -r MNT/. OUT                       (gamez.iso mounted before, untimed)
#include "compressed.h"

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "figures.h"
#include "format_inputs.h"
#include "runner.h"

namespace xdbench {
namespace {

constexpr size_t kSector = 2048;
constexpr double kMiB = 1024.0 * 1024.0;

// Adds a constant and then scrambles the bits by xor-shifts and multiplications, the steps of
// SplitMix64. It keeps no state, so the same input gives the same output, and the check after a
// run relies on that to make a file's bytes again instead of storing them.
uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Sector `sector` of the file with this seed.
void GameSector(uint64_t seed, uint64_t sector, uint8_t* out) {
  // Dividing by 32 gives all sectors of one 64 KiB stretch the same value (32 × 2048 bytes):
  // sectors 0 to 31 share one, and sector 32 starts the next. The traits drawn from it below
  // therefore hold for the whole region.
  const uint64_t region = Mix(seed ^ (sector / 32) * 0xD6E8FEB86659FD93ull);
  const bool media = region % 100 < 20;                    // a fifth stays as it is
  // The remainder runs from 0 to 49, so the share of repeated pieces lies between 30% and 79%.
  const unsigned repeat = 30 + static_cast<unsigned>((region >> 8) % 50);  // % of pieces repeated
  // The key depends on the seed and the sector number alone, so a sector can be made without
  // making those before it.
  uint64_t key = Mix(seed ^ Mix(sector));
  for (size_t piece = 0; piece < kSector / 16; ++piece) {
    key = Mix(key);
    uint8_t* p = out + piece * 16;
    // Piece 0 has nothing to copy from, and the remainder by `piece` below would divide by zero.
    // For later pieces the remainder is less than `piece`, so the source lies wholly before the
    // destination and the memcpy never overlaps: piece 5 copies one of pieces 0 to 4.
    if (!media && piece > 0 && key % 100 < repeat) {
      std::memcpy(p, out + ((key >> 8) % piece) * 16, 16);
      continue;
    }
    // A fresh piece is two words derived from the key. The key itself is left alone, as the chain
    // to the next piece goes on from it.
    const uint64_t a = Mix(key ^ 1), b = Mix(key ^ 2);
    std::memcpy(p, &a, 8);
    std::memcpy(p + 8, &b, 8);
  }
}

// Serves any byte range by making each touched sector whole and copying the part asked for. Offset
// 3000 with n = 2000 takes 1096 bytes from byte 952 of sector 1, then 904 bytes from the start of
// sector 2. The result doesn't depend on how a file is cut into calls, so writer and checker may
// use different steps.
void GameBytes(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  uint8_t sector[kSector];
  while (n > 0) {
    const size_t in = static_cast<size_t>(offset % kSector);
    const size_t take = std::min(kSector - in, n);
    GameSector(seed, offset / kSector, sector);
    std::memcpy(out, sector + in, take);
    out += take;
    offset += take;
    n -= take;
  }
}

// Returns false so that a caller can store the message and fail in one return statement. A null
// err drops the message.
bool Fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

bool WriteFileOf(const std::string& path, const FileEntry& f, std::string* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(err, "cannot create " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  // A file of size 0 skips the loop and is still created. A short write counts as a failure and
  // isn't resumed.
  for (uint64_t at = 0; ok && at < f.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), f.size - at));
    GameBytes(f.seed, at, buf.data(), n);
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    at += n;
  }
  // The close stands left of the && so that it runs even after a failed write, and its own error
  // counts too.
  ok = ::close(fd) == 0 && ok;
  return ok ? true : Fail(err, "cannot write " + path);
}

// A CSO of the image: a 24-byte header, the index, then one block a sector
// at 4-byte alignment: the bare LZ4 block and zero bytes of alignment, or
// the sector as it is when that is not shorter.
bool WriteCso(const std::string& image, const std::string& out, std::string* err) {
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(err, "cannot open " + image);
  struct stat st {};
  ::fstat(in, &st);
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  // Rounds up, so a last partial sector gets a block of its own.
  const uint64_t sectors = (bytes + kSector - 1) / kSector;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ::close(in);
    return Fail(err, "cannot create " + out);
  }
  std::vector<uint32_t> index;
  index.reserve(static_cast<size_t>(sectors + 1));
  // The sector count fixes the size of the index before anything is compressed, so data can be
  // written first and the index filled in at the end. Three sectors give 24 + 4 × 4 = 40, a
  // multiple of 4, as positions must be for the shift by 2 below to lose nothing.
  uint64_t pos = 24 + (sectors + 1) * 4;
  // The 4 spare bytes leave room for the zero bytes of alignment after a block of the greatest
  // length LZ4 can produce.
  std::vector<uint8_t> data, sector(kSector), block(LZ4_compressBound(kSector) + 4);
  bool ok = ::ftruncate(fd, static_cast<off_t>(pos)) == 0 && ::lseek(fd, static_cast<off_t>(pos), SEEK_SET) >= 0;
  for (uint64_t s = 0; ok && s < sectors; ++s) {
    // Clears what the previous sector left, so that a short read at the end of the image is padded
    // with zeros.
    std::fill(sector.begin(), sector.end(), 0);
    ok = ::pread(in, sector.data(), kSector, static_cast<off_t>(s * kSector)) >= 0;
    // Index entries count units of 4 bytes: position 40 is stored as 10.
    index.push_back(static_cast<uint32_t>(pos >> 2));
    const int c = LZ4_compress_default(reinterpret_cast<const char*>(sector.data()),
                                       reinterpret_cast<char*>(block.data()), kSector,
                                       static_cast<int>(block.size()));
    // Rounds the block up to a multiple of 4: 1001 bytes become 1004. A block of 2045 becomes
    // 2048, which is no shorter than the sector, so the sector is stored as it is.
    const size_t framed = c > 0 ? (static_cast<size_t>(c) + 3) / 4 * 4 : kSector;
    if (c > 0 && framed < kSector) {
      std::fill(block.begin() + c, block.begin() + static_cast<long>(framed), 0);
      data.insert(data.end(), block.begin(), block.begin() + static_cast<long>(framed));
    } else {
      data.insert(data.end(), sector.begin(), sector.end());
    }
    // Uses the same condition as the branch above. The two must agree, or the index drifts away
    // from where the blocks really are.
    pos += framed < kSector && c > 0 ? framed : kSector;
    // Blocks are gathered into writes of about 4 MiB, and the last sector flushes whatever is
    // left.
    if (data.size() >= (4u << 20) || s + 1 == sectors) {
      ok = ok && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      data.clear();
    }
  }
  // One entry more than there are sectors: it marks the end of the last block, since a block's
  // length is the distance to the next entry.
  index.push_back(static_cast<uint32_t>(pos >> 2));
  uint8_t h[24] = {'C', 'I', 'S', 'O', 24};
  // The image's length in bytes, least significant byte first.
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  // Second byte of a little-endian 32-bit block size: 8 here stands for 8 × 256 = 2048.
  h[17] = kSector >> 8;
  h[20] = 2;
  // The alignment shift; it has to match the `pos >> 2` used for the index entries.
  h[21] = 2;
  // Fills the gap left at the front by the ftruncate and lseek above, now that all positions are
  // known.
  ok = ok && ::pwrite(fd, h, sizeof h, 0) == 24 &&
       ::pwrite(fd, index.data(), index.size() * 4, 24) == static_cast<ssize_t>(index.size() * 4) &&
       ::fsync(fd) == 0;
  ::close(in);
  ok = ::close(fd) == 0 && ok;
  return ok ? true : Fail(err, "cannot write " + out);
}

// The order here is the order of kId and of the contenders in a round; kKinds has to stay last, as
// it sizes the arrays.
enum Kind { kZp, kZc, kZs, kZn, kZm, kKinds };
const char* const kId[kKinds] = {"Zp", "Zc", "Zs", "Zn", "Zm"};

// A ratio for the report: the time of `num` over that of `den`, which meets the target when it is
// at or below it.
struct Figure {
  const char* what;
  Kind num, den;
  double target;
};
const Figure kFigures[] = {
    {"extraction (`--sync=end`) of the CCI / of the plain image of the same bytes", kZc, kZp, 1.10},
    {"extraction (`--sync=end`) of the CSO / of the plain image of the same bytes", kZs, kZp, 1.10},
    {"`cp -r MNT/. DEST` from a fresh mount of the plain image / `xdunpack --sync=none` of it", kZm, kZn, 1.30},
};

// Holds the paths, the plan of files and the results. RunCompressedSuite sets the configuration,
// tools and paths first; then Prepare fills the plan, RunRounds the results, and Report reads them
// all.
struct Suite {
  CompressedConfig cfg;
  FormatTools t;
  std::string dir, tree, src, iso, cci, cso, out, mnt, stamp;
  std::vector<std::string> dirs;
  std::vector<FileEntry> files;
  uint64_t total = 0;
  std::vector<Kind> kinds;
  // One entry per counted round, failed runs included, so that the same index means the same round
  // for every contender. Ratios depends on this.
  std::vector<RunResult> runs[kKinds];
  std::vector<std::string> notes;

  // The only thing compared when deciding whether old inputs can be reused. A change to the
  // generated contents needs a change to this text, or stale files are kept and the warm-up check
  // compares them with other bytes.
  std::string StampText() const {
    return "xdbench gamez v1 scale=" + Fixed(cfg.scale, 6) + "\n";
  }

  // The message names the last argument but one, which is the input in the commands passed here,
  // so cmd needs at least two elements.
  bool Spawn(const std::vector<std::string>& cmd, std::string* err) {
    const RunResult r = SpawnTimed(t.launcher, {cmd}, true);
    return r.ok ? true : Fail(err, cmd[0] + " " + cmd[cmd.size() - 2] + ": " + r.error);
  }

  bool Prepare(std::string* err) {
    PlanWorkload("game", cfg.scale, dirs, files);
    // Has to run before the early return for reused inputs too: Check makes the expected bytes
    // from these seeds, and the report prints the total.
    for (FileEntry& f : files) {
      f.seed ^= 0x47414D455Aull;
      total += f.size;
    }
    std::string have;
    // A missing stamp gives an empty string, which never equals the text, so the inputs are made
    // anew.
    if (CommandOutput("cat " + ShellQuote(stamp) + " 2>/dev/null") == StampText()) {
      std::fprintf(stderr, "xdbench: reusing %s\n", dir.c_str());
      return true;
    }
    if (!RemoveTree(dir, err)) return false;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(tree.c_str(), 0755);
    std::fprintf(stderr, "xdbench: generating gamez: %zu files, %.1f MiB\n", files.size(), total / kMiB);
    // mkdir makes one level only, so a parent has to come before its children in the list. A
    // directory that could not be made shows up as a failed file creation just below.
    for (const std::string& d : dirs) ::mkdir((tree + "/" + d).c_str(), 0755);
    for (const FileEntry& f : files)
      if (!WriteFileOf(tree + "/" + f.path, f, err)) return false;
    std::fprintf(stderr, "xdbench: packing gamez (plain, CCI, CSO)\n");
    // The tree is packed once, and both the plain image and the CCI are made from that one image;
    // the CSO then copies the sectors of the plain image.
    if (!Spawn({t.xdpack, "-q", tree, src}, err) || !Spawn({t.xdpack, "-q", src, iso}, err) ||
        !Spawn({t.xdpack, "-q", "-j", "2", "--level=12", src, cci}, err) || !WriteCso(iso, cso, err))
      return false;
    RemoveTree(src, err);
    ::sync();
    // The stamp is written last, after the sync. A preparation that failed or was cut short leaves
    // none, and the next run clears the directory and starts over.
    const std::string text = StampText();
    const int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok ? true : Fail(err, "cannot write " + stamp);
  }

  std::vector<std::string> Command(Kind k) const {
    switch (k) {
      case kZp: return {t.xdunpack, "--sync=end", iso, out};
      case kZc: return {t.xdunpack, "--sync=end", cci, out};
      case kZs: return {t.xdunpack, "--sync=end", cso, out};
      case kZn: return {t.xdunpack, "--sync=none", iso, out};
      // The trailing "/." copies the contents of the mount. Without it cp would make a directory
      // inside OUT, which exists already, and the paths looked up by Check would not be found.
      default: return {"cp", "-r", mnt + "/.", out};
    }
  }
  // The file that RunOne reads into the cache before the run; the plain image serves Zm too, which
  // reads it through the mount.
  const std::string& Input(Kind k) const { return k == kZc ? cci : k == kZs ? cso : iso; }

  // The tree written: every file there with its size; in the warm-up
  // round, every byte of it.
  std::string Check(bool full) const {
    // The count catches surplus files, which the loop over the planned ones can't see.
    if (CountFiles(out) != static_cast<long>(files.size())) return "another count of files";
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    for (const FileEntry& f : files) {
      const std::string path = out + "/" + f.path;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != f.size)
        return path + ": missing or of the wrong size";
      if (!full) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      for (uint64_t at = 0; at < f.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(got.size(), f.size - at));
        GameBytes(f.seed, at, want.data(), n);
        // A file that could not be opened ends here too, as pread then returns -1.
        if (::pread(fd, got.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
            std::memcmp(got.data(), want.data(), n) != 0) {
          ::close(fd);
          return path + ": wrong bytes near " + std::to_string(at);
        }
        at += n;
      }
      ::close(fd);
    }
    return "";
  }

  // The order matters: the old output is removed and synced and the disk settles before the input
  // is read, so the input is warmed right before the run. Mounting comes after that and outside
  // the timed command.
  RunResult RunOne(Kind k, bool warmup) {
    RunResult r;
    std::string err;
    if (!RemoveTree(out, &err)) {
      r.error = err;
      return r;
    }
    ::sync();
    SettleDisk(dir, cfg.settle);
    ::mkdir(out.c_str(), 0755);
    if (!WarmFile(Input(k), &err)) {
      r.error = err;
      return r;
    }
    // Declared outside the if so that it lasts until the function returns, past the run and the
    // check. It learns the path only once the mount has worked.
    MountGuard guard;
    if (k == kZm) {
      if (!MountImage(t, iso, mnt, &err)) {
        r.error = err;
        return r;
      }
      guard.mnt = mnt;
    }
    r = SpawnTimed(t.launcher, {Command(k)}, true);
    // cp -r carries over the mode bits of the source, and a directory its owner can't write to
    // could not be emptied before the next run. The result is dropped, so this adds nothing to the
    // measured time.
    if (k == kZm) SpawnTimed(t.launcher, {{"chmod", "-R", "u+w", out}}, true);
    // A run that exits cleanly but wrote the wrong tree is turned into a failure, which keeps its
    // time out of the figures.
    if (r.ok) {
      const std::string wrong = Check(warmup);
      if (!wrong.empty()) {
        r.ok = false;
        r.error = "extracted wrongly: " + wrong;
      }
    }
    return r;
  }

  void RunRounds() {
    const size_t n = kinds.size();
    // Round 0 is the warm-up: it is checked byte by byte and its times are not kept, hence the <=
    // for cfg.rounds counted rounds.
    for (int round = 0; round <= cfg.rounds; ++round) {
      for (size_t i = 0; i < n; ++i) {
        // Shifts the start by one each round so that no contender keeps the same place: with all
        // five, round 1 runs Zc, Zs, Zn, Zm, Zp.
        const Kind k = kinds[(i + static_cast<size_t>(round)) % n];
        RunResult r = RunOne(k, round == 0);
        std::fprintf(stderr, "xdbench: gamez %-9s %s %9.3f s   cpu %6.3f+%6.3f s   rss %6.1f MiB%s%s\n",
                     round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(), kId[k], r.seconds,
                     r.userSeconds, r.sysSeconds, r.maxRssKiB / 1024.0, r.ok ? "" : "   FAILED: ",
                     r.error.c_str());
        if (!r.ok) notes.push_back(std::string(kId[k]) + " failed: " + r.error);
        if (round > 0) runs[k].push_back(r);
      }
    }
    // Clears the last output and any mount still in place.
    std::string err;
    RemoveTree(out, &err);
    UnmountImage(mnt);
  }

  // Pairs the two contenders round by round and divides within the round, leaving out rounds where
  // either failed. With times of 1.1 and 1.0 s the entry is 1.1. A zero divisor, possible for CPU
  // time, is skipped.
  std::vector<double> Ratios(const Figure& f, bool cpu) const {
    std::vector<double> v;
    for (size_t i = 0; i < runs[f.num].size() && i < runs[f.den].size(); ++i) {
      const RunResult &a = runs[f.num][i], &b = runs[f.den][i];
      if (!a.ok || !b.ok) continue;
      const double x = cpu ? a.userSeconds + a.sysSeconds : a.seconds;
      const double y = cpu ? b.userSeconds + b.sysSeconds : b.seconds;
      if (y > 0) v.push_back(x / y);
    }
    return v;
  }

  std::string Report() const;
};

std::string Suite::Report() const {
  std::ostringstream r;
  const std::string none = "—";
  const auto size = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? Fixed(st.st_size / kMiB, 1) + " MiB" : std::string("—");
  };
  r << "## Compressed game data\n\n| figure | measured | each round | CPU ratio |\n|---|---:|---|---:|\n";
  for (const Figure& f : kFigures) {
    const std::vector<double> v = Ratios(f, false), c = Ratios(f, true);
    r << "| " << f.what << " | ";
    // No round in which both contenders succeeded: the row stays, with a dash for the figure.
    if (v.empty()) {
      r << none << " | | |\n";
      continue;
    }
    std::string each;
    for (double x : v) each += (each.empty() ? "" : ", ") + Fixed(x, 2);
    r << WithTarget(Fixed(Median(v), 2), Median(v), f.target, 2) << " | " << each << " | "
      << Fixed(Median(c), 2) << " |\n";
  }
  r << "\n| contender | command | median | peak RSS | median cpu user+sys |\n|---|---|---:|---:|---:|\n";
  for (Kind k : kinds) {
    std::vector<double> s, c;
    long rss = 0;
    for (const RunResult& x : runs[k])
      if (x.ok) {
        s.push_back(x.seconds);
        c.push_back(x.userSeconds + x.sysSeconds);
        rss = std::max(rss, x.maxRssKiB);
      }
    std::string cmd;
    for (const std::string& a : Command(k)) {
      std::string shown = a;
      // Shortens paths below the suite's directory to their names, so `/w/gamez/gamez.iso` shows
      // as `gamez.iso` when dir is `/w/gamez`.
      if (shown.rfind(dir + "/", 0) == 0) shown.erase(0, dir.size() + 1);
      if (a == t.xdunpack) shown = "xdunpack";
      cmd += (cmd.empty() ? "" : " ") + shown;
    }
    // With no successful run the times show a dash, while the peak stays at its starting 0.
    r << "| " << kId[k] << " | `" << cmd << "`" << (k == kZm ? " (MNT: `gamez.iso` mounted)" : "") << " | "
      << (s.empty() ? none : Seconds(Median(s))) << " | " << Fixed(rss / 1024.0, 1) << " MiB | "
      << (c.empty() ? none : Seconds(Median(c))) << " |\n";
  }
  r << "\nThe game workload's tree (" << files.size() << " files, " << Fixed(total / kMiB, 1)
    << " MiB) with contents that compress as game data: each 64 KiB region of a file is incompressible (a "
       "fifth of them) or made of 16-byte pieces, 30-79% of which repeat an earlier piece of the sector. "
       "Made once in `" << dir << "`: `gamez.iso` (`xdpack -q` of the tree packed by xdpack, " << size(iso)
    << "), `gamez.cci` (`xdpack -q -j 2 --level=12`, the same layout, " << size(cci)
    << "), `gamez.cso` (the image's sectors with LZ4's default compressor, stored where that is not "
       "shorter, " << size(cso) << "). Warm cache: the input is read just before each run; the output is "
       "removed, `sync`, and the disk left to settle before it. " << cfg.rounds
    << " counted rounds after a warm-up round, each starting one contender later; ratios taken within a "
       "round. Checks: the count and sizes of the files written, and in the warm-up round every byte.\n\n";
  for (const std::string& n : notes) r << "- Note: " << n << "\n";
  if (!notes.empty()) r << "\n";
  return r.str();
}

}  // namespace

std::string RunCompressedSuite(const CompressedConfig& cfg) {
  Suite s;
  s.cfg = cfg;
  s.t = FindFormatTools(cfg.launcher, cfg.xdunpack, cfg.xdpack, cfg.xdmount);
  char suffix[64] = "";
  // Gives each scale a directory of its own: scale 1 uses `gamez` and 0.25 uses `gamez-x0.25`, so
  // switching between them doesn't remake the inputs.
  if (cfg.scale != 1) std::snprintf(suffix, sizeof suffix, "-x%g", cfg.scale);
  s.dir = cfg.workdir + "/gamez" + suffix;
  s.tree = s.dir + "/tree";
  s.src = s.dir + "/packed-tree.iso";
  s.iso = s.dir + "/gamez.iso";
  s.cci = s.dir + "/gamez.cci";
  s.cso = s.dir + "/gamez.cso";
  s.out = s.dir + "/out";
  s.mnt = s.dir + "/mnt";
  s.stamp = s.dir + "/stamp";
  std::string err;
  if (!s.t.pack || !s.t.sync) return "## Compressed game data\n\nLeft out: xdpack cannot write a CCI, or xdunpack has no --sync.\n\n";
  // The mount point is made only after this, because Prepare may remove the whole directory.
  if (!s.Prepare(&err)) return "## Compressed game data\n\nLeft out: " + err + "\n\n";
  ::mkdir(s.mnt.c_str(), 0755);
  // Without a working mount only Zm drops out; its ratio then has no runs and shows a dash.
  for (int k = 0; k < kKinds; ++k)
    if (k != kZm || s.t.mount) s.kinds.push_back(static_cast<Kind>(k));
  if (!s.t.mount) s.notes.push_back("Zm was left out: no xdmount or no FUSE");
  s.RunRounds();
  return s.Report();
}

}  // namespace xdbench
