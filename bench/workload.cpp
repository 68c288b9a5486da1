/*
 * Plans a reproducible set of files from a name and a scale, and keeps it on disk as an image, a
 * tree, a tar archive and a dump. Random draws fill a Plan, BuildNodes turns it into nodes for the
 * image writer, and the placements that come back give the files their offsets in the manifest.
 * PrepareWorkload reuses a directory whose stamp fits and rebuilds it through Generate otherwise;
 * the stamp is written last, so a run cut short is not reused. VerifyTree recomputes expected
 * bytes from each file's seed, so it needs no reference copy.
 */
#include "workload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include "image_writer.h"

namespace xdbench {
namespace {

constexpr uint64_t kMiB = 1 << 20;

bool Fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Uses wrapping 64-bit arithmetic only, so a seed gives the same sequence on every platform. Range
// needs lo <= hi and less than the full 64-bit span, for which hi - lo + 1 would wrap to zero.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }

 private:
  uint64_t state_;
};

uint64_t NameSeed(const std::string& name) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

size_t Scaled(size_t count, double scale) {
  // Rounds to the nearest count but keeps at least one file: 3000 at scale 0.1 gives 300, and 75
  // at 0.001 gives 1.
  return std::max<size_t>(1, static_cast<size_t>(std::llround(static_cast<double>(count) * scale)));
}

std::string Fmt(const char* format, unsigned a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

// What a workload holds before it is laid out in an image.
struct Plan {
  // Parents come before their children, so the list can be passed to mkdir in order.
  std::vector<std::string> dirs;
  std::set<std::string> known;
  std::vector<FileEntry> files;
  // One generator serves sizes and content seeds alike, so adding, dropping or reordering a draw
  // changes everything planned after it.
  Rng rng;

  explicit Plan(uint64_t seed) : rng(seed) {}

  // Adds missing parents first: "sound/voice/en" appends "sound", "sound/voice" and then itself.
  // The empty path is the root, which is not listed.
  void AddDir(const std::string& path) {
    if (path.empty() || known.count(path)) return;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) AddDir(path.substr(0, slash));
    known.insert(path);
    dirs.push_back(path);
  }
  // The caller has drawn the size by now, and the seed is drawn here. The offset stays 0 until
  // Generate learns it from the image writer.
  void AddFile(const std::string& dir, const std::string& name, uint64_t size) {
    AddDir(dir);
    FileEntry f;
    f.path = dir.empty() ? name : dir + "/" + name;
    f.size = size;
    f.seed = rng.Next();
    files.push_back(std::move(f));
  }
};

// A game disc: a few very large archives and movies, some tens of level and
// texture packs of a few MiB, and thousands of small assets in a dozen
// directories.
Plan PlanGame(double scale, uint64_t seed) {
  Plan p(seed);
  const struct { const char* dir; const char* name; uint64_t mib; } big[] = {
      {"", "data.pak", 298}, {"media/movies", "intro.xmv", 263}, {"media/audio", "music.xwb", 221}};
  // Scale changes the size of these three, while for the groups below it changes the number of
  // files. At 0.5 data.pak gets 149 MiB plus up to 65,535 random bytes.
  for (const auto& b : big)
    p.AddFile(b.dir, b.name,
              static_cast<uint64_t>(std::llround(static_cast<double>(b.mib * kMiB) * scale)) +
                  p.rng.Range(0, 65535));

  const size_t mid = Scaled(75, scale);
  const struct { const char* dir; const char* format; } midGroups[] = {
      {"maps", "level%02u.map"}, {"textures/packs", "pack%02u.xpr"}, {"sound/banks", "bank%02u.xwb"}};
  p.AddFile("", "default.xbe", p.rng.Range(2 * kMiB, 14 * kMiB));
  // Starts at 1 because default.xbe is already one of the mid files. The three groups take turns:
  // i = 4 gives group 0 and number 2, so maps/level02.map.
  for (size_t i = 1; i < mid; ++i) {
    const auto& g = midGroups[(i - 1) % 3];
    p.AddFile(g.dir, Fmt(g.format, static_cast<unsigned>((i - 1) / 3 + 1)),
              p.rng.Range(2 * kMiB, 14 * kMiB));
  }

  const struct { const char* dir; const char* format; } smallGroups[] = {
      {"ui/fonts", "font_%04u.xpr"},      {"ui/menus", "menu_%04u.xur"},
      {"ui/hud", "hud_%04u.xpr"},         {"scripts", "script_%04u.lua"},
      {"scripts/ai", "brain_%04u.lua"},   {"config", "cfg_%04u.ini"},
      {"textures/icons", "icon_%04u.dds"}, {"textures/decals", "decal_%04u.dds"},
      {"sound/sfx", "sfx_%04u.wav"},      {"sound/voice/en", "line_%04u.wma"},
      {"sound/voice/fr", "line_%04u.wma"}, {"strings", "str_%04u.txt"}};
  constexpr size_t kGroups = sizeof smallGroups / sizeof smallGroups[0];
  // All twelve directories are made up front, so they exist even when a small scale leaves some
  // without files.
  for (const auto& g : smallGroups) p.AddDir(g.dir);
  unsigned counters[kGroups] = {};
  const size_t small = Scaled(3000, scale);
  for (size_t i = 0; i < small; ++i) {
    const size_t g = static_cast<size_t>(p.rng.Range(0, kGroups - 1));
    p.AddFile(smallGroups[g].dir, Fmt(smallGroups[g].format, ++counters[g]), p.rng.Range(200, 65536));
  }
  return p;
}

// Many small files: 0 to 8 KiB each, spread evenly over 40 directories
// (eight top-level ones with four subdirectories each).
Plan PlanSmall(double scale, uint64_t seed) {
  Plan p(seed);
  std::vector<std::string> dirs;
  for (unsigned s = 0; s < 8; ++s) {
    const std::string top = Fmt("set%02u", s);
    dirs.push_back(top);
    for (char sub : {'a', 'b', 'c', 'd'}) dirs.push_back(top + "/" + sub);
  }
  for (const auto& d : dirs) p.AddDir(d);
  const size_t count = Scaled(20000, scale);
  // Files go round the 40 directories in turn, so 20,000 files make 500 in each; f00040.dat lands
  // in set00 again, beside f00000.dat.
  for (size_t i = 0; i < count; ++i)
    p.AddFile(dirs[i % dirs.size()], Fmt("f%05u.dat", static_cast<unsigned>(i)), p.rng.Range(0, 8192));
  return p;
}

// The children list of the directory at `path` below root, made as needed.
std::vector<xdimg::Node>* ChildrenOf(std::vector<xdimg::Node>& root, const std::string& path) {
  // The result points into a vector inside the tree, so it must be used before the next directory
  // is added, as a growing list may move the nodes in it.
  std::vector<xdimg::Node>* level = &root;
  size_t start = 0;
  // Takes one path part per round: "media/movies" gives "media", then "movies", and start ends at
  // 13, past the 12 characters. An empty path gives the root's own list.
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    auto it = std::find_if(level->begin(), level->end(),
                           [&](const xdimg::Node& n) { return n.isDir && n.name == part; });
    if (it == level->end()) {
      level->push_back(xdimg::Dir(part, {}));
      it = level->end() - 1;
    }
    level = &it->children;
    start = slash + 1;
  }
  return level;
}

