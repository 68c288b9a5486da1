// --info: what an image holds, gathered once (GatherInfo) for the text
// below and for --info --json (tools/json_out.cpp).
#include <algorithm>
#include <cstdio>

#include "xdimage/examine.h"
#include "xdimage/host.h"

namespace xd {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// "123456 bytes", with a rounded figure beside large counts.
std::string SizeText(uint64_t n) {
  char buf[64];
  if (n >= (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, " (%.2f GiB)", static_cast<double>(n) / (1 << 30));
  else if (n >= (uint64_t{1} << 20))
    std::snprintf(buf, sizeof buf, " (%.1f MiB)", static_cast<double>(n) / (1 << 20));
  else if (n >= 1024)
    std::snprintf(buf, sizeof buf, " (%.1f KiB)", static_cast<double>(n) / 1024);
  else
    buf[0] = '\0';
  return std::to_string(n) + " bytes" + buf;
}

uint64_t SectorOffset(uint32_t sector) { return uint64_t{sector} * kSectorSize; }

uint64_t RoundUpToSector(uint64_t n) { return (n + kSectorSize - 1) / kSectorSize * kSectorSize; }

bool HasTable(const DirEnt& e) { return IsDirectory(e) && e.sector != 0 && e.size != 0; }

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
  f.title = ReadTitle(image, vd);
  return f;
}

int PrintInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath) {
  const InfoFacts f = GatherInfo(image, vd, imagePath);
  HostPrint("Image: %s\n", f.image.c_str());
  HostPrint("Kind: %s\n", ImageKindName(f.kind));
  if (f.kind == ImageKind::Unsigned)
    HostPrint("Filesystem starts at byte: 0 (taken as a bare image)\n");
  else
    HostPrint("Filesystem starts at byte: %llu\n", U(f.base));
  HostPrint("File size: %s\n", SizeText(f.fileSize).c_str());
  if (f.container)
    HostPrint("Container: %s, %zu part%s, %llu bytes stored (%.1f%% of the image)\n",
              ContainerKindName(f.containerKind), f.parts, f.parts == 1 ? "" : "s", U(f.stored),
              f.fileSize == 0 ? 100.0 : 100.0 * static_cast<double>(f.stored) /
                                            static_cast<double>(f.fileSize));
  if (f.hasRoot)
    HostPrint("Root table: sector %lu, %lu bytes\n", static_cast<unsigned long>(f.rootSector),
              static_cast<unsigned long>(f.rootSize));
  else
    HostPrint("Root table: none (the image holds no entries)\n");
  HostPrint("Created: %s\n", f.fileTime == 0 ? "not set" : FileTimeText(f.fileTime).c_str());
  HostPrint("Files: %llu\n", U(f.files));
  HostPrint("Directories: %llu\n", U(f.dirs));
  HostPrint("File data: %s\n", SizeText(f.bytes).c_str());
  HostPrint("Trimmed size: %s", SizeText(f.trimmed).c_str());
  if (f.trimmed > f.size)
    HostPrint(", more than the %llu bytes the file holds from the filesystem's start: parts are missing",
              U(f.size));
  HostPrint("\n");
  if (!f.title.ok) {
    HostPrint("Title: unknown (%s)\n", f.title.reason.c_str());
  } else {
    const XbeTitle& t = f.title.title;
    // One line whatever the name holds: control characters show as '?'.
    std::string name = t.name;
    for (char& ch : name)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    HostPrint("Title: %s\n", name.c_str());
    HostPrint("Title ID: %s (%s)\n", TitleIdText(t.id).c_str(), TitleIdHex(t.id).c_str());
    HostPrint("Regions: %s\n", RegionsText(t.regions).c_str());
    HostPrint("Disc: %lu\n", static_cast<unsigned long>(t.disc));
    HostPrint("Version: %lu\n", static_cast<unsigned long>(t.version));
  }
  if (!f.problems.empty()) {
    HostPrint("Damaged parts (the counts above hold what could be read):\n");
    for (const WalkItem& p : f.problems) ReportWalkProblem(p);
  }
  return f.readFailed ? 1 : 0;
}

}  // namespace xd
