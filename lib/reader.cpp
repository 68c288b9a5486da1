#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xd {

namespace {

OutOfMemoryHandler outOfMemory = nullptr;

// The image is read through a window of this many bytes, aligned to this.
constexpr size_t kWindowSize = 64 * 1024;
constexpr uint64_t kWindowAlign = 4096;

}  // namespace

namespace {

int Adopt(Image& image, OpenResult opened) {
  image.opened = std::move(opened);
  if (image.opened.error != 0) return image.opened.error;
  if (!image.opened.reason.empty()) return kErrCorrupt;
  image.fileSize = image.size = image.source->size;
  image.id = image.source->Parts()[0].id;
  image.ids.clear();
  for (const SourcePart& part : image.source->Parts()) image.ids.push_back(part.id);
  return 0;
}

void Reset(Image& image) {
  image.window.clear();
  image.windowStart = image.windowLength = 0;
  image.readError = 0;
  image.treeUnitsVisited = 0;
  image.base = 0;
  image.kind = ImageKind::Bare;
  image.source.reset();
  image.fileSize = image.size = 0;
}

}  // namespace

int OpenImage(const std::string& path, Image& image) {
  Reset(image);
  return Adopt(image, OpenSource(path, image.source));
}

int OpenImageParts(std::vector<SourcePart> parts, Image& image) {
  Reset(image);
  return Adopt(image, OpenSourceParts(std::move(parts), image.source));
}

void CloseImage(Image& image) { image.source.reset(); }

int64_t ReadImage(Image& image, void* buf, size_t n, uint64_t offset, int* err) {
  if (!image.source) {
    *err = EBADF;
    return -1;
  }
  return image.source->ReadAt(buf, n, offset, err);
}

std::string OpenFailureLine(const Image& image, const std::string& path) {
  const OpenResult& o = image.opened;
  if (o.firstPartMissing)
    return "Error opening " + path + ": " + o.path + " is missing: it is the first part of the set\n";
  if (!o.reason.empty()) return "Error opening " + path + ": " + o.path + ": " + o.reason + "\n";
  if (o.error != 0 && o.path != path)
    return "Error opening " + path + ": " + o.path + ": " + SourceErrorText(o.error) + "\n";
  return "Error opening " + path + "\n";
}

std::string FindFailureLine(Image& image, const std::string& path) {
  const std::string head = "Error opening " + path;
  if (image.readError != kErrCorrupt || !image.source || image.source->failedSector == kNoSector)
    return head + "\n";
  const uint64_t sector = image.source->failedSector;
  std::string finding;
  image.source->CheckSector(sector, [&](const SourceFinding& f) {
    if (finding.empty()) finding = f.part + ": sector " + std::to_string(f.sector) + ": " + f.what;
  });
  if (finding.empty()) finding = "sector " + std::to_string(sector) + ": " + SourceErrorText(kErrCorrupt);
  return head + ": " + finding + "\n";
}

const uint8_t* ImageBytes(Image& image, uint64_t offset, size_t n) {
  image.readError = 0;
  if (offset > image.size || image.size - offset < n) return nullptr;
  if (offset >= image.windowStart && offset - image.windowStart + n <= image.windowLength)
    return image.window.data() + (offset - image.windowStart);
  if (image.window.size() < kWindowSize) image.window.resize(kWindowSize);
  // Windows are aligned in the file, whatever the filesystem's start.
  const uint64_t misalign = (image.base + offset) % kWindowAlign;
  const uint64_t start = misalign <= offset ? offset - misalign : 0;
  const uint64_t want = image.size - start < kWindowSize ? image.size - start : kWindowSize;
  int err = 0;
  int64_t got = ReadImage(image, image.window.data(), static_cast<size_t>(want),
                          image.base + start, &err);
  if (got < 0 && (start != offset || want != n)) {
    // A container's sector that does not decode fails the whole window,
    // though it may lie outside the bytes asked for: read just those.
    got = ReadImage(image, image.window.data(), n, image.base + offset, &err);
    if (got >= 0) {
      image.windowStart = offset;
      image.windowLength = static_cast<size_t>(got);
      return static_cast<size_t>(got) < n ? nullptr : image.window.data();
    }
  }
  if (got < 0) {
    image.readError = err != 0 ? err : EIO;
    image.windowLength = 0;
    return nullptr;
  }
  image.windowStart = start;
  image.windowLength = static_cast<size_t>(got);
  // A read that comes up short means the image shrank under us.
  if (offset - start + n > image.windowLength) return nullptr;
  return image.window.data() + (offset - start);
}

