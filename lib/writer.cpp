#include "writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace xd {

PackTree NewPackTree() {
  PackTree tree;
  tree.entries.emplace_back();
  tree.entries[0].dir = true;
  return tree;
}

uint32_t AddPackEntry(PackTree& tree, uint32_t parent, const std::string& name, bool dir,
                      uint64_t size, uint64_t source) {
  const auto index = static_cast<uint32_t>(tree.entries.size());
  PackEntry e;
  e.name = name;
  e.parent = parent;
  e.dir = dir;
  e.size = dir ? 0 : size;
  e.source = source;
  tree.entries.push_back(std::move(e));
  tree.entries[parent].children.push_back(index);
  return index;
}

std::string PackPath(const PackTree& tree, uint32_t index, char sep) {
  std::vector<uint32_t> chain;
  for (uint32_t i = index; i != 0; i = tree.entries[i].parent) chain.push_back(i);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += sep;
    path += tree.entries[*it].name;
  }
  return path;
}

bool NameProblem(const std::string& name, PackProblemKind& kind) {
  switch (FaultOfName(name)) {
    case NameFault::None: return false;
    case NameFault::Empty: kind = PackProblemKind::NameEmpty; break;
    case NameFault::TooLong: kind = PackProblemKind::NameTooLong; break;
    case NameFault::Zero: kind = PackProblemKind::NameZero; break;
    case NameFault::Separator: kind = PackProblemKind::NameSeparator; break;
    case NameFault::Dot:
    case NameFault::DotDot: kind = PackProblemKind::NameDot; break;
  }
  return true;
}

namespace {

uint64_t SectorsFor(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

// Sorted on the console's order; names equal in it (refused later) fall
// back on their raw bytes, so the order never depends on the input's.
bool NameBefore(const std::string& a, const std::string& b) {
  const int c = CompareNames(a, b);
  return c != 0 ? c < 0 : a < b;
}

// Lays out the table of directory d, whose children are sorted: builds the
// balanced tree, places its entries in pre-order and sets their offsets and
// links, the table's size, and d's children in table order. Returns the
// offset of the last entry placed (the highest).
uint64_t PlaceTable(PackTree& tree, uint32_t d) {
  std::vector<uint32_t>& sorted = tree.entries[d].children;
  const size_t n = sorted.size();
  constexpr size_t kNone = SIZE_MAX;
  auto middle = [](size_t lo, size_t hi) { return lo < hi ? lo + (hi - lo) / 2 : SIZE_MAX; };

  // Pre-order of the balanced tree over [0, n): the middle, then the left
  // half, then the right half, each the same way.
  struct Range {
    size_t lo, hi;
  };
  std::vector<size_t> preorder;
  preorder.reserve(n);
  std::vector<size_t> leftOf(n, kNone), rightOf(n, kNone);
  std::vector<Range> todo{{0, n}};
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    if (r.lo >= r.hi) continue;
    const size_t m = middle(r.lo, r.hi);
    preorder.push_back(m);
    leftOf[m] = middle(r.lo, m);
    rightOf[m] = middle(m + 1, r.hi);
    todo.push_back({m + 1, r.hi});
    todo.push_back({r.lo, m});
  }

  // Offsets: 4-byte aligned, and an entry that would cross into the next
  // sector starts that sector instead.
  std::vector<uint64_t> offsetOf(n, 0);
  uint64_t pos = 0, last = 0;
  for (size_t m : preorder) {
    const uint64_t length = DirEntLength(tree.entries[sorted[m]].name.size());
    if (pos % kSectorSize + length > kSectorSize) pos = SectorsFor(pos) * kSectorSize;
    offsetOf[m] = last = pos;
    pos = (pos + length + kTreeUnit - 1) / kTreeUnit * kTreeUnit;
  }
  auto link = [&](size_t m) {
    // Offsets past what a link can name are refused by the caller.
    return m == kNone ? uint16_t{0} : static_cast<uint16_t>(offsetOf[m] / kTreeUnit);
  };
  std::vector<uint32_t> ordered;
  ordered.reserve(n);
  for (size_t m : preorder) {
    PackEntry& e = tree.entries[sorted[m]];
    e.tableOffset = static_cast<uint32_t>(offsetOf[m]);
    e.left = link(leftOf[m]);
    e.right = link(rightOf[m]);
    ordered.push_back(sorted[m]);
  }
  tree.entries[d].tableSize = static_cast<uint32_t>(SectorsFor(pos) * kSectorSize);
  sorted = std::move(ordered);
  return last;
}

}  // namespace

