/*
 * Converts a list of sources to images one after another, going on past those that fail. PackMany
 * plans the items; ProcessItem settles what happens when an output exists, Convert writes the
 * image, and Finish compares digests and, when replacing, removes the source. What became of an
 * item comes back as an ItemEnd, which Count adds to the shared BatchRun and prints. A source is
 * removed or renamed over only after the output's digest has matched its own.
 */
#include "pack/pack_many.h"

#include <algorithm>
#include <cstdlib>

#include "pack/batch_plan.h"
#include "pack/content_digest.h"
#include "pack/data_tap.h"
#include "digest.h"
#include "open.h"
#include "common/progress.h"
#include "common/console.h"
#include "host/host.h"

namespace xd {

// Names the first option set in the order tested, so -r together with --force reports -r; empty
// when none is set.
std::string BatchOptions::SingleConflict() const {
  const char* name = recursive ? "-r" : force ? "--force" : skipExisting ? "--skip-existing"
                     : replace ? "--replace" : verify ? "--verify" : nullptr;
  if (name == nullptr) return std::string();
  return std::string(name) + " takes -t DIR or --in-place";
}

// Returns the first conflict found, or an empty string when the options can be used together. The
// disk is asked last, once the options themselves agree.
std::string CheckBatchOptions(const BatchOptions& b, const PackSettings& o,
                              const std::vector<std::string>& sources) {
  (void)o;
  if (b.targetGiven && b.inPlace) return "-t and --in-place exclude each other";
  if (b.targetGiven && b.target.empty()) return "the target directory is empty";
  if (b.force && b.skipExisting) return "--force and --skip-existing exclude each other";
  if (sources.empty()) return "no SOURCE given";
  if (b.targetGiven && !HostIsDir(b.target, b.target.size()))
    return "target '" + b.target + "' is not a directory";
  return std::string();
}

namespace {

enum class Ended { Written, Skipped, Failed };

// Failed by default, so that an outcome left unfilled counts as a failure.
struct ItemEnd {
  Ended ended = Ended::Failed;
  std::string what;
  uint64_t in = 0, out = 0;  // Written: bytes of the source and of the output
};

ItemEnd Failed(const std::string& why) { return {Ended::Failed, "failed: " + why}; }

// The run's counts and its progress line.
struct BatchRun {
  const PackSettings& o;
  const BatchOptions& b;
  size_t sources = 0, ended = 0;
  // doneBytes grows by a source's planned size once it has ended; current counts what has been
  // copied of the one in hand, and currentCap is that one's planned size.
  uint64_t totalBytes = 0, doneBytes = 0, current = 0, currentCap = 0;
  bool progress = false;
  // A negative drawn means no line has been drawn yet, so the first is not held back.
  double started = 0, drawn = -1;
  size_t written = 0, skipped = 0, failed = 0;
  uint64_t in = 0, out = 0;
};

void Draw(BatchRun& r) {
  if (!r.progress) return;
  const double now = HostNow();
  if (r.drawn >= 0 && now - r.drawn < 0.1) return;
  r.drawn = now;
  // The cap keeps a source from taking more than its share: with 300 bytes done and 120 copied of
  // a source planned at 100, this gives 400, not 420.
  const uint64_t done = r.doneBytes + std::min(r.current, r.currentCap);
  HostStatus(std::to_string(r.ended) + " of " + std::to_string(r.sources) + " sources  " +
             ProgressLine(done, r.totalBytes, now - r.started));
}

// The copy calls this through outerTick, with the BatchRun that Convert stored as outerContext.
// bytes is added up, so it must be the amount since the last call, not a running total.
void RunTick(void* context, uint64_t bytes) {
  BatchRun& r = *static_cast<BatchRun*>(context);
  r.current += bytes;
  Draw(r);
}

uint64_t SizeOfFiles(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const std::string& p : paths) {
    uint64_t size = 0;
    // A path that names no regular file adds nothing.
    if (HostKindOf(p, &size) == HostKind::File) total += size;
  }
  return total;
}

// The ids of what stands at an output's name and its parts' names.
std::vector<HostFileId> ExistingOutput(const std::string& output) {
  std::vector<HostFileId> ids;
  for (uint64_t k = 0;; ++k) {
    const std::string path = k == 0 ? output : SplitPartPath(output, k);
    Fd f;
    HostFileId id;
    // The plain name may be absent while parts stand, so a miss at k 0 goes on to the parts; from
    // k 1 on, the first name that is missing or does not open ends the search.
    if (HostKindOf(path) != HostKind::Missing && HostOpenRead(path, f, &id) == 0) ids.push_back(id);
    else if (k > 0) break;
  }
  return ids;
}

bool AmongIds(const std::vector<HostFileId>& ids, const HostFileId& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const HostFileId& o) { return SameFile(o, id); });
}

