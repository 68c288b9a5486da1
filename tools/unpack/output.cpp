#include "common/console.h"
#include "unpack/output.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/report.h"

namespace xd {

bool MakeDirChain(const std::string& path, size_t rootLength) {
  std::string work;
  if (!HostObtain(work, path.size() + 1, 50)) {
    HostPrint("ERROR 50: could not allocate memory\n");
    HostExit(1);
  }
  std::string prefix;
  if (!HostObtain(prefix, path.size() + 1, 57)) {
    HostPrint("ERROR 57: could not allocate memory\n");
    HostExit(1);
  }
  if (path.empty()) return false;
  work = path;
  if (!IsSep(work.back())) {
    size_t sep = work.size();
    while (sep > 0 && !IsSep(work[sep - 1])) --sep;
    work.resize(sep);
  }
  if (work.empty()) return true;  // a bare file name: its directory is the current one

  // The usual case: only the last directory is missing, or none is.
  MakeDirResult made = HostMakeDir(work, rootLength);
  if (made == MakeDirResult::Ok) return true;
  if (made == MakeDirResult::Exists) return HostIsDir(work, rootLength);
  if (made != MakeDirResult::Missing) return false;

  // A parent is missing too: create the chain from the left. Doubled
  // separators yield no empty component; a rooted path keeps its root, and a
  // drive (C: on Windows) is never asked for.
  size_t start = 0;
  while (start < work.size() && IsSep(work[start])) prefix.push_back(work[start++]);
  bool first = true;
  while (start < work.size()) {
    size_t sep = start;
    while (sep < work.size() && !IsSep(work[sep])) ++sep;
    if (sep > start) {
      prefix.append(work, start, sep - start);
      if (!(first && IsDriveDesignator(work.substr(start, sep - start))))
        made = HostMakeDir(prefix, rootLength);
      prefix += kSep;
      first = false;
    }
    start = sep + 1;
    while (start < work.size() && IsSep(work[start])) ++start;
  }
  return made == MakeDirResult::Ok ||
         (made == MakeDirResult::Exists && HostIsDir(work, rootLength));
}

// With SyncMode::End the disk is set to work as the bytes come: a long file
// is handed to writeback every stretch of kStartWritebackEvery bytes and once
// written, without waiting for it, so that the flush at the end finds little
// left to do while the extraction itself is no slower. Small files are left
// to that flush: one request each would cost more than it saves.
constexpr uint64_t kStartWritebackEvery = uint64_t{8} << 20;
constexpr uint64_t kStartWritebackAtEnd = uint64_t{1} << 20;

CopyResult CopyBytes(RunState& run, uint64_t offset, HostHandle target, uint64_t count) {
  struct Context {
    RunState& run;
    HostHandle target;
    uint64_t unstarted;
  } context{run, target, 0};
  const CopyTick tick = [](void* p, uint64_t bytes) {
    Context& c = *static_cast<Context*>(p);
    ProgressAdvance(c.run.progress, bytes);
    if (c.run.sync != SyncMode::End) return;
    c.unstarted += bytes;
    if (c.unstarted < kStartWritebackEvery) return;
    HostStartWriteback(c.target);
    c.unstarted = 0;
  };
  // Copied aside: the walk may be reading the image's tables at the same time.
  uint64_t failedSector = kNoSector;
  const CopyResult r = SourceCopyAside(*run.image.source, run.image.base + offset, target, count, run.copyBuffer,
                                       run.sync == SyncMode::File, tick, &context, &failedSector);
  if (run.sync == SyncMode::End && context.unstarted >= kStartWritebackAtEnd) HostStartWriteback(target);
  return r;
}

namespace {

// True when every component of the entry's output name can be made on this
// host as itself.
bool NameAllowed(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t sep = name.find(kSep, start);
    if (sep == std::string::npos) sep = name.size();
    if (sep > start && !HostNameAllowed(name.substr(start, sep - start))) return false;
    start = sep + 1;
  }
  return true;
}

// True when no directory of dirPath below the extraction root is a symbolic
// link (or a reparse point): something already in DEST must not lead the
// image's files out of it. The root itself may be a link (a user's way to
// put the tree on another disk). Each directory is looked at once per run.
bool DirsAreReal(RunState& run, const std::string& dirPath) {
  if (dirPath.size() <= run.rootLength || run.realDirs.count(dirPath) != 0) return true;
  for (size_t i = run.rootLength; i < dirPath.size(); ++i) {
    if (!IsSep(dirPath[i]) || i == 0 || IsSep(dirPath[i - 1])) continue;
    const std::string dir = dirPath.substr(0, i);
    if (run.realDirs.count(dir) != 0) continue;
    const HostKind kind = HostKindAt(dir, run.rootLength);
    if (kind == HostKind::Missing) return true;  // made by this run from here on
    if (kind != HostKind::Directory) return false;
    run.realDirs.insert(dir);
  }
  run.realDirs.insert(dirPath);
  return true;
}

}  // namespace

