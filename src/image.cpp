#include "image.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "output.h"

namespace xd {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The image is read through a window of this many bytes, aligned to this.
constexpr size_t kWindowSize = 64 * 1024;
constexpr uint64_t kWindowAlign = 4096;

}  // namespace

VolumeDescriptor ParseVolumeDescriptor(const uint8_t* bytes) {
  VolumeDescriptor vd;
  vd.rootSector = U32(bytes + kRootSectorField);
  vd.rootSize = U32(bytes + kRootSizeField);
  return vd;
}

DirEnt ParseDirEntHeader(const uint8_t* bytes) {
  DirEnt e;
  e.left = U16(bytes);
  e.right = U16(bytes + 2);
  e.sector = U32(bytes + 4);
  e.size = U32(bytes + 8);
  e.attributes = bytes[12];
  e.nameLength = bytes[13];
  return e;
}

int OpenImage(const char* path, Image& image) {
  image.window.clear();
  image.windowStart = image.windowLength = 0;
  image.readError = 0;
  image.treeUnitsVisited = 0;
  return HostOpenImage(path, image.fd, image.size, image.id);
}

const uint8_t* ImageBytes(Image& image, uint64_t offset, size_t n) {
  image.readError = 0;
  if (offset > image.size || image.size - offset < n) return nullptr;
  if (offset >= image.windowStart && offset - image.windowStart + n <= image.windowLength)
    return image.window.data() + (offset - image.windowStart);
  if (image.window.size() < kWindowSize) image.window.resize(kWindowSize);
  const uint64_t start = offset - offset % kWindowAlign;
  const uint64_t want = image.size - start < kWindowSize ? image.size - start : kWindowSize;
  int64_t got = HostReadAt(image.fd.Get(), image.window.data(), static_cast<size_t>(want), start);
  if (got < 0) {
    image.readError = errno;
    image.windowLength = 0;
    return nullptr;
  }
  image.windowStart = start;
  image.windowLength = static_cast<size_t>(got);
  // A read that comes up short means the image shrank under us.
  if (offset - start + n > image.windowLength) return nullptr;
  return image.window.data() + (offset - start);
}

// ---- one table ------------------------------------------------------------------

TableScan StartTable(uint64_t offset, uint32_t size) {
  TableScan scan;
  scan.offset = offset;
  scan.size = size;
  scan.pos = offset;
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
    const uint16_t left = U16(p), right = U16(p + 2);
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
  const uint8_t* header = ImageBytes(image, scan.pos, kDirEntHeaderSize);
  if (header == nullptr) return failure();
  ent = ParseDirEntHeader(header);
  const uint8_t* name = ImageBytes(image, scan.pos + kDirEntHeaderSize, ent.nameLength);
  if (name == nullptr) return failure();
  if (!HostObtain(ent.name, ent.nameLength + 1u, 161)) {
    HostPrint("ERROR 161: could not allocate memory\n");
    image.fd.Reset();
    HostExit(1);
  }
  const void* zero = std::memchr(name, 0, ent.nameLength);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - name) : ent.nameLength;
  ent.name.assign(reinterpret_cast<const char*>(name), length);
  scan.pos += kDirEntHeaderSize + ent.nameLength;
  return ScanStep::Entry;
}

// ---- names ----------------------------------------------------------------------------

std::string OutputName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool IsUnsafeName(const std::string& outputName) {
  size_t start = 0;
  while (start <= outputName.size()) {
    size_t slash = outputName.find('/', start);
    if (slash == std::string::npos) slash = outputName.size();
    if (outputName.compare(start, slash - start, "..") == 0) return true;
    start = slash + 1;
  }
  return false;
}

// ---- the walk -------------------------------------------------------------------------