// Creates the directory and those above it that are missing.
int MakeDirs(const std::string& dir) {
  // Tries each prefix that ends before a separator, then the whole: a/b/c gives a, a/b and a/b/c.
  // Starting at 1 passes over the empty prefix of an absolute path, and an empty dir makes nothing
  // and succeeds.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && !IsSep(dir[at])) continue;
    const std::string part = dir.substr(0, at);
    if (IsDriveDesignator(part) || HostIsDir(part, part.size())) continue;
    if (HostMakeDir(part, part.size()) == MakeDirResult::Failed) return 1;
  }
  return 0;
}

void RemoveAll(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    HostRemove(p);
    HostUntrackTemp(p);
  }
}

std::string Sizes(uint64_t in, uint64_t out) {
  std::string line = ByteText(static_cast<double>(in)) + " -> " + ByteText(static_cast<double>(out));
  // The percentage is left out for an empty source, which would mean dividing by zero; 200 bytes
  // in and 50 out give 25%.
  if (in > 0) line += " (" + std::to_string(out * 100 / in) + "%)";
  return line;
}

// A test's way to make one source's digest come out wrong: the source as
// shown in XDPACK_TEST_DIGEST_MISMATCH.
void TestMismatch(const BatchItem& item, std::string& digest) {
  const char* which = std::getenv("XDPACK_TEST_DIGEST_MISMATCH");
  // Changing one digit is enough to make the comparison fail. An empty digest stays empty, since
  // that already means it could not be taken.
  if (which != nullptr && item.shown == which && !digest.empty())
    digest[0] = digest[0] == '0' ? '1' : '0';
}

// The names a verified output written under a temporary name takes.
std::vector<std::string> FinalNames(const std::string& output, size_t parts) {
  std::vector<std::string> names;
  // A single part takes the plain name. With three parts no file does: they take the names
  // SplitPartPath gives for 1, 2 and 3.
  if (parts == 1) names.push_back(output);
  for (size_t k = 0; parts > 1 && k < parts; ++k) names.push_back(SplitPartPath(output, k + 1));
  return names;
}

// Compares the output's digest with the source's: empty when they match,
// else why not.
std::string Verify(PackRunState& s, const DataTap& tap, const BatchItem& item,
                   const std::vector<std::string>& parts) {
  std::string want = SourceDigest(s, tap);
  TestMismatch(item, want);
  // An empty digest means failure on either side, so both are ruled out before the comparison: two
  // empty ones would match.
  if (want.empty()) return "the source's digest could not be taken";
  std::string why;
  const std::string got = ImageFileDigest(parts.front(), &why);
  if (got.empty()) return why;
  if (got != want) return "its content digest differs from the source's";
  return std::string();
}

// Renames a verified output written under a temporary name over its
// source; returns the error, naming the file, or empty.
std::string TakePlace(const std::vector<std::string>& temps, const std::vector<std::string>& names) {
  for (size_t k = 0; k < temps.size(); ++k) {
    if (int err = HostRename(temps[k], names[k]); err != 0)
      return "renaming " + temps[k] + " to " + names[k] + ": " + HostErrorText(err);
    // Untracked only after its rename, so that a file still under its temporary name stays
    // tracked.
    HostUntrackTemp(temps[k]);
  }
  return std::string();
}

