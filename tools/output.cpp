#include "output.h"

#include "report.h"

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
  const CopyResult r = SourceCopy(*run.image.source, run.image.base + offset, target, count, run.copyBuffer,
                                  run.sync == SyncMode::File, tick, &context);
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

bool ExtDirEnt(RunState& run, DirEnt ent, const std::string& dirPath) {
  std::string outPath;
  if (!HostObtain(outPath, dirPath.size() + ent.name.size() + 1, 119)) {
    HostPrint("ERROR 119: Could not allocate memory ExtDirEnt\n");
    HostExit(1);
  }
  outPath = dirPath;
  outPath += ent.name;

  // Open first: the directories are asked for only when the open finds one missing.
  Fd out;
  CreateResult created = CreateResult::Failed;
  if (NameAllowed(outPath.substr(run.rootLength)) && DirsAreReal(run, dirPath)) {
    created = HostCreateFile(outPath, run.rootLength, run.image.ids, out);
    if (created == CreateResult::Missing) {
      MakeDirChain(outPath, run.rootLength);
      created = HostCreateFile(outPath, run.rootLength, run.image.ids, out);
    }
  }
  if (created == CreateResult::IsImage) {
    HostPrint("Refusing to overwrite the image itself with %s\n", outPath.c_str());
    return false;
  }
  if (created != CreateResult::Ok) {
    HostPrint("ERROR 139: Could not create %s\n", outPath.c_str());
    return false;
  }
  if (!run.quiet) HostPrint("Extracting %s\n", outPath.c_str());

  // Only bytes the image holds are written: data that runs past its end is
  // cut there.
  const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
  const uint64_t size = run.image.size;
  const uint64_t held = offset >= size ? 0 : (size - offset < ent.size ? size - offset : ent.size);
  const CopyResult copy = CopyBytes(run, offset, out.Get(), held);
  const int syncError = run.sync == SyncMode::File ? HostSync(out.Get()) : 0;
  const int closeError = out.Reset();
  // Data the image does not hold still counts as done for the progress line.
  ProgressAdvance(run.progress, ent.size - copy.copied);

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
  if (copy.copied < ent.size) {
    HostPrint("Data of %s is cut short by the end of the image: %llu of %lu bytes extracted\n",
              outPath.c_str(), static_cast<unsigned long long>(copy.copied),
              static_cast<unsigned long>(ent.size));
    return false;
  }
  return true;
}

namespace {

// An empty directory: created, and reported like a file.
void ExtEmptyDir(RunState& run, const std::string& dirPath) {
  if (NameAllowed(dirPath.substr(run.rootLength)) && DirsAreReal(run, dirPath) &&
      MakeDirChain(dirPath, run.rootLength)) {
    if (!run.quiet) HostPrint("Extracting %s\n", dirPath.c_str());
  } else {
    HostPrint("ERROR 139: Could not create %s\n", dirPath.c_str());
    run.failed = true;
  }
}

}  // namespace

void ExtractWalk(RunState& run, Walker& walker) {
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
        ReportWalkProblem(item);
        run.failed = true;
        break;
    }
  }
}

void ExtDirTable(RunState& run, uint64_t offset, uint32_t size, const std::string& dirPath) {
  Walker walker;
  WalkTable(walker, run.image, offset, size, dirPath);
  ExtractWalk(run, walker);
}

}  // namespace xd