std::vector<PackProblem> LayOut(PackTree& tree, PackLayout& layout) {
  layout = PackLayout{};
  std::vector<PackProblem> problems;
  std::vector<PackEntry>& entries = tree.entries;

  for (uint32_t i = 1; i < entries.size(); ++i) {
    PackProblemKind kind;
    if (NameProblem(entries[i].name, kind)) problems.push_back({kind, i, 0, 0});
    if (!entries[i].dir && entries[i].size > kMaxPackFileSize)
      problems.push_back({PackProblemKind::FileTooLarge, i, 0, entries[i].size});
  }
  for (uint32_t d = 0; d < entries.size(); ++d) {
    std::vector<uint32_t>& children = entries[d].children;
    if (!entries[d].dir || children.empty()) continue;
    std::sort(children.begin(), children.end(),
              [&](uint32_t a, uint32_t b) { return NameBefore(entries[a].name, entries[b].name); });
    for (size_t k = 1; k < children.size(); ++k)
      if (CompareNames(entries[children[k - 1]].name, entries[children[k]].name) == 0)
        problems.push_back({PackProblemKind::SameName, children[k], children[k - 1], 0});
    // An entry placed past the reach of a link cannot be found; the tree
    // checked here is the one the table will hold.
    if (PlaceTable(tree, d) > kMaxLinkedOffset)
      problems.push_back({PackProblemKind::TableTooLarge, d, 0, entries[d].tableSize});
  }
  if (!problems.empty()) return problems;

  // The walk's order: depth first, each table in the order its entries lie.
  struct Frame {
    uint32_t dir;
    size_t next;
  };
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == entries[f.dir].children.size()) {
      stack.pop_back();
      continue;
    }
    const uint32_t c = entries[f.dir].children[f.next++];
    layout.order.push_back(c);
    if (entries[c].dir) {
      ++layout.dirs;
      if (!entries[c].children.empty()) stack.push_back({c, 0});
    } else {
      ++layout.files;
      layout.dataBytes += entries[c].size;
    }
  }

  // Tables first, the root's at sector 33, then the data, in the walk's order.
  PackEntry& root = entries[0];
  if (root.children.empty()) root.tableSize = static_cast<uint32_t>(kSectorSize);
  uint64_t next = kFirstTableSector;
  root.sector = static_cast<uint32_t>(next);
  next += root.tableSize / kSectorSize;
  for (uint32_t i : layout.order) {
    PackEntry& e = entries[i];
    if (!e.dir || e.children.empty()) continue;
    e.sector = static_cast<uint32_t>(next);
    next += e.tableSize / kSectorSize;
  }
  layout.dataStart = next;
  for (uint32_t i : layout.order) {
    PackEntry& e = entries[i];
    if (e.dir || e.size == 0) continue;
    // Sector numbers are 32 bits: a file must start at one of them.
    if (next > UINT32_MAX) {
      problems.push_back({PackProblemKind::ImageTooLarge, i, 0, next});
      return problems;
    }
    e.sector = static_cast<uint32_t>(next);
    next += SectorsFor(e.size);
  }
  layout.sectors = next;
  return problems;
}

void BuildTable(const PackTree& tree, uint32_t dir, std::vector<uint8_t>& out) {
  const PackEntry& d = tree.entries[dir];
  out.assign(d.tableSize, kPadByte);
  for (uint32_t c : d.children) {
    const PackEntry& e = tree.entries[c];
    DirEnt ent;
    ent.left = e.left;
    ent.right = e.right;
    ent.sector = e.sector;
    ent.size = e.dir ? e.tableSize : static_cast<uint32_t>(e.size);
    ent.attributes = e.dir ? kAttrDirectory : kAttrNormal;
    ent.name = e.name;
    PutDirEnt(out.data() + e.tableOffset, ent);
  }
}

// ---- writing -------------------------------------------------------------------