FindResult FindFilesystem(Image& image, VolumeDescriptor& vd) {
  for (const FilesystemStart& start : kFilesystemStarts) {
    if (image.fileSize < start.offset || image.fileSize - start.offset < kMinImageSize) continue;
    image.base = start.offset;
    image.size = image.fileSize - start.offset;
    image.windowStart = image.windowLength = 0;
    const uint8_t* p = ImageBytes(image, kVolumeDescriptorOffset, kVolumeDescriptorSize);
    if (p == nullptr) {
      if (image.readError != 0) return FindResult::ReadError;
      continue;
    }
    if (std::memcmp(p, kSignature, kSignatureSize) == 0) {
      vd = ParseVolumeDescriptor(p);
      image.kind = start.kind;
      return FindResult::Found;
    }
  }
  // No signature anywhere: the file is read from its first byte.
  image.base = 0;
  image.size = image.fileSize;
  image.windowStart = image.windowLength = 0;
  image.kind = ImageKind::Unsigned;
  const uint8_t* p = ImageBytes(image, kVolumeDescriptorOffset, kVolumeDescriptorSize);
  if (p == nullptr) return image.readError != 0 ? FindResult::ReadError : FindResult::TooShort;
  vd = ParseVolumeDescriptor(p);
  return FindResult::Unsigned;
}

// ---- one table ------------------------------------------------------------------

void SetOutOfMemoryHandler(OutOfMemoryHandler handler) { outOfMemory = handler; }

TableScan StartTable(uint64_t offset, uint32_t size) {
  TableScan scan;
  scan.offset = offset;
  scan.size = size;
  scan.pos = offset;
  scan.entryPos = offset;
  return scan;
}