std::vector<xdimg::Node> BuildNodes(const Plan& p) {
  std::vector<xdimg::Node> root;
  for (const auto& d : p.dirs) ChildrenOf(root, d);
  for (const auto& f : p.files) {
    const size_t slash = f.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : f.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    // Generate has refused sizes above 32 bits before this, so the cast loses nothing.
    ChildrenOf(root, dir)->push_back(xdimg::GenFile(name, static_cast<uint32_t>(f.size), f.seed));
  }
  return root;
}

// PrepareWorkload compares this text as a whole, so a change in any part forces a rebuild. Raise
// the version when planning changes; otherwise directories with the old contents are still reused.
std::string StampText(const std::string& name, double scale) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "xdbench workload v2 name=%s scale=%.6g seed=0x%016llx\n", name.c_str(),
                scale, static_cast<unsigned long long>(kWorkloadSeed));
  return buf;
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool WriteManifest(const Workload& w, std::string* err) {
  std::ofstream out(w.manifest, std::ios::binary | std::ios::trunc);
  out << "# xdbench manifest v1: D<TAB>dir, F<TAB>path<TAB>image offset<TAB>size<TAB>seed\n";
  for (const auto& d : w.dirs) out << "D\t" << d << "\n";
  for (const auto& f : w.files)
    out << "F\t" << f.path << "\t" << f.offset << "\t" << f.size << "\t" << f.seed << "\n";
  // Closing flushes the buffered rest, so a full disk shows up in the stream state tested next.
  // Paths must hold no tab or newline, since ReadManifest splits on them.
  out.close();
  return out ? true : Fail(err, "cannot write " + w.manifest);
}