namespace {

// A file created and still to be filled.
struct Created {
  Fd out;
  std::string outPath;
  uint64_t offset = 0;  // of its data in the image
  uint64_t held = 0;    // bytes of it the image holds
  uint64_t size = 0;    // bytes the entry says it has
};

// Prints "Extracting", copies the data, flushes and closes the file, and
// reports what went wrong. True when the file holds all of the entry's bytes.
bool Fill(RunState& run, Created& c) {
  if (!run.quiet) HostPrint("Extracting %s\n", c.outPath.c_str());
  const CopyResult copy = CopyBytes(run, c.offset, c.out.Get(), c.held);
  const int syncError = run.sync == SyncMode::File ? HostSync(c.out.Get()) : 0;
  const int closeError = c.out.Reset();
  // Data the image does not hold still counts as done for the progress line.
  ProgressAdvance(run.progress, c.size - copy.copied);

  const std::string& outPath = c.outPath;
  if (copy.readError != 0) {
    HostPrint("ERROR reading the image for %s: %s\n", outPath.c_str(),
              SourceErrorText(copy.readError).c_str());
    return false;
  }
  const int writeError = copy.writeError ? copy.writeError : syncError ? syncError : closeError;
  if (writeError != 0) {
    HostPrint("ERROR writing %s: %s\n", outPath.c_str(), HostErrorText(writeError).c_str());
    return false;
  }
  if (copy.copied < c.size) {
    HostPrint("%s\n", DataCutText(outPath, copy.copied, c.size, "extracted").c_str());
    return false;
  }
  return true;
}

}  // namespace

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)  // see FillsAside

// Creating a small file and filling it cost about the same in system calls:
// the walk creates the files, and this second thread fills them in the same
// order. It prints each file's lines itself, and the walk lets it finish
// before it prints anything of its own, so the lines come out as they would
// from one thread.
class Filler {
 public:
  explicit Filler(RunState& run) : run_(run), thread_([this] { Work(); }) {}
  ~Filler() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void Add(Created&& c) {
    std::unique_lock<std::mutex> hold(lock_);
    // A full queue is let down to half before the walk goes on, so that the
    // two threads do not wake each other for every file.
    if (jobs_.size() >= kQueued) {
      walkWaits_ = true;
      room_.wait(hold, [&] { return jobs_.size() <= kQueued / 2; });
      walkWaits_ = false;
    }
    jobs_.push_back(std::move(c));
    if (fillerWaits_ && jobs_.size() >= kBatch) work_.notify_one();
  }

  // Waits until every file added is filled and closed.
  void Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    draining_ = true;
    if (fillerWaits_) work_.notify_one();
    room_.wait(hold, [&] { return jobs_.empty() && !busy_; });
    draining_ = false;
    if (failed_) run_.failed = true;
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  // Files created ahead of the filling: enough to keep both threads busy,
  // few enough that open files stay far below any limit, and that a run
  // stopped by a signal leaves few files still empty.
  static constexpr size_t kQueued = 16;
  // Files the filler lets gather before it wakes, unless the walk waits for it.
  static constexpr size_t kBatch = 4;

  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // A few files at a time; any at all when a drain or the end asks.
      if (jobs_.empty() || (jobs_.size() < kBatch && !draining_ && !stop_)) {
        if (jobs_.empty() && stop_) return;
        fillerWaits_ = true;
        work_.wait(hold, [&] { return stop_ || jobs_.size() >= kBatch || (draining_ && !jobs_.empty()); });
        fillerWaits_ = false;
        continue;
      }
      Created c = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      const bool wake = walkWaits_ && jobs_.size() <= kQueued / 2;
      hold.unlock();
      if (wake) room_.notify_one();
      bool whole = false;
      try {
        whole = Fill(run_, c);
      } catch (...) {
        // Memory ran out: the walk's thread ends the run, as it would have.
        hold.lock();
        if (!thrown_) thrown_ = std::current_exception();
        hold.unlock();
      }
      hold.lock();
      busy_ = false;
      if (!whole) failed_ = true;
      if (draining_ && jobs_.empty()) room_.notify_one();
    }
  }

  RunState& run_;
  std::mutex lock_;
  std::condition_variable work_;  // the filler waits on it
  std::condition_variable room_;  // the walk waits on it
  std::deque<Created> jobs_;
  bool walkWaits_ = false, fillerWaits_ = false, draining_ = false;
  bool busy_ = false;
  bool failed_ = false;
  bool stop_ = false;
  std::exception_ptr thrown_;
  std::thread thread_;  // last: it starts once the rest is ready
};

#else

class Filler {
 public:
  explicit Filler(RunState&) {}
  void Add(Created&&) {}
  void Drain() {}
};

#endif