// Flushes a directory's entries (the output's name) to stable storage: its
// own flush where the host opens directories, else its filesystem's.
int SyncDirectory(const std::string& dir) {
  Fd f;
  if (HostOpenRead(dir, f) != 0) return HostSyncFilesystem(dir, dir.size());
  return HostSync(f.Get());
}

// The identity of the file a path names now (links followed); false when
// it names none that opens.
bool CurrentId(const std::string& path, HostFileId& id) {
  Fd f;
  uint64_t size = 0;
  return HostOpenImage(path, f, size, id) == 0;
}

// --replace: the output verified, flushed with its directory, then the
// source's files removed. A source path that names one of the output's
// files, however differently spelled, is the output now and stays: what a
// path names decides, never how it is written.
std::string RemoveSource(PackRunState& s, const BatchItem& item,
                         const std::vector<std::string>& kept) {
  // An empty outDir stands for the current directory.
  const std::string dir = item.outDir.empty() ? std::string(".") : item.outDir;
  // The flush comes before any removal: if the power failed after the source was gone but before
  // the output's name reached the disk, neither might be left.
  if (int err = SyncDirectory(dir); err != 0)
    return "flushing " + dir + " to stable storage: " + HostErrorText(err) + "; source kept";
  std::vector<HostFileId> keptIds;
  for (const std::string& k : kept) {
    // From here on the output stays even if a later step fails, so it no longer counts as
    // temporary.
    HostUntrackTemp(k);
    HostFileId id;
    if (!CurrentId(k, id)) return "the output " + k + " cannot be opened; source kept";
    keptIds.push_back(id);
  }
  std::vector<std::string> parts;
  // The paths are copied out first because they are reached through s.image, which is closed
  // before the removal: some hosts refuse to remove a file that is still open.
  for (const SourcePart& p : s.image.source->Parts()) parts.push_back(p.path);
  CloseImage(s.image);
  for (const std::string& p : parts) {
    HostFileId id;
    // When x.iso was converted over itself, its path now opens the new file, whose id is in
    // keptIds, and it is left alone. A path that no longer opens goes on to HostRemove, whose
    // error is then reported.
    if (CurrentId(p, id) && AmongIds(keptIds, id)) continue;
    if (int err = HostRemove(p); err != 0) return "removing " + p + ": " + HostErrorText(err);
  }
  return std::string();
}

// --skip-existing: the output stands. With --replace the source goes only
// when that output holds what the source holds.
ItemEnd SkipExisting(const BatchRun& run, const BatchItem& item) {
  // Without --replace nothing is read: that the output exists is enough.
  if (!run.b.replace || item.dir) return {Ended::Skipped, "skipped, it exists"};
  PackRunState s;
  std::string why;
  std::vector<uint8_t> buffer;
  if (!OpenAndJudge(item.source, Acceptance::Signed, s.image, s.vd).taken)
    return Failed("it exists, and the source cannot be read to verify it; source kept");
  if (!s.image.source->missingPart.empty())
    return Failed("it exists, and " + s.image.source->missingPart + " is missing; source kept");
  // No copy was made in this case, so there is no tap to take a digest from, and the source's
  // files are read here for their hashes.
  auto read = [&](const DirEnt& ent) { return HashFileData(s.image, ent, HashAlg::Sha256, buffer); };
  std::string want = TreeDigest(s.image, s.vd, read);
  TestMismatch(item, want);
  const std::string got = ImageFileDigest(item.output, &why);
  // Only want needs the test for empty: an empty got differs from any digest that was taken.
  if (want.empty() || got != want)
    return Failed("it exists and does not verify against the source; source kept");
  const std::vector<std::string> kept = FinalNames(item.output, 1);
  if (std::string err = RemoveSource(s, item, kept); !err.empty()) return Failed(err);
  return {Ended::Skipped, "skipped, it exists; verified, source removed"};
}