bool ReadManifest(Workload& w, std::string* err) {
  std::ifstream in(w.manifest, std::ios::binary);
  if (!in) return Fail(err, Errno("cannot open", w.manifest));
  std::string line;
  w.dirs.clear();
  w.files.clear();
  w.totalBytes = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // The tag and the field count must both fit: two for a directory, five for a file. A line that
    // fits neither fails the whole manifest, and PrepareWorkload then rebuilds the workload.
    if (fields[0] == "D" && fields.size() == 2) {
      w.dirs.push_back(fields[1]);
    } else if (fields[0] == "F" && fields.size() == 5) {
      FileEntry f;
      f.path = fields[1];
      f.offset = std::stoull(fields[2]);
      f.size = std::stoull(fields[3]);
      f.seed = std::stoull(fields[4]);
      w.totalBytes += f.size;
      w.files.push_back(std::move(f));
    } else {
      return Fail(err, w.manifest + ": unreadable line: " + line);
    }
  }
  return true;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A full-disc dump as the XGD1 discs are dumped: the game partition's
// filesystem at kDumpOffset, the bytes before it a hole (a real dump holds
// the video partition there, which nothing reads).
bool WriteDump(const std::string& image, const std::string& dump, std::string* err) {
  int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(err, Errno("cannot open", image));
  int out = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return Fail(err, Errno("cannot create", dump));
  }
  std::string buf(kMiB, '\0');
  bool ok = ::ftruncate(out, static_cast<off_t>(kDumpOffset)) == 0 || Fail(err, Errno("cannot size", dump));
  for (uint64_t at = 0; ok;) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = Fail(err, Errno("cannot read", image));
    if (n <= 0) break;
    if (::pwrite(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(kDumpOffset + at)) != n)
      ok = Fail(err, Errno("cannot write", dump));
    at += static_cast<uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0 && ok) ok = Fail(err, Errno("cannot close", dump));
  return ok;
}

bool Generate(Workload& w, const std::string& launcher, std::string* err) {
  std::string rmErr;
  // Clears out whatever an earlier or broken-off run left, its stamp included, so that mkdir finds
  // the name free.
  if (!RemoveTree(w.dir, &rmErr)) return Fail(err, rmErr);
  if (::mkdir(w.dir.c_str(), 0755) != 0) return Fail(err, Errno("cannot create directory", w.dir));

  // Has to match the seed in PlanWorkload, or the two would plan different files for one name.
  const uint64_t seed = kWorkloadSeed ^ NameSeed(w.name);
  Plan plan = w.name == "game" ? PlanGame(w.scale, seed) : PlanSmall(w.scale, seed);
  uint64_t total = 0;
  for (const auto& f : plan.files) {
    // The nodes are given sizes as 32-bit numbers. At scale 14, data.pak alone would need 4172
    // MiB, above the limit of 4096, and is refused.
    if (f.size > std::numeric_limits<uint32_t>::max())
      return Fail(err, f.path + ": too large at this scale");
    total += f.size;
  }
  std::fprintf(stderr, "xdbench: generating %s: %zu files, %zu directories, %.1f MiB\n", w.name.c_str(),
               plan.files.size(), plan.dirs.size(), static_cast<double>(total) / kMiB);

  const std::vector<xdimg::Node> nodes = BuildNodes(plan);
  std::vector<xdimg::EntryPlacement> placements;
  xdimg::WriteOptions opt;
  opt.placements = &placements;
  std::string werr;
  if (!xdimg::WriteImage(w.image, nodes, opt, &werr)) return Fail(err, "writing the image: " + werr);

  std::unordered_map<std::string, const xdimg::EntryPlacement*> where;
  for (const auto& pl : placements) where[pl.path] = &pl;
  for (auto& f : plan.files) {
    auto it = where.find(f.path);
    if (it == where.end() || it->second->size != f.size)
      return Fail(err, "the image writer placed " + f.path + " unexpectedly");
    f.offset = f.size == 0 ? 0 : uint64_t{it->second->sector} * xdimg::kSectorSize;
  }
  // Sorting by offset lets FloorCopy read the image front to back. Empty files share offset 0 and
  // come first, in planning order because the sort is stable.
  std::stable_sort(plan.files.begin(), plan.files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.offset < b.offset; });

  if (!xdimg::WriteTree(w.tree, nodes, &werr)) return Fail(err, "writing the tree: " + werr);
  RunResult tar = SpawnTimed(launcher, {{"tar", "-cf", w.tar, "-C", w.tree, "."}}, false);
  if (!tar.ok) return Fail(err, "making the tar archive: " + tar.error);
  if (!WriteDump(w.image, w.dump, err)) return false;

  w.dirs = plan.dirs;
  w.files = std::move(plan.files);
  w.totalBytes = total;
  if (!WriteManifest(w, err)) return false;
  // The data must be on disk before the stamp vouches for it: fsync for these four, and sync for
  // the many files of the tree.
  for (const std::string* path : {&w.image, &w.tar, &w.manifest, &w.dump})
    if (!SyncFile(*path, err)) return false;
  ::sync();

  const std::string stamp = StampText(w.name, w.scale);
  int fd = ::open(w.stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(err, Errno("cannot create", w.stamp));
  bool ok = ::write(fd, stamp.data(), stamp.size()) == static_cast<ssize_t>(stamp.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  return ok ? true : Fail(err, Errno("cannot write", w.stamp));
}

}  // namespace