namespace {

// Lets the second thread fill and close every file handed to it: before the
// walk prints a line of its own, so that lines keep their order.
void FinishFills(RunState& run) {
  if (run.filler != nullptr) run.filler->Drain();
}

// Creates the output file at outPath, and the directories it needs.
CreateResult CreateOutput(const RunState& run, const std::string& outPath, Fd& out) {
  CreateResult created = HostCreateFile(outPath, run.rootLength, run.image.ids, out);
  if (created == CreateResult::Missing) {
    MakeDirChain(outPath, run.rootLength);
    created = HostCreateFile(outPath, run.rootLength, run.image.ids, out);
  }
  return created;
}

}  // namespace

bool ExtDirEnt(RunState& run, DirEnt ent, const std::string& dirPath) {
  std::string outPath;
  if (!HostObtain(outPath, dirPath.size() + ent.name.size() + 1, 119)) {
    FinishFills(run);
    HostPrint("ERROR 119: Could not allocate memory ExtDirEnt\n");
    HostExit(1);
  }
  outPath = dirPath;
  outPath += ent.name;

  // Open first: the directories are asked for only when the open finds one missing.
  Created c;
  CreateResult created = CreateResult::Failed;
  if (NameAllowed(outPath.substr(run.rootLength)) && DirsAreReal(run, dirPath)) {
    created = CreateOutput(run, outPath, c.out);
    // The files waiting to be filled hold descriptors: near the limit on
    // open files, a create fails that one thread would have made. Once they
    // are filled and closed, it is tried again.
    if (created == CreateResult::Failed && run.filler != nullptr) {
      FinishFills(run);
      created = CreateOutput(run, outPath, c.out);
    }
  }
  if (created != CreateResult::Ok) FinishFills(run);
  if (created == CreateResult::IsImage) {
    HostPrint("Refusing to overwrite the image itself with %s\n", outPath.c_str());
    return false;
  }
  if (created != CreateResult::Ok) {
    HostPrint("ERROR 139: Could not create %s\n", outPath.c_str());
    return false;
  }

  // Only bytes the image holds are written: data that runs past its end is
  // cut there.
  c.outPath = std::move(outPath);
  c.offset = uint64_t{ent.sector} * kSectorSize;
  c.size = ent.size;
  const uint64_t size = run.image.size;
  c.held = c.offset >= size ? 0 : (size - c.offset < ent.size ? size - c.offset : ent.size);
  if (run.filler != nullptr) {
    run.filler->Add(std::move(c));
    return true;  // a failure is counted when the filler is drained
  }
  return Fill(run, c);
}

namespace {

// An empty directory: created, and reported like a file.
void ExtEmptyDir(RunState& run, const std::string& dirPath) {
  FinishFills(run);
  if (NameAllowed(dirPath.substr(run.rootLength)) && DirsAreReal(run, dirPath) &&
      MakeDirChain(dirPath, run.rootLength)) {
    if (!run.quiet) HostPrint("Extracting %s\n", dirPath.c_str());
  } else {
    HostPrint("ERROR 139: Could not create %s\n", dirPath.c_str());
    run.failed = true;
  }
}

void ExtractItems(RunState& run, Walker& walker) {
  WalkItem item;
  while (NextItem(walker, item)) {
    switch (item.event) {
      case WalkEvent::File:
        if (!ExtDirEnt(run, item.ent, item.path.substr(0, item.path.size() - item.ent.name.size())))
          run.failed = true;
        break;
      case WalkEvent::EmptyDir:
        ExtEmptyDir(run, item.path);
        break;
      case WalkEvent::Directory:
        break;  // its directories come into being through what it holds
      default:
        FinishFills(run);
        ReportWalkProblem(item);
        run.failed = true;
        break;
    }
  }
}

// Whether files can be filled on a second thread: a file's bytes are copied
// aside (SourceCopyAside), touching nothing the walk uses to read the
// tables, whether the kernel moves them from where they lie or they are
// decoded from a CCI or CSO. --sync=file keeps its order of flushes.
// Where a file already there is opened again rather than replaced by a new
// one, a name the image holds twice would have two fills of one file in
// flight: there the walk fills each file itself.
bool FillsAside(const RunState& run) {
#if defined(_WIN32) || defined(__EMSCRIPTEN__)
  (void)run;
  return false;
#else
  return run.sync != SyncMode::File;
#endif
}

}  // namespace

void ExtractWalk(RunState& run, Walker& walker) {
  std::unique_ptr<Filler> filler;
  if (run.filler == nullptr && FillsAside(run)) {
    try {
      filler = std::make_unique<Filler>(run);
      run.filler = filler.get();
    } catch (const std::system_error&) {
      // No second thread to be had: the walk fills each file itself.
    }
  }
  try {
    ExtractItems(run, walker);
    if (filler != nullptr) filler->Drain();
  } catch (...) {
    run.filler = nullptr;
    throw;
  }
  run.filler = nullptr;
}

void ExtDirTable(RunState& run, uint64_t offset, uint32_t size, const std::string& dirPath) {
  Walker walker;
  WalkTable(walker, run.image, offset, size, dirPath);
  ExtractWalk(run, walker);
}

}  // namespace xd