// The output written, checked and put in place; the source removed when asked.
ItemEnd Finish(BatchRun& run, PackRunState& s, const DataTap& tap, const BatchItem& item,
               const std::vector<std::string>& parts, bool self, ItemEnd end) {
  // Until they are verified the parts count as temporary files, even when they already bear their
  // final names.
  for (const std::string& p : parts) HostTrackTemp(p);
  if (std::string why = Verify(s, tap, item, parts); !why.empty()) {
    RemoveAll(parts);
    return Failed("not verified: " + why + "; output removed, source kept");
  }
  std::vector<std::string> names = parts;
  // With self, the parts still have the name Convert made up. Renaming them destroys the source,
  // so it has to wait until Verify has read both.
  if (self) {
    names = FinalNames(item.output, parts.size());
    if (std::string err = TakePlace(parts, names); !err.empty()) {
      RemoveAll(parts);
      return Failed(err + "; source kept");
    }
  }
  end.what += ", verified";
  if (!run.b.replace) {
    for (const std::string& p : names) HostUntrackTemp(p);
    return end;
  }
  // names rather than parts: after TakePlace the temporary names no longer exist, and RemoveSource
  // has to open what it keeps.
  if (std::string err = RemoveSource(s, item, names); !err.empty()) return Failed(err);
  end.what += self ? ", in the source's place" : ", source removed";
  return end;
}

ItemEnd Convert(BatchRun& run, const BatchItem& item, bool self) {
  // The source must stay readable while it is copied, so an output that would land on it is
  // written beside it: game.iso becomes game.xdpack-new.iso. This relies on item.output ending in
  // four characters of extension, as .iso and .cci do.
  const std::string writePath =
      self ? item.output.substr(0, item.output.size() - 4) + ".xdpack-new" +
                 item.output.substr(item.output.size() - 4)
           : item.output;
  PackRunState s;
  s.sink = run.o.sink;
  s.quiet = true;
  s.keepLayout = run.o.keepLayout;
  DataTap tap;
  // s holds a plain pointer to tap, so both live in this frame until Finish has returned.
  if (run.b.verify) s.tap = &tap;
  s.outerTick = RunTick;
  s.outerContext = &run;
  PackSettings o = run.o;
  // The image's own progress line is off because the run draws one for all sources, fed by
  // RunTick.
  o.noProgress = true;
  const PackImageResult r = PackImage(s, o, item.source, writePath);
  // A failed source leaves no output behind that a rerun could take for a
  // complete one.
  if (r.end == PackImageResult::Usage) {
    RemoveAll(r.outcome.written);
    return Failed(r.usage);
  }
  if (r.end != PackImageResult::Written) {
    RemoveAll(r.outcome.written);
    return Failed("no image written");
  }
  const std::vector<std::string>& parts = r.outcome.written;
  ItemEnd end;
  end.ended = Ended::Written;
  end.in = item.dir ? r.bytes : s.image.source->Stored();
  end.out = SizeOfFiles(parts);
  end.what = Sizes(end.in, end.out);
  if (!item.dir && !s.image.source->missingPart.empty()) {
    RemoveAll(parts);
    return Failed(s.image.source->missingPart + " is missing; output removed, source kept");
  }
  // An image can be written and still lack something: a symbolic link skipped by the directory
  // scan sets s.failed, for one.
  if (s.failed) {
    RemoveAll(parts);
    return Failed(self ? "not all of the source would be in it; source kept"
                       : "not all of the source would be in it; output removed");
  }
  if (!run.b.verify) return end;
  return Finish(run, s, tap, item, parts, self, end);
}