namespace {

bool Named(const TableScan& scan, uint64_t unit) {
  return unit / 64 < scan.named.size() && (scan.named[unit / 64] >> (unit % 64) & 1) != 0;
}

// Marks every 4-byte unit of the table that its binary tree names as an entry:
// the root (the table's first entry) and, from each entry reached, its left
// and right children. Each unit is visited once and only units inside the
// table (and the image) are followed, so a hostile tree with loops or wild
// offsets ends quickly.
void FollowTree(Image& image, TableScan& scan) {
  scan.treeFollowed = true;
  const uint64_t inImage = image.size > scan.offset ? image.size - scan.offset : 0;
  const uint64_t inTable = std::min<uint64_t>(scan.size, scan.limit - scan.offset);
  const uint64_t bytes = std::min(inTable, inImage);
  // Links are 16 bits wide: no tree names a unit past 0xFFFF, so the map
  // never needs more than 8 KiB, however long the table claims to be.
  const uint64_t units = std::min<uint64_t>((bytes + kTreeUnit - 1) / kTreeUnit, kMaxTreeUnits);
  // Tables of a sound image do not overlap, so following all their trees
  // visits each unit of the image once at most. Tables that claim each
  // other's bytes could make that quadratic; once the image's share is spent,
  // the layout alone tells entries from padding (see StartsEntry).
  if (image.treeUnitsVisited + units > image.size / kTreeUnit + kMaxTreeUnits) return;
  image.treeUnitsVisited += units;
  scan.named.assign((units + 63) / 64, 0);
  std::vector<uint32_t> todo{0};
  while (!todo.empty()) {
    const uint32_t unit = todo.back();
    todo.pop_back();
    if (unit >= units || Named(scan, unit)) continue;
    scan.named[unit / 64] |= uint64_t{1} << (unit % 64);
    const uint8_t* p = ImageBytes(image, scan.offset + unit * kTreeUnit, 4);
    if (p == nullptr || (p[0] == kPadByte && p[1] == kPadByte)) continue;
    const uint16_t left = GetU16(p), right = GetU16(p + 2);
    if (left != 0) todo.push_back(left);
    if (right != 0) todo.push_back(right);
  }
}

// Is the 0xFF byte at scan.pos the first byte of an entry?
bool StartsEntry(Image& image, TableScan& scan) {
  const uint64_t rel = scan.pos - scan.offset;
  if (rel % kTreeUnit != 0) return false;
  const uint8_t* p = ImageBytes(image, scan.pos, 2);
  if (p == nullptr || p[1] == kPadByte) return false;
  // A 16-bit link cannot name a unit past 0xFFFF, so in a table longer than
  // 256 KiB the tree says nothing about what lies beyond (writers wrap or drop
  // such links). There, and where the tree was not followed, the layout is the
  // guide: entries start on 4-byte boundaries and padding is all 0xFF, so an
  // aligned 0xFF followed by another byte can only be an entry.
  if (rel / kTreeUnit >= kMaxTreeUnits) return true;
  if (!scan.treeFollowed) FollowTree(image, scan);
  if (scan.named.empty()) return true;
  return Named(scan, rel / kTreeUnit);
}

// Reads the entry at pos whole; false when the image does not hold it.
bool ReadDirEnt(Image& image, uint64_t pos, DirEnt& ent) {
  const uint8_t* header = ImageBytes(image, pos, kDirEntHeaderSize);
  if (header == nullptr) return false;
  ent = ParseDirEntHeader(header);
  const uint8_t* name = ImageBytes(image, pos + kDirEntHeaderSize, ent.nameLength);
  if (name == nullptr) return false;
  if (!HostObtain(ent.name, ent.nameLength + 1u, 161)) {
    if (outOfMemory != nullptr) outOfMemory(161);
    image.readError = ENOMEM;
    return false;
  }
  const void* zero = std::memchr(name, 0, ent.nameLength);
  const size_t length =
      zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - name) : ent.nameLength;
  ent.name.assign(reinterpret_cast<const char*>(name), length);
  return true;
}

}  // namespace

ScanStep NextDirEnt(Image& image, TableScan& scan, DirEnt& ent) {
  const uint64_t end = scan.offset + scan.size;
  auto failure = [&image] { return image.readError != 0 ? ScanStep::ReadError : ScanStep::Cut; };

  // Pass over padding up to the next entry.
  for (;;) {
    if (scan.pos >= end) return ScanStep::End;
    if (scan.pos >= scan.limit) return ScanStep::Overlap;
    const uint8_t* p = ImageBytes(image, scan.pos, 1);
    if (p == nullptr) return failure();
    if (*p != kPadByte || StartsEntry(image, scan)) break;
    ++scan.pos;
  }

  // An entry that starts inside the table is read whole, even where it runs
  // past the table's end.
  if (!ReadDirEnt(image, scan.pos, ent)) return failure();
  scan.entryPos = scan.pos;
  scan.pos += DirEntLength(ent.nameLength);
  return ScanStep::Entry;
}

// ---- names ----------------------------------------------------------------------------

std::string OutputName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c == '\\' || c == '/') c = kSep;
  return out;
}

std::string ShownPath(std::string path) {
  if (kSep != '/') std::replace(path.begin(), path.end(), kSep, '/');
  if (path.empty()) path = "/";
  return path;
}