namespace {

// The head of the image is handed on in pieces of about this size.
constexpr size_t kHeadChunk = 1 << 20;

// Sectors 0-31, the descriptor and every table, in few large pieces.
bool WriteHead(ImageSink& out, const PackTree& tree, const PackLayout& layout, uint64_t fileTime) {
  const PackEntry& root = tree.entries[0];
  std::vector<uint8_t> buf(kFirstTableSector * kSectorSize, 0);
  PutVolumeDescriptor(buf.data() + kVolumeDescriptorOffset, root.sector, root.tableSize, fileTime);
  std::vector<uint8_t> table;
  auto add = [&](uint32_t dir) {
    BuildTable(tree, dir, table);
    buf.insert(buf.end(), table.begin(), table.end());
    if (buf.size() < kHeadChunk) return true;
    const bool ok = out.Write(buf.data(), buf.size());
    buf.clear();
    return ok;
  };
  if (!add(0)) return false;
  for (uint32_t i : layout.order) {
    const PackEntry& e = tree.entries[i];
    if (!e.dir || e.children.empty()) continue;
    if (!add(i)) return false;
  }
  return buf.empty() || out.Write(buf.data(), buf.size());
}

// The outcome of a sink that failed: its step and error, and the file.
PackOutcome Outcome(const ImageSink& sink, uint32_t entry) {
  PackOutcome o;
  const SinkFailure& f = sink.Failure();
  o.error = f.error;
  o.tempPath = f.path;
  o.copied = f.copied;
  o.target = f.target;
  switch (f.step) {
    case SinkFailure::None: o.step = PackStep::Done; break;
    case SinkFailure::CreateTemp: o.step = PackStep::CreateTemp; break;
    case SinkFailure::Write: o.step = PackStep::Write; break;
    case SinkFailure::Read: o.step = PackStep::Read; o.entry = entry; break;
    case SinkFailure::SourceShort: o.step = PackStep::SourceShort; o.entry = entry; break;
    case SinkFailure::Sync: o.step = PackStep::Sync; break;
    case SinkFailure::Rename: o.step = PackStep::Rename; break;
    case SinkFailure::TooLarge: o.step = PackStep::TooLarge; break;
  }
  return o;
}

}  // namespace

PackOutcome WritePackedImage(const std::string& imagePath, const PackTree& tree,
                             const PackLayout& layout, uint64_t fileTime, const PackSource& source,
                             const SinkOptions& options) {
  std::unique_ptr<ImageSink> out = MakeImageSink(imagePath, options);
  if (!WriteHead(*out, tree, layout, fileTime)) return Outcome(*out, 0);

  // The data, file after file, in the order the layout placed them.
  for (uint32_t i : layout.order) {
    const PackEntry& e = tree.entries[i];
    if (e.dir && !e.children.empty()) continue;
    Source* from = nullptr;
    uint64_t offset = 0;
    if (int err = source.open(i, from, offset); err != 0) {
      PackOutcome o;
      o.step = PackStep::Open;
      o.error = err;
      o.entry = i;
      return o;
    }
    if (e.dir || e.size == 0) continue;
    if (!out->Copy(*from, offset, e.size, source.tick, source.tickContext)) return Outcome(*out, i);
    if (const uint64_t tail = e.size % kSectorSize; tail != 0 && !out->Zeros(kSectorSize - tail))
      return Outcome(*out, i);
  }
  PackOutcome o;
  if (!out->Finish(&o.written)) return Outcome(*out, 0);
  return o;
}

PackOutcome WriteKeptLayout(const std::string& imagePath, std::vector<SectorRun> used,
                            Source& from, uint64_t base, const SinkOptions& options, CopyTick tick,
                            void* tickContext) {
  std::sort(used.begin(), used.end(),
            [](const SectorRun& a, const SectorRun& b) { return a.first < b.first; });
  std::unique_ptr<ImageSink> out = MakeImageSink(imagePath, options);
  // What the input does not hold is written as zeros, down to the byte: an
  // input that ends inside a sector keeps that sector's bytes.
  const uint64_t held = from.size > base ? from.size - base : 0;
  uint64_t at = 0;  // the next sector to write
  for (const SectorRun& run : used) {
    const uint64_t end = run.first + run.count;
    if (end <= at) continue;  // within what is written already
    const uint64_t first = std::max(at, run.first);
    if (!out->Zeros((first - at) * kSectorSize)) return Outcome(*out, 0);
    const uint64_t copyEnd = std::min(end * kSectorSize, std::max(first * kSectorSize, held));
    if (copyEnd > first * kSectorSize &&
        !out->Copy(from, base + first * kSectorSize, copyEnd - first * kSectorSize, tick, tickContext))
      return Outcome(*out, 0);
    if (!out->Zeros(end * kSectorSize - copyEnd)) return Outcome(*out, 0);
    at = end;
  }
  PackOutcome o;
  if (!out->Finish(&o.written)) return Outcome(*out, 0);
  return o;
}

}  // namespace xd
