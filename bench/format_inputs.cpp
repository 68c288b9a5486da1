/*
 * Finds out which tools and options are there, and makes the inputs of the format benchmarks from
 * a workload's image. FindFormatTools comes first, as its flags decide what PrepareFormatInputs
 * tries to make. An input that can't be made leaves its path empty and adds a note, and the others
 * are still made. Files from an earlier run are kept, judged by their times against their sources
 * or, for the synthetic images, by being there at all. The mount functions at the end serve the
 * check of the big images here and the compressed suite's cp run.
 */
#include "format_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "figures.h"
#include "image_writer.h"
#include "runner.h"

namespace xdbench {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;
constexpr uint64_t kSector = xdimg::kSectorSize;

bool InPath(const std::string& name) {
  // `command -v` prints something only for a name the shell can find, so any output means it is
  // there.
  return CommandOutput("command -v " + ShellQuote(name) + " 2>/dev/null").size() > 0;
}

bool Has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

struct stat StatOf(const std::string& path) {
  struct stat st {};
  // A source that can't be read counts as infinitely old, so by itself it never makes a derived
  // file stale.
  if (::stat(path.c_str(), &st) != 0) st.st_mtim = {0, 0};
  return st;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Missing, or older than any of its sources.
bool Stale(const std::string& path, const std::vector<std::string>& sources) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  for (const auto& s : sources) {
    const struct stat src = StatOf(s);
    // Equal times count as up to date; the nanoseconds decide only within the same second. Callers
    // list the tool along with the image where a new build of the tool should remake the file.
    if (src.st_mtim.tv_sec > st.st_mtim.tv_sec ||
        (src.st_mtim.tv_sec == st.st_mtim.tv_sec && src.st_mtim.tv_nsec > st.st_mtim.tv_nsec))
      return true;
  }
  return false;
}

// Runs one command untimed; on failure notes why and returns false.
bool Make(const FormatTools& t, const std::string& what, const std::vector<std::string>& cmd,
          std::vector<std::string>& notes) {
  std::fprintf(stderr, "xdbench: formats: making %s\n", what.c_str());
  RunResult r = SpawnTimed(t.launcher, {cmd}, true);
  if (!r.ok) notes.push_back("could not make " + what + ": " + r.error);
  return r.ok;
}

// A file written by a command to PATH.part, renamed into place once whole.
bool MakeVia(const FormatTools& t, const std::string& what, const std::string& path,
             std::vector<std::string> cmd, std::vector<std::string>& notes) {
  // The command writes under another name, so an interrupted run leaves no partial file at `path`
  // for Stale to accept later.
  const std::string part = path + ".part";
  for (auto& a : cmd)
    if (a == "@OUT") a = part;
  if (!Make(t, what, cmd, notes)) return false;
  std::string err;
  // The data is synced before the rename, so the final name doesn't point at contents still
  // unwritten. An empty err below means the rename was what failed, and errno tells why.
  if (!SyncFile(part, &err) || ::rename(part.c_str(), path.c_str()) != 0) {
    notes.push_back("could not make " + what + ": " + (err.empty() ? std::strerror(errno) : err));
    return false;
  }
  return true;
}

// 100 directories of 599 empty files each: 60,000 entries, every table a
// proper search tree (one table of 60,000 would be past what its 16-bit
// links reach).
bool WriteWide(const std::string& path, std::string* err) {
  std::vector<xdimg::Node> root;
  char name[32];
  for (unsigned d = 0; d < 100; ++d) {
    std::vector<xdimg::Node> files;
    // The 100 directories are entries too: (60,000 - 100) / 100 = 599 files in each.
    for (unsigned f = 0; f < (kWideEntries - 100) / 100; ++f) {
      // The directory's number is part of the name, as in f03007 for file 7 of directory 3. The
      // fixed width keeps the names unique and makes their order the same as the order of
      // creation.
      std::snprintf(name, sizeof name, "f%05u", d * 1000 + f);
      files.push_back(xdimg::File(name, ""));
    }
    std::snprintf(name, sizeof name, "d%03u", d);
    root.push_back(xdimg::Dir(name, std::move(files)));
  }
  const std::string part = path + ".part";
  if (!xdimg::WriteImage(part, root, {}, err)) return false;
  if (!SyncFile(part, err)) return false;
  if (::rename(part.c_str(), path.c_str()) != 0) {
    if (err) *err = std::string("cannot rename ") + part + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// An image of `total` bytes: one root table holding a0 and a1 (files of
// zeros, each under 4 GiB) and z, whose data ends the image. Only the tables
// and z's last MiB are written; everything else is a hole.
bool WriteBig(const std::string& path, uint64_t total, uint64_t seed, std::string* err) {
  constexpr uint32_t kRoot = xdimg::kRootTableSector;
  // File sizes go into 32-bit fields, and 0xFFFFF800 is the largest multiple of 2048 that fits in
  // one.
  constexpr uint64_t kMaxFileSectors = 0xFFFFF800ull / kSector;
  const uint64_t zSectors = kBigFileBytes / kSector;
  const uint64_t first = kRoot + 1;
  // The sectors between the table and z. The total has to be larger than the table's end plus z,
  // as the unsigned subtraction would wrap around otherwise.
  const uint64_t fill = total / kSector - first - zSectors;
  // a1 takes what a0 can't hold. The two reach just under 8 GiB together, which covers the 7 GiB
  // image; in the 1 GiB image a0 holds everything and a1 is empty.
  const uint64_t a0 = std::min(fill, kMaxFileSectors), a1 = fill - a0;
  const uint64_t zAt = first + a0 + a1;
  std::string img;
  xdimg::PutVolumeDescriptor(img, kRoot, kSector);
  xdimg::Fill(img, kRoot * kSector, kSector, 0xFF);
  // a1 at the top of the tree, a0 below it on the left, z on the right.
  const uint64_t t = kRoot * kSector;
  // Links count units of 4 bytes from the start of the table, so the entries at bytes 16 and 32
  // are links 4 and 8, and 0 means no child. An empty a1 gets start sector 0.
  xdimg::PutDirEnt(img, t, 16 / 4, 32 / 4, a1 ? static_cast<uint32_t>(first + a0) : 0,
                   static_cast<uint32_t>(a1 * kSector), xdimg::kAttrFile, "a1");
  xdimg::PutDirEnt(img, t + 16, 0, 0, static_cast<uint32_t>(first), static_cast<uint32_t>(a0 * kSector),
                   xdimg::kAttrFile, "a0");
  xdimg::PutDirEnt(img, t + 32, 0, 0, static_cast<uint32_t>(zAt), static_cast<uint32_t>(kBigFileBytes),
                   xdimg::kAttrFile, "z");
  const std::string part = path + ".part";
  // truncate extends the short file to its full length without writing, and the new part reads as
  // zeros.
  if (!xdimg::WriteFile(part, img) || ::truncate(part.c_str(), static_cast<off_t>(total)) != 0) {
    if (err) *err = std::string("cannot write ") + part + ": " + std::strerror(errno);
    return false;
  }
  // CheckThroughMount makes the same string from the same seed to compare with, so the arguments
  // have to stay alike in both places.
  const std::string tail = xdimg::GeneratedString(seed, 0, kMiB);
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 &&
                  ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(total - kMiB)) ==
                      static_cast<ssize_t>(tail.size()) &&
                  ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // Renamed only after the fsync has succeeded. PrepareBig accepts any file of this name without
  // looking at its contents.
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
    if (err) *err = std::string("cannot write ") + part + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Where z starts in the CCI's image, from `xdunpack --list -v` ("SIZE SECTOR PATH").
uint64_t FileOffsetInListing(const FormatTools& t, const std::string& image) {
  const std::string out = CommandOutput(ShellQuote(t.xdunpack) + " --list -v " + ShellQuote(image));
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    unsigned long long size = 0, sector = 0;
    char name[8] = "";
    // The width of 7 leaves room for the terminating zero in name[8]. A longer path is cut to 7
    // characters and so can't be taken for z.
    if (std::sscanf(line.c_str(), "%llu %llu %7s", &size, &sector, name) == 3 &&
        std::strcmp(name, "z") == 0)
      return sector * kSector;
    start = end + 1;
  }
  // 0 means that z was not listed. It can't be a real offset, as z lies behind the root table.
  return 0;
}

// The last MiB of z, read through a mount of the CCI, must be the bytes
// the image was made with.
bool CheckThroughMount(const FormatTools& t, const std::string& dir, const BigImage& b, std::string* err) {
  const std::string mnt = dir + "/mnt";
  MountGuard guard;
  if (!MountImage(t, b.cci, mnt, err)) return false;
  // Set only after a successful mount; MountImage cleans up after its own failures.
  guard.mnt = mnt;
  std::string got(kMiB, '\0');
  int fd = ::open((mnt + "/z").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n =
      fd < 0 ? -1 : ::pread(fd, got.data(), got.size(), static_cast<off_t>(kBigFileBytes - kMiB));
  if (fd >= 0) ::close(fd);
  // A failed open gives n = -1, and a short read is refused as well, so only a full and equal MiB
  // passes.
  if (n != static_cast<ssize_t>(kMiB) || got != xdimg::GeneratedString(b.seed, 0, kMiB)) {
    if (err) *err = "the last MiB of z read through the mount is not what the image holds";
    return false;
  }
  return true;
}

// Fills one big image's record step by step. A failure on the way leaves the later fields unset:
// no image means an empty iso, and no usable CCI means an empty cci.
void PrepareBig(const FormatTools& t, const std::string& dir, int i, BigImage& b,
                std::vector<std::string>& notes) {
  const uint64_t gib = i == 0 ? 1 : 7;
  b.iso = dir + "/big-" + std::to_string(gib) + "g.iso";
  // The seed is fixed for each size, so an image kept from an earlier run still matches the bytes
  // the mount check expects.
  b.seed = 0xB16F11E0ull + gib;
  b.fileSize = kBigFileBytes;
  std::string err;
  if (!Exists(b.iso)) {
    std::fprintf(stderr, "xdbench: formats: making %s\n", b.iso.c_str());
    if (!WriteBig(b.iso, gib * kGiB, b.seed, &err)) {
      notes.push_back("could not make the " + std::to_string(gib) + " GiB image: " + err);
      b.iso.clear();
      return;
    }
  }
  b.isoBytes = SizeOf(b.iso);
  if (!t.pack) return;
  const std::string cci = dir + "/big-" + std::to_string(gib) + "g.cci";
  // A newer xdpack makes the CCI stale too, so that it comes from the build being measured.
  if (Stale(cci, {b.iso, t.xdpack}) &&
      !Make(t, cci, {t.xdpack, "-q", "-j", "2", "--level=1", b.iso, cci}, notes))
    return;
  b.cci = cci;
  b.cciBytes = SizeOf(cci);
  b.fileOffset = FileOffsetInListing(t, cci);
  if (t.mount && !CheckThroughMount(t, dir, b, &err)) {
    notes.push_back(cci + ": " + err);
    // Only the CCI is dropped when its contents are wrong; the plain image can still be used.
    b.cci.clear();
  }
}

}  // namespace

std::string CommandOutput(const std::string& shellCommand, int* status) {
  // Writes out buffered text first, so that it appears before anything the command prints to the
  // same terminal.
  std::fflush(nullptr);
  FILE* p = ::popen(shellCommand.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return "";
  }
  std::string out;
  char buf[4096];
  // Goes on reading after about 1 MiB but drops the rest. Stopping early would leave the command
  // blocked on a full pipe or ended by a broken one.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    if (out.size() < kMiB) out.append(buf, n);
  const int rc = ::pclose(p);
  // An exit code is passed on only for a normal exit; a command ended by a signal gives -1.
  if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

FormatTools FindFormatTools(const std::string& launcher, const std::string& xdunpack,
                            const std::string& xdpack, const std::string& xdmount) {
  FormatTools t;
  t.launcher = launcher;
  t.xdunpack = xdunpack;
  t.xdpack = xdpack;
  t.xdmount = xdmount;
  // Options are detected by their names in the help text, taken from both output streams, so a
  // changed wording there can switch a feature off.
  const std::string unpackHelp = CommandOutput(ShellQuote(xdunpack) + " --help 2>&1");
  t.hash = Has(unpackHelp, "--hash");
  t.verify = Has(unpackHelp, "--verify");
  t.digest = Has(unpackHelp, "--digest");
  t.check = Has(unpackHelp, "--check");
  t.sync = Has(unpackHelp, "--sync");
  for (auto [have, name] : {std::pair{t.hash, "--hash"}, {t.verify, "--verify"}, {t.digest, "--digest"},
                            {t.check, "--check"}, {t.sync, "--sync"}})
    if (!have) t.notes.push_back("xdunpack has no " + std::string(name));
  if (::access(xdpack.c_str(), X_OK) != 0) {
    t.notes.push_back("no xdpack at `" + xdpack + "`");
  } else {
    const std::string help = CommandOutput(ShellQuote(xdpack) + " --help 2>&1");
    // CCI inputs are made with options for the level and the number of jobs, so one of the three
    // missing rules out packing altogether.
    t.pack = Has(help, "--format") && Has(help, "--level") && Has(help, "--jobs");
    if (!t.pack) t.notes.push_back("xdpack writes no CCI (no --format, --level or --jobs)");
  }
  // Checked in turn, so only the first obstacle is noted. Mounting is allowed once the program, a
  // usable device and the helper for unmounting are all there.
  if (::access(xdmount.c_str(), X_OK) != 0)
    t.notes.push_back("no xdmount at `" + xdmount + "`");
  else if (::access("/dev/fuse", R_OK | W_OK) != 0)
    t.notes.push_back("no usable /dev/fuse");
  else if (!InPath("fusermount3"))
    t.notes.push_back("no fusermount3");
  else
    t.mount = true;
  t.lz4 = InPath("lz4");
  if (!t.lz4) t.notes.push_back("no lz4 command (Debian package lz4)");
  // A missing tool here gives a note but no flag, so nothing in this function is turned off by it.
  for (const char* tool : {"sha256sum", "cmp", "cp", "dd", "find"})
    if (!InPath(tool)) t.notes.push_back(std::string("no ") + tool + " command");
  return t;
}

FormatInputs PrepareFormatInputs(const FormatTools& t, const Workload& w, double settle) {
  FormatInputs in;
  in.dir = w.dir + "/formats";
  in.image = w.image;
  if (::mkdir(in.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    in.notes.push_back("cannot create " + in.dir + ": " + std::strerror(errno));
    return in;
  }
  // The derived files, the outputs of one round and their checks: about
  // twelve times the image, plus the big images' CCIs and their z.
  struct statvfs vfs;
  // An image of 4 GiB needs 12 × 4 + 2 = 50 GiB.
  const uint64_t need = 12 * w.imageBytes + 2 * kGiB;
  // A failed statvfs doesn't stop the run. The free blocks are widened to 64 bits before the
  // multiplication, which could overflow in a narrower type.
  if (::statvfs(in.dir.c_str(), &vfs) == 0 && uint64_t{vfs.f_bavail} * vfs.f_frsize < need) {
    in.notes.push_back("not enough room in " + in.dir + " (" + Fixed(static_cast<double>(need) / kGiB, 1) +
                       " GiB needed): nothing was run");
    return in;
  }
  // Set only after the directory and the space are settled. From here on a failure costs one input
  // and not the whole set.
  in.usable = true;
  std::string err;
  const std::string cci = in.dir + "/game.cci", plain = in.dir + "/game-x.iso";
  if (t.pack) {
    if (!Stale(cci, {w.image, t.xdpack}) ||
        Make(t, cci, {t.xdpack, "-q", "-j", "2", "--level=12", w.image, cci}, in.notes))
      in.cci = cci;
    if (!Stale(plain, {w.image, t.xdpack}) || Make(t, plain, {t.xdpack, "-q", w.image, plain}, in.notes))
      in.plain = plain;
  }
  const std::string lz4 = in.dir + "/game.lz4", copy = in.dir + "/copy.iso";
  if (t.lz4 && (!Stale(lz4, {w.image}) ||
                MakeVia(t, lz4, lz4, {"lz4", "-12", "-f", "-q", w.image, "@OUT"}, in.notes)))
    in.lz4 = lz4;
  if (!Stale(copy, {w.image}) || MakeVia(t, copy, copy, {"cp", w.image, "@OUT"}, in.notes)) in.copy = copy;

  const std::string dest = in.dir + "/dest";
  // The extracted tree is made anew each time, unlike the files above, and its path is handed on
  // only after VerifyTree has accepted it.
  if (!RemoveTree(dest, &err) || ::mkdir(dest.c_str(), 0755) != 0) {
    in.notes.push_back("cannot make " + dest + ": " + (err.empty() ? std::strerror(errno) : err));
  } else if (Make(t, dest + " (an extraction)", {t.xdunpack, "-q", "--sync=none", w.image, dest}, in.notes)) {
    if (VerifyTree(w, dest, &err)) in.dest = dest;
    else in.notes.push_back(dest + " extracted wrongly: " + err);
  }

  const std::string wide = in.dir + "/wide-60000.iso";
  if (!Exists(wide)) std::fprintf(stderr, "xdbench: formats: making %s\n", wide.c_str());
  // This image depends on no other file, so being there is enough; WriteWide renames it into place
  // only when it is whole.
  if (Exists(wide) || WriteWide(wide, &err)) in.wide = wide;
  else in.notes.push_back("could not make the 60,000-entry image: " + err);

  for (int i = 0; i < 2; ++i) PrepareBig(t, in.dir, i, in.big[i], in.notes);
  ::sync();
  // Lets the writes made above die down, so that they don't fall into the first measurements.
  SettleDisk(in.dir, settle);
  return in;
}

// ---- mounts ----

bool IsMountPoint(const std::string& dir) {
  struct stat a, b;
  if (::stat(dir.c_str(), &a) != 0) return errno == ENOTCONN;  // a FUSE mount whose server is gone
  if (::stat((dir + "/..").c_str(), &b) != 0) return false;
  // A mounted directory lies on another device than its parent. The second test covers the root
  // directory, whose ".." is itself.
  return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

bool MountImage(const FormatTools& t, const std::string& image, const std::string& mnt, std::string* err) {
  if (::mkdir(mnt.c_str(), 0755) != 0 && errno != EEXIST) {
    if (err) *err = "cannot create " + mnt + ": " + std::strerror(errno);
    return false;
  }
  // Takes away a mount left from an earlier run, which the new one would otherwise be stacked
  // upon.
  UnmountImage(mnt);
  RunResult r = SpawnTimed(t.launcher, {{t.xdmount, image, mnt}}, true);
  // A successful exit alone isn't enough: without this check, reads would go to the plain
  // directory underneath.
  if (!r.ok || !IsMountPoint(mnt)) {
    if (err) *err = "cannot mount " + image + ": " + (r.ok ? "nothing is mounted" : r.error);
    UnmountImage(mnt);
    return false;
  }
  return true;
}

void UnmountImage(const std::string& mnt) {
  const std::string quoted = ShellQuote(mnt);
  // Tries up to 50 times with 100 ms between, about 5 seconds, since a mount still in use refuses
  // to go. If nothing is mounted the loop never runs, so calling this on a plain directory does no
  // harm.
  for (int i = 0; i < 50 && IsMountPoint(mnt); ++i) {
    if (std::system(("fusermount3 -u " + quoted + " 2>/dev/null").c_str()) == 0) return;
    ::usleep(100 * 1000);
  }
  // The last resort is a lazy unmount, which detaches the directory at once and finishes when the
  // last user is gone.
  if (IsMountPoint(mnt) && std::system(("fusermount3 -u -z " + quoted).c_str()) != 0)
    std::fprintf(stderr, "xdbench: cannot unmount %s\n", mnt.c_str());
}

}  // namespace xdbench
