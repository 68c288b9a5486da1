// --info: what an image holds, gathered once (GatherInfo) for the text
// below and for --info --json (tools/json_out.cpp).
#include <algorithm>

#include "examine.h"
#include "host/host.h"

namespace xd {

namespace {

uint64_t SectorOffset(uint32_t sector) { return uint64_t{sector} * kSectorSize; }

uint64_t RoundUpToSector(uint64_t n) { return (n + kSectorSize - 1) / kSectorSize * kSectorSize; }

bool HasTable(const DirEnt& e) { return IsDirectory(e) && e.sector != 0 && e.size != 0; }

// A trimmed size the files do not hold is told apart: a split set may lack
// its later parts (its first part named NAME.1.EXT, or a gap in its
// numbers); a single file that claims more than it holds is cut short or
// its figures are wrong, and no disc holds more than the largest one.
TrimmedFit FitOf(const InfoFacts& f, const Image& image) {
  if (f.trimmed <= f.size) return TrimmedFit::Held;
  if (f.trimmed > kLargestDiscSectors * kSectorSize) return TrimmedFit::Damaged;
  std::string prefix, suffix;
  const bool set = f.parts > 1 || !f.missingPart.empty() ||
                   (image.source && SplitName(image.source->Parts()[0].path, prefix, suffix));
  return set ? TrimmedFit::PartsMissing : TrimmedFit::Damaged;
}

}  // namespace

InfoFacts GatherInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath) {
  InfoFacts f;
  f.image = imagePath;
  f.kind = image.kind;
  f.base = image.base;
  f.fileSize = image.fileSize;
  f.size = image.size;
  if (image.source) {
    f.container = true;
    f.containerKind = image.source->kind;
    f.parts = image.source->Parts().size();
    f.missingPart = image.source->missingPart;
    f.stored = image.source->Stored();
  }
  const bool hasRoot = vd.rootSector != 0 && vd.rootSize != 0;
  f.hasRoot = hasRoot;
  f.rootSector = vd.rootSector;
  f.rootSize = vd.rootSize;
  f.fileTime = vd.fileTime;

  // The trimmed image keeps sectors 0-32 (the descriptor is sector 32) and
  // every sector up to the last one that a table or file data uses.
  uint64_t end = kVolumeDescriptorOffset + kVolumeDescriptorSize;
  auto uses = [&end](uint32_t sector, uint32_t size) {
    if (size != 0) end = std::max(end, RoundUpToSector(SectorOffset(sector) + size));
  };
  if (hasRoot) uses(vd.rootSector, vd.rootSize);

  uint64_t& files = f.files;
  uint64_t& dirs = f.dirs;
  uint64_t& bytes = f.bytes;
  bool& readFailed = f.readFailed;
  std::vector<WalkItem>& problems = f.problems;
  Walker w;
  w.image = &image;  // NextItem reads it even when nothing was started
  image.treeUnitsVisited = 0;
  if (hasRoot) WalkTable(w, image, SectorOffset(vd.rootSector), vd.rootSize, "");
  WalkItem item;
  while (NextItem(w, item)) {
    const bool isEntry = item.event == WalkEvent::File || item.event == WalkEvent::Directory ||
                         item.event == WalkEvent::NotWalking || item.event == WalkEvent::Unsafe ||
                         (item.event == WalkEvent::EmptyDir && !item.entered) ||
                         (item.event == WalkEvent::Unreachable && !item.path.empty());
    if (isEntry) {
      if (IsDirectory(item.ent)) {
        ++dirs;
        if (HasTable(item.ent)) uses(item.ent.sector, item.ent.size);
      } else {
        ++files;
        bytes += item.ent.size;
        uses(item.ent.sector, item.ent.size);
      }
    }
    if (item.event == WalkEvent::TableError) readFailed = true;
    if (item.event != WalkEvent::File && item.event != WalkEvent::Directory &&
        item.event != WalkEvent::EmptyDir) {
      item.path = ShownPath(item.path);
      problems.push_back(std::move(item));
    }
  }
  f.trimmed = end;
  f.trimmedFit = FitOf(f, image);
  f.title = ReadTitle(image, vd);
  return f;
}

}  // namespace xd
