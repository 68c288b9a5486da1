#include "common/console.h"
#include "pack/pack_input.h"

#include <algorithm>
#include <unordered_map>

#include "common/report.h"
#include "format.h"
#include "scan.h"

namespace xd {

std::string SourcePath(const PackRunState& s, uint32_t i) {
  const PackEntry& e = s.tree.entries[i];
  std::string path = s.rewrite ? PackPath(s.tree, i, '/') : s.srcRoot + PackPath(s.tree, i, kSep);
  if (e.dir && i != 0) path += s.rewrite ? '/' : kSep;
  if (s.rewrite && i == 0) path = "/";
  return path;
}

bool SameFile(const HostFileId& a, const HostFileId& b) { return a.dev == b.dev && a.ino == b.ino; }

bool IsOutput(const PackRunState& s, const HostFileId& id) {
  for (const HostFileId& o : s.outputIds)
    if (SameFile(o, id)) return true;
  return false;
}

// ---- the tree of a directory on disk ---------------------------------------------------

void ScanDirectory(PackRunState& s) {
  auto note = [&s](const ScanNote& n) {
    switch (n.kind) {
      case ScanNote::ListFailed:
        HostPrint("ERROR reading the directory %s: %s\n", n.path.c_str(), HostErrorText(n.error).c_str());
        break;
      case ScanNote::Link:
        HostPrint("Skipping symbolic link %s: links are not followed\n", n.path.c_str());
        break;
      case ScanNote::Special:
        HostPrint("Skipping %s: not a regular file or directory\n", n.path.c_str());
        break;
      case ScanNote::NameNotHeld:
        HostPrint("Refusing %s: its name holds a character Windows-1252 cannot hold\n", n.path.c_str());
        s.nameRefused = true;
        break;
    }
    s.failed = true;
  };
  // The image being replaced is not packed into its successor.
  auto leaveOut = [&s](const std::string&, const HostFileId& id) { return IsOutput(s, id); };
  ScanTree(s.srcRoot, s.tree, note, s.outputIds.empty() ? nullptr : std::function(leaveOut));
}

// ---- the tree of an image ------------------------------------------------------------

namespace {

// Puts one item of the walk into the tree. Its path is in output form: names
// that hold '\' or '/' were split there, so they become nested directories,
// the tree xdunpack would extract. Empty components and "." add nothing.
void AddWalkItem(PackRunState& s, std::unordered_map<std::string, uint32_t>& dirs,
                 const WalkItem& item) {
  const bool isFile = item.event == WalkEvent::File;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= item.path.size()) {
    size_t sep = item.path.find(kSep, start);
    if (sep == std::string::npos) sep = item.path.size();
    std::string part = item.path.substr(start, sep - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = sep + 1;
  }
  if (isFile && parts.empty()) {
    HostPrint("Leaving out a file without a name in %s\n",
              item.path.empty() ? "/" : item.path.c_str());
    s.failed = true;
    return;
  }
  uint32_t dir = 0;
  const size_t dirParts = isFile ? parts.size() - 1 : parts.size();
  for (size_t k = 0; k < dirParts; ++k) {
    // Directories are found by their exact bytes: names that differ in case
    // only are two directories, refused when laid out.
    std::string key(reinterpret_cast<const char*>(&dir), sizeof dir);
    key += parts[k];
    const auto found = dirs.find(key);
    if (found != dirs.end()) {
      dir = found->second;
    } else {
      dir = AddPackEntry(s.tree, dir, parts[k], true);
      dirs.emplace(std::move(key), dir);
    }
  }
  if (!isFile) return;
  uint64_t size = item.ent.size;
  const uint64_t offset = uint64_t{item.ent.sector} * kSectorSize;
  const uint64_t held = offset >= s.image.size ? 0 : std::min(size, s.image.size - offset);
  if (held < size) {
    const std::string path = ShownPath(item.path);
    HostPrint("%s\n", DataCutText(path, held, size, "kept").c_str());
    s.failed = true;
    size = held;
  }
  AddPackEntry(s.tree, dir, parts.back(), false, size, offset);
}

}  // namespace

void WalkInput(PackRunState& s, const VolumeDescriptor& vd) {
  if (vd.rootSector == 0 || vd.rootSize == 0) return;  // an empty root
  Walker walker;
  WalkTable(walker, s.image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, "");
  std::unordered_map<std::string, uint32_t> dirs;
  WalkItem item;
  while (NextItem(walker, item)) {
    switch (item.event) {
      case WalkEvent::File:
      case WalkEvent::EmptyDir:
        AddWalkItem(s, dirs, item);
        break;
      case WalkEvent::Directory:
        // Its directory comes into being through what it holds, as when
        // xdunpack extracts it: one whose every entry is refused is left out.
        break;
      default:
        item.path = ShownPath(item.path);
        ReportWalkProblem(item);
        s.failed = true;
        break;
    }
  }
}

// ---- keeping the layout -----------------------------------------------------------------

namespace {

void UseSectors(std::vector<SectorRun>& used, uint64_t& bytes, uint64_t offset, uint64_t size) {
  if (size == 0) return;
  used.push_back({offset / kSectorSize, (size + kSectorSize - 1) / kSectorSize});
  bytes += size;
}

// Takes one item of the walk for a kept layout. Every table and every
// file's data is kept as it lies, names that lead out of the tree and
// tables shared or looped to included: only what the input does not hold
// is lost, and reported.
template <typename Use>
void KeepItem(PackRunState& s, WalkItem& item, Use& use, uint64_t& files, uint64_t& dirs) {
  switch (item.event) {
    case WalkEvent::File:
    case WalkEvent::Directory:
    case WalkEvent::EmptyDir: {
      if (item.event != WalkEvent::EmptyDir || !item.entered) {
        ++(IsDirectory(item.ent) ? dirs : files);
        if (!s.quiet) HostPrint("Adding %s\n", ShownPath(item.path).c_str());
      }
      const uint64_t kept = use(item.ent);
      if (item.event == WalkEvent::File && kept < item.ent.size) {
        HostPrint("%s\n", DataCutText(ShownPath(item.path), kept, item.ent.size, "kept").c_str());
        s.failed = true;
      }
      break;
    }
    case WalkEvent::Unsafe:
      use(item.ent);
      break;
    case WalkEvent::NotWalking:
    case WalkEvent::TableOverlap:
      break;  // their bytes are kept with the table they share
    default:
      item.path = ShownPath(item.path);
      ReportWalkProblem(item);
      s.failed = true;
      break;
  }
}

}  // namespace

KeptLayout GatherKeptLayout(PackRunState& s, const VolumeDescriptor& vd) {
  KeptLayout k;
  UseSectors(k.used, k.bytes, kVolumeDescriptorOffset, kVolumeDescriptorSize);
  const uint64_t held = s.image.size;
  // What lies past the end of the input is not kept: the image ends with
  // the input's last sector.
  auto use = [&](const DirEnt& ent) -> uint64_t {
    const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
    const uint64_t kept = offset >= held ? 0 : std::min<uint64_t>(ent.size, held - offset);
    UseSectors(k.used, k.bytes, offset, kept);
    return kept;
  };
  if (vd.rootSector != 0 && vd.rootSize != 0) {
    use(DirEnt{0, 0, vd.rootSector, vd.rootSize, kAttrDirectory, 0, std::string()});
    Walker walker;
    WalkTable(walker, s.image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, "");
    WalkItem item;
    while (NextItem(walker, item)) KeepItem(s, item, use, k.files, k.dirs);
  }
  for (const SectorRun& r : k.used) k.sectors = std::max(k.sectors, r.first + r.count);
  return k;
}

}  // namespace xd