bool KnownWorkload(const std::string& name) { return name == "game" || name == "small"; }

// Any name but "game" is planned as "small", so check it with KnownWorkload first. The offsets
// stay 0, as no image is written.
void PlanWorkload(const std::string& name, double scale, std::vector<std::string>& dirs,
                  std::vector<FileEntry>& files) {
  const uint64_t seed = kWorkloadSeed ^ NameSeed(name);
  Plan plan = name == "game" ? PlanGame(scale, seed) : PlanSmall(scale, seed);
  dirs = std::move(plan.dirs);
  files = std::move(plan.files);
}

// The numbers describe scale 1 and are fixed text, so they must follow changes in PlanGame and
// PlanSmall.
std::string WorkloadShape(const std::string& name) {
  if (name == "game")
    return "3 files of 221-298 MiB, 75 files of 2-14 MiB, 3,000 files of 200 B-64 KiB in 12 "
           "directories (some nested)";
  return "20,000 files of 0-8 KiB in 40 directories (8 top-level, 4 below each)";
}

bool PrepareWorkload(const std::string& name, double scale, const std::string& workdir,
                     const std::string& launcher, Workload& w, std::string* err) {
  w = Workload{};
  w.name = name;
  w.scale = scale;
  char suffix[64] = "";
  // Keeps scales apart: 0.1 gives "game-x0.1" and 1 gives plain "game".
  if (scale != 1) std::snprintf(suffix, sizeof suffix, "-x%g", scale);
  w.dir = workdir + "/" + name + suffix;
  w.image = w.dir + "/image.xiso";
  w.tar = w.dir + "/tree.tar";
  w.manifest = w.dir + "/manifest.tsv";
  w.stamp = w.dir + "/stamp";
  w.tree = w.dir + "/tree";
  w.dump = w.dir + "/dump.iso";
  w.out = w.dir + "/out";
  w.copy = w.dir + "/copy.xiso";
  w.packed = w.dir + "/packed.xiso";
  w.tarOut = w.dir + "/tree-out.tar";
  w.rewritten = w.dir + "/rewritten.xiso";
  w.dumpCopy = w.dir + "/dump-copy.iso";

  std::string stamp;
  // ReadManifest comes last because it fills w; it gets no err since a failure here only leads to
  // Generate, which sets the lists again.
  const bool reuse = ReadWhole(w.stamp, stamp) && stamp == StampText(name, scale) &&
                     ::access(w.image.c_str(), R_OK) == 0 && ::access(w.tar.c_str(), R_OK) == 0 &&
                     ::access(w.tree.c_str(), R_OK) == 0 && ::access(w.dump.c_str(), R_OK) == 0 &&
                     ReadManifest(w, nullptr);
  if (reuse) {
    std::fprintf(stderr, "xdbench: reusing %s (%zu files, %.1f MiB)\n", w.dir.c_str(), w.files.size(),
                 static_cast<double>(w.totalBytes) / kMiB);
  } else if (!Generate(w, launcher, err)) {
    return false;
  }
  w.imageBytes = FileSize(w.image);
  w.tarBytes = FileSize(w.tar);
  w.dumpBytes = FileSize(w.dump);
  return true;
}

bool VerifyTree(const Workload& w, const std::string& outDir, std::string* err) {
  // The count catches extra files, which the loop below would not see; the -1 of a failed walk
  // never matches.
  const long count = CountFiles(outDir);
  if (count != static_cast<long>(w.files.size()))
    return Fail(err, outDir + " holds " + std::to_string(count) + " files, expected " +
                         std::to_string(w.files.size()));
  constexpr size_t kProbe = 4096;
  std::string got(kProbe, '\0'), want(kProbe, '\0');
  for (const auto& f : w.files) {
    const std::string path = outDir + "/" + f.path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(err, Errno("cannot open", path));
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == f.size;
    if (!ok) {
      ::close(fd);
      return Fail(err, path + ": wrong size");
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kProbe, f.size));
    // Probes the first and last 4096 bytes: for a file of 10,000 bytes, at 0 and 5904. A file of
    // 4096 bytes or fewer is checked whole, both times from 0, and an empty one by its size alone.
    for (uint64_t at : {uint64_t{0}, f.size - n}) {
      if (n == 0) break;
      xdimg::GeneratedBytes(f.seed, at, want.data(), n);
      if (::pread(fd, got.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
          std::memcmp(got.data(), want.data(), n) != 0) {
        ::close(fd);
        return Fail(err, path + ": wrong contents near byte " + std::to_string(at));
      }
    }
    ::close(fd);
  }
  return true;
}

}  // namespace xdbench