ItemEnd ProcessItem(BatchRun& run, const BatchItem& item) {
  // What can be refused from the plan and options alone is refused before a directory is made or a
  // file opened.
  if (!item.refused.empty()) return Failed(item.refused);
  if (item.dir && run.b.replace) return Failed("--replace removes images, not directories");
  if (MakeDirs(item.outDir) != 0) return Failed("the directory " + item.outDir + " cannot be made");
  const std::vector<HostFileId> existing = ExistingOutput(item.output);
  bool self = false;
  // The source is opened here only when something stands at the output's name. File ids are
  // compared, not paths, since a.iso and ./a.iso are the same file.
  if (!item.dir && !existing.empty()) {
    Image probe;
    VolumeDescriptor vd;
    // The verdict is not looked at, as only the ids of the parts are wanted; a source that does
    // not open leaves self false.
    OpenAndJudge(item.source, Acceptance::Readable, probe, vd);
    if (probe.source)
      for (const SourcePart& p : probe.source->Parts()) self = self || AmongIds(existing, p.id);
  }
  // Tested before --replace, so that with both options a source that is its own output is left as
  // it is, not rewritten.
  if (self && run.b.skipExisting) return {Ended::Skipped, "skipped, it exists (it is the source)"};
  if (self && !run.b.replace)
    return Failed("the output would be the source itself; --replace writes it over the source "
                  "once it verifies");
  // --force matters only here, for an output that is some other file; it does not allow writing
  // over the source itself.
  if (!self && !existing.empty()) {
    if (run.b.skipExisting) return SkipExisting(run, item);
    if (!run.b.force)
      return Failed(item.output + " exists; --force writes over it, --skip-existing counts it "
                    "as done");
  }
  return Convert(run, item, self);
}

void Count(BatchRun& run, const BatchItem& item, const ItemEnd& end) {
  ++run.ended;
  // A skipped or failed source counts with its full planned size too, so doneBytes reaches
  // totalBytes when the last one ends. current is cleared along with it, or the bytes copied would
  // count twice.
  run.doneBytes += item.bytes;
  run.current = 0;
  switch (end.ended) {
    case Ended::Written:
      ++run.written;
      run.in += end.in;
      run.out += end.out;
      break;
    case Ended::Skipped: ++run.skipped; break;
    case Ended::Failed: ++run.failed; break;
  }
  // quiet silences what was written or skipped; a failure is still printed.
  if (end.ended != Ended::Failed && run.o.quiet) return;
  if (item.output.empty())
    HostPrint("%s: %s\n", item.shown.c_str(), end.what.c_str());
  else
    HostPrint("%s -> %s: %s\n", item.shown.c_str(), item.output.c_str(), end.what.c_str());
  // Out at once: an interruption later must not take the record of what
  // was written and removed with it.
  HostFlushConsole();
}

}  // namespace

int PackMany(const PackSettings& o, const BatchOptions& b, const std::vector<std::string>& sources) {
  const std::string ext = o.sink.format == OutputFormat::Cci ? ".cci" : ".iso";
  BatchPlan plan = PlanBatch(b, sources, ext);
  RefuseSameOutputs(plan);
  HostFlushConsole();
  BatchRun run{o, b};
  run.sources = plan.items.size();
  // Summed before the first conversion, so that progress is measured against a fixed total.
  for (const BatchItem& item : plan.items) run.totalBytes += item.bytes;
  run.progress = !o.quiet && !o.noProgress && HostErrorIsTerminal();
  run.started = HostNow();
  for (const BatchItem& item : plan.items) {
    // Set before Draw, which limits current by it.
    run.currentCap = item.bytes;
    Draw(run);
    const ItemEnd end = ProcessItem(run, item);
    Count(run, item, end);
  }
  if (run.progress) HostStatus(std::string());
  std::string passed;
  if (plan.skippedFiles > 0)
    passed = "; " + std::to_string(plan.skippedFiles) +
             (plan.skippedFiles == 1 ? " file" : " files") + " without an image passed over";
  HostPrint("%zu source%s: %zu written, %zu skipped, %zu failed; %s%s\n", run.sources, run.sources == 1 ? "" : "s",
            run.written, run.skipped, run.failed, Sizes(run.in, run.out).c_str(), passed.c_str());
  // Skipped sources do not fail the run: three written and one skipped return 0, while a single
  // failure among them returns 1.
  return run.failed > 0 ? 1 : 0;
}

}  // namespace xd