namespace {

using Walked = std::map<uint64_t, RunState::WalkedTable>;

struct WalkFrame {
  TableScan scan;
  size_t pathLength;     // the directory's path is path[0, pathLength)
  Walked::iterator seen; // this table's record in RunState::walked
};

// The table whose bytes already read hold offset, or walked.end().
Walked::iterator TableHolding(Walked& walked, uint64_t offset) {
  auto it = walked.upper_bound(offset);
  if (it == walked.begin()) return walked.end();
  --it;
  return offset == it->first || offset < it->second.end ? it : walked.end();
}

// Records how far the frame's table has been read.
void NoteRead(WalkFrame& frame) {
  const uint64_t tableEnd = frame.scan.offset + frame.scan.size;
  const uint64_t read = frame.scan.pos < tableEnd ? frame.scan.pos : tableEnd;
  if (read > frame.seen->second.end) frame.seen->second.end = read;
}

void ReportUnreachable(RunState& run, const std::string& dirPath) {
  HostPrint("\nFILE ACCESS ERROR: seeking into file failed!\n");
  HostPrint("Could not extract from %s\n", dirPath.c_str());
  run.failed = true;
}

// An empty directory: created, and reported like a file.
void ExtEmptyDir(RunState& run, const std::string& dirPath) {
  if (MakeDirChain(dirPath)) {
    HostPrint("Extracting %s\n", dirPath.c_str());
  } else {
    HostPrint("ERROR 139: Could not create %s\n", dirPath.c_str());
    run.failed = true;
  }
}

}  // namespace

void ExtDirTable(RunState& run, uint64_t offset, uint32_t size, const std::string& dirPath) {
  Image& image = run.image;
  if (offset >= image.size) {
    ReportUnreachable(run, dirPath);
    return;
  }
  std::string path = dirPath;  // the directory being walked; grows and shrinks with the stack
  std::vector<WalkFrame> stack;
  Walked& walked = run.walked;
  stack.push_back({StartTable(offset, size), path.size(),
                   walked.insert_or_assign(offset, RunState::WalkedTable{offset, false}).first});

  DirEnt ent;
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    path.resize(frame.pathLength);
    // Tables walked since this one started may lie inside its length.
    const auto next = walked.upper_bound(frame.scan.offset);
    frame.scan.limit = next == walked.end() ? UINT64_MAX : next->first;
    const ScanStep step = NextDirEnt(image, frame.scan, ent);
    NoteRead(frame);

    if (step != ScanStep::Entry) {
      if (step != ScanStep::End) {
        if (step == ScanStep::Cut)
          HostPrint("Table of %s is cut short by the end of the image\n", path.c_str());
        else if (step == ScanStep::Overlap)
          HostPrint("Table of %s runs into the table of another directory: not read further\n",
                    path.c_str());
        else
          HostPrint("ERROR reading the table of %s: %s\n", path.c_str(), std::strerror(image.readError));
        run.failed = true;
        // Another directory leading here is told that the table was walked,
        // not handed the same failure again.
        frame.seen->second.hadEntry = true;
      } else if (!frame.seen->second.hadEntry && stack.size() > 1) {
        // A table of nothing but padding: some mastering tools store an
        // empty directory that way.
        ExtEmptyDir(run, path);
      }
      stack.pop_back();
      continue;
    }

    frame.seen->second.hadEntry = true;
    ent.name = OutputName(ent.name);
    const std::string& name = ent.name;
    if (!IsDirectory(ent)) {
      if (IsUnsafeName(name)) {
        HostPrint("Refusing unsafe path %s%s\n", path.c_str(), name.c_str());
        run.failed = true;
      } else if (!ExtDirEnt(run, ent, path)) {
        run.failed = true;
      }
      continue;
    }

    // The subdirectory's path is built in place (the next turn of the loop
    // cuts it back to the parent's): a deep tree costs no copies.
    path += name;
    path += '/';
    const std::string& subPath = path;
    if (IsUnsafeName(name)) {
      HostPrint("Refusing unsafe path %s\n", subPath.c_str());
      run.failed = true;
      continue;
    }
    if (ent.sector == 0 || ent.size == 0) {
      ExtEmptyDir(run, subPath);
      continue;
    }
    const uint64_t subOffset = uint64_t{ent.sector} * kSectorSize;
    if (subOffset >= image.size) {
      ReportUnreachable(run, subPath);
      continue;
    }
    const auto holder = TableHolding(walked, subOffset);
    if (holder != walked.end()) {
      if (holder->second.hadEntry) {
        HostPrint("Not walking %s: its table was walked already (a loop or a shared table)\n",
                  subPath.c_str());
        run.failed = true;
      } else {
        ExtEmptyDir(run, subPath);  // a shared table of padding: still an empty directory
      }
      continue;
    }
    const auto seen = walked.emplace(subOffset, RunState::WalkedTable{subOffset, false}).first;
    stack.push_back({StartTable(subOffset, ent.size), path.size(), seen});
  }
}

}  // namespace xd