std::string SlashedPath(const std::string& path) {
  std::string p = ShownPath(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string TrimNewlines(std::string s) {
  s = Chomp(std::move(s));
  const size_t first = s.find_first_not_of('\n');
  return first == std::string::npos ? std::string() : s.substr(first);
}

bool IsUnsafeName(const std::string& outputName) {
  size_t start = 0;
  while (start <= outputName.size()) {
    size_t sep = outputName.find(kSep, start);
    if (sep == std::string::npos) sep = outputName.size();
    if (FaultOfName(outputName.substr(start, sep - start)) == NameFault::DotDot) return true;
    start = sep + 1;
  }
  return false;
}

// ---- the walk -------------------------------------------------------------------------

namespace {

using WalkedMap = std::map<uint64_t, Walker::Walked>;

// The table whose bytes already read hold offset, or walked.end().
WalkedMap::iterator TableHolding(WalkedMap& walked, uint64_t offset) {
  auto it = walked.upper_bound(offset);
  if (it == walked.begin()) return walked.end();
  --it;
  return offset == it->first || offset < it->second.end ? it : walked.end();
}

// Records how far the frame's table has been read.
void NoteRead(Walker::Frame& frame) {
  const uint64_t tableEnd = frame.scan.offset + frame.scan.size;
  const uint64_t read = frame.scan.pos < tableEnd ? frame.scan.pos : tableEnd;
  if (read > frame.seen->second.end) frame.seen->second.end = read;
}

WalkItem Item(WalkEvent event, const std::string& path) {
  WalkItem item;
  item.event = event;
  item.path = path;
  return item;
}

// One entry found in the directory w.path (ent.name in output form): the item
// it gives. A directory with a table of its own is pushed, to be read next.
WalkItem Visit(Walker& w, const DirEnt& ent, uint64_t entryOffset) {
  Image& image = *w.image;
  WalkItem item;
  item.ent = ent;
  item.entryOffset = entryOffset;
  item.path = w.path;
  item.path += ent.name;
  if (!IsDirectory(ent)) {
    item.event = IsUnsafeName(ent.name) ? WalkEvent::Unsafe : WalkEvent::File;
    return item;
  }
  item.path += kSep;
  if (IsUnsafeName(ent.name)) {
    item.event = WalkEvent::Unsafe;
    return item;
  }
  if (ent.sector == 0 || ent.size == 0) {
    item.event = WalkEvent::EmptyDir;
    return item;
  }
  const uint64_t subOffset = uint64_t{ent.sector} * kSectorSize;
  if (subOffset >= image.size) {
    item.event = WalkEvent::Unreachable;
    return item;
  }
  const auto holder = TableHolding(w.walked, subOffset);
  if (holder != w.walked.end()) {
    // A shared table of padding is still an empty directory.
    item.event = holder->second.hadEntry ? WalkEvent::NotWalking : WalkEvent::EmptyDir;
    return item;
  }
  const auto seen = w.walked.emplace(subOffset, Walker::Walked{subOffset, false}).first;
  w.stack.push_back({StartTable(subOffset, ent.size), item.path.size(), seen, true});
  w.path = item.path;
  item.event = WalkEvent::Directory;
  return item;
}

}  // namespace

void WalkTable(Walker& w, Image& image, uint64_t offset, uint32_t size, const std::string& dirPath) {
  w.image = &image;
  w.path = dirPath;
  if (offset >= image.size) {
    w.pending.push_back(Item(WalkEvent::Unreachable, dirPath));
    return;
  }
  if (TableHolding(w.walked, offset) != w.walked.end()) return;  // walked already
  const auto seen = w.walked.insert_or_assign(offset, Walker::Walked{offset, false}).first;
  w.stack.push_back({StartTable(offset, size), dirPath.size(), seen, false});
}

void WalkEntry(Walker& w, Image& image, const DirEnt& ent, uint64_t entryOffset,
               const std::string& dirPath) {
  w.image = &image;
  w.path = dirPath;
  DirEnt out = ent;
  out.name = OutputName(ent.name);
  w.pending.push_back(Visit(w, out, entryOffset));
}

bool NextItem(Walker& w, WalkItem& item) {
  if (!w.pending.empty()) {
    item = std::move(w.pending.front());
    w.pending.erase(w.pending.begin());
    return true;
  }
  if (w.stack.empty()) return false;  // nothing was started (an empty root), or the walk ended
  Image& image = *w.image;
  DirEnt ent;
  while (!w.stack.empty()) {
    Walker::Frame& frame = w.stack.back();
    w.path.resize(frame.pathLength);
    // Tables walked since this one started may lie inside its length.
    const auto next = w.walked.upper_bound(frame.scan.offset);
    frame.scan.limit = next == w.walked.end() ? UINT64_MAX : next->first;
    const ScanStep step = NextDirEnt(image, frame.scan, ent);
    NoteRead(frame);

    if (step == ScanStep::Entry) {
      frame.seen->second.hadEntry = true;
      ++w.entries;
      ent.name = OutputName(ent.name);
      item = Visit(w, ent, frame.scan.entryPos);
      return true;
    }
    const bool hadEntry = frame.seen->second.hadEntry;
    const bool announced = frame.announced;
    // Another directory leading here is told that the table was walked, not
    // handed the same failure again.
    if (step != ScanStep::End) frame.seen->second.hadEntry = true;
    w.stack.pop_back();
    if (step != ScanStep::End) {
      item = Item(step == ScanStep::Cut       ? WalkEvent::TableCut
                  : step == ScanStep::Overlap ? WalkEvent::TableOverlap
                                              : WalkEvent::TableError,
                  w.path);
      item.error = image.readError;
      return true;
    }
    if (!hadEntry && announced) {
      // A table of nothing but padding: some mastering tools store an empty
      // directory that way.
      item = Item(WalkEvent::EmptyDir, w.path);
      item.entered = true;
      return true;
    }
  }
  return false;
}

std::string DataCutText(const std::string& path, uint64_t got, uint64_t size, const char* done) {
  return "Data of " + path + " is cut short by the end of the image: " + std::to_string(got) + " of " +
         std::to_string(size) + " bytes " + done;
}

std::string LookupFailureText(LookupResult r, const std::string& path) {
  return r == LookupResult::Unsafe ? "Refusing unsafe path " + path : "Not found in the image: " + path;
}

std::string WalkProblemText(const WalkItem& item) {
  const std::string& path = item.path;
  switch (item.event) {
    case WalkEvent::File:
    case WalkEvent::EmptyDir:
    case WalkEvent::Directory:
      return std::string();
    case WalkEvent::Unsafe:
      return "Refusing unsafe path " + path + "\n";
    case WalkEvent::Unreachable:
      return "\nFILE ACCESS ERROR: seeking into file failed!\nCould not extract from " + path + "\n";
    case WalkEvent::NotWalking:
      return "Not walking " + path + ": its table was walked already (a loop or a shared table)\n";
    case WalkEvent::TableCut:
      return "Table of " + path + " is cut short by the end of the image\n";
    case WalkEvent::TableOverlap:
      return "Table of " + path + " runs into the table of another directory: not read further\n";
    case WalkEvent::TableError:
      return "ERROR reading the table of " + path + ": " + SourceErrorText(item.error) + "\n";
  }
  return std::string();
}

// ---- looking a path up --------------------------------------------------------------

std::vector<std::string> SplitImagePath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

namespace {

// Finds `name` in the table at offset through its search tree: from the
// first entry, left when the name sorts before an entry's, right when after.
// Each step must land inside the table, and no more steps are taken than the
// table has units, so a broken tree ends quickly.
bool SearchTree(Image& image, uint64_t offset, uint32_t size, const std::string& name, DirEnt& ent,
                uint64_t& entryOffset) {
  const uint64_t units = std::min<uint64_t>((uint64_t{size} + kTreeUnit - 1) / kTreeUnit, kMaxTreeUnits);
  uint64_t unit = 0;
  for (uint64_t steps = 0; steps < units; ++steps) {
    const uint64_t pos = offset + unit * kTreeUnit;
    if (!ReadDirEnt(image, pos, ent)) return false;
    const int c = CompareNames(name, ent.name);
    if (c == 0) {
      entryOffset = pos;
      return true;
    }
    const uint16_t link = c < 0 ? ent.left : ent.right;
    if (link == 0 || link >= units) return false;
    unit = link;
  }
  return false;
}

// How many of components[from...] an entry's name stands for, or 0: a name
// that holds separators stands for the directories it is extracted as.
size_t NameMatches(const std::string& name, const std::vector<std::string>& components, size_t from) {
  if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos)
    return CompareNames(name, components[from]) == 0 ? 1 : 0;
  size_t k = 0, start = 0;
  while (start <= name.size()) {
    size_t sep = start;
    while (sep < name.size() && name[sep] != '/' && name[sep] != '\\') ++sep;
    if (sep > start) {
      if (from + k >= components.size() ||
          CompareNames(name.substr(start, sep - start), components[from + k]) != 0)
        return 0;
      ++k;
    }
    start = sep + 1;
  }
  return k;
}

// The same by reading the table through, for a tree that is not sound or a
// name that holds separators. Returns how many components the entry found
// stands for, or 0.
size_t ScanTable(Image& image, uint64_t offset, uint32_t size,
                 const std::vector<std::string>& components, size_t from, DirEnt& ent,
                 uint64_t& entryOffset) {
  TableScan scan = StartTable(offset, size);
  while (NextDirEnt(image, scan, ent) == ScanStep::Entry) {
    if (const size_t k = NameMatches(ent.name, components, from); k != 0) {
      entryOffset = scan.entryPos;
      return k;
    }
  }
  return 0;
}

}  // namespace

bool SearchTable(Image& image, uint64_t offset, uint32_t size, const std::string& name, DirEnt& ent,
                 uint64_t& entryOffset) {
  if (offset >= image.size) return false;
  return SearchTree(image, offset, size, name, ent, entryOffset);
}

LookupResult LookUpPath(Image& image, const VolumeDescriptor& vd,
                        const std::vector<std::string>& components, DirEnt& ent,
                        uint64_t& entryOffset, std::string& parentPath, size_t& failedAt,
                        std::vector<uint64_t>* chain) {
  parentPath.clear();
  if (chain != nullptr) chain->clear();
  uint64_t offset = uint64_t{vd.rootSector} * kSectorSize;
  uint32_t size = vd.rootSize;
  bool inDirectory = vd.rootSector != 0 && vd.rootSize != 0;
  for (size_t i = 0; i < components.size();) {
    failedAt = i;
    if (!inDirectory) return i == 0 ? LookupResult::Missing : LookupResult::NotADirectory;
    if (offset >= image.size) return LookupResult::Missing;
    size_t k = 1;
    if (!SearchTree(image, offset, size, components[i], ent, entryOffset)) {
      k = ScanTable(image, offset, size, components, i, ent, entryOffset);
      if (k == 0) return LookupResult::Missing;
    }
    if (chain != nullptr) chain->push_back(entryOffset);
    i += k;
    if (i == components.size()) return LookupResult::Found;
    if (!IsDirectory(ent)) return LookupResult::NotADirectory;
    if (IsUnsafeName(OutputName(ent.name))) return LookupResult::Unsafe;
    parentPath += OutputName(ent.name);
    parentPath += kSep;
    inDirectory = ent.sector != 0 && ent.size != 0;
    offset = uint64_t{ent.sector} * kSectorSize;
    size = ent.size;
  }
  return LookupResult::Missing;
}

}  // namespace xd
