#include "examine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace xd {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}


// A name's bytes in double quotes, with anything but printable ASCII escaped,
// so that zero bytes and separators show.
std::string Quoted(const std::string& raw) { return QuotedName(raw); }

uint64_t SectorOffset(uint32_t sector) { return uint64_t{sector} * kSectorSize; }

bool HasTable(const DirEnt& e) { return IsDirectory(e) && e.sector != 0 && e.size != 0; }

// Where the descriptor's fields lie, for findings about the root table.
constexpr uint64_t kRootFieldOffset = kVolumeDescriptorOffset + kRootSectorField;

}  // namespace

// ---- --check --------------------------------------------------------------------------

namespace {

// A stretch of the filesystem that something claims: the descriptor, a
// table, or a file's data.
enum class SpanKind : uint8_t { Descriptor, Table, File };
constexpr uint64_t kNoEntry = UINT64_MAX;  // the owner of the descriptor and the root table

struct Span {
  uint64_t start, end;
  uint64_t owner;  // the entry that points here, or kNoEntry
  SpanKind kind;
};

struct Checker {
  Checker(Image& i, const CheckPrinter& p) : image(i), print(p ? p : CheckPrinter([](const CheckLine&) {})) {}
  Image& image;
  CheckPrinter print;
  uint64_t findings = 0;
  bool readFailed = false;
  // Bytes read as tables by CheckTable: start -> end. Each byte is read as
  // a table once at most, so the table checks take time in proportion to the
  // image however its tables overlap.
  std::map<uint64_t, uint64_t> tablesRead;
  std::vector<Span> spans;
  // Runs of bytes in tables that are neither padding nor entries: start ->
  // end. The walk reads entries there all the same; they are reported as
  // one run, not entry by entry.
  std::map<uint64_t, uint64_t> junk;
  uint64_t files = 0, dirs = 0;
  // Findings about entries, by the directory that holds them: a damaged
  // table can hold a bad name every few bytes, so each directory prints the
  // first few and counts the rest (see ReportEntry).
  std::unordered_map<std::string, uint64_t> entryFindings;
  std::vector<std::string> entryFindingsCut;  // directories past the cap, in order met
};

bool InJunk(const Checker& c, uint64_t offset) {
  const auto it = c.junk.upper_bound(offset);
  return it != c.junk.begin() && offset < std::prev(it)->second;
}

// One finding: what it concerns (a path, or the descriptor), the byte of the
// file to look at, and what is wrong.
constexpr uint64_t kNoOffset = UINT64_MAX;  // a finding no byte of the image shows

void Report(Checker& c, const std::string& where, uint64_t offset, const std::string& text) {
  ++c.findings;
  CheckLine line;
  line.where = where;
  if (offset != kNoOffset) line.byte = c.image.base + offset;
  line.what = text;
  c.print(line);
}

// Findings past a cap: "about" is "table", "entries" or "container".
void ReportNotShown(Checker& c, const std::string& where, uint64_t count, const char* about) {
  CheckLine line;
  line.kind = CheckLine::Kind::NotShown;
  line.where = where;
  line.container = std::string(about) == "container";
  line.count = count;
  line.about = about;
  c.print(line);
}

// Byte ranges as file offsets, for the messages.
std::string Range(const Checker& c, uint64_t start, uint64_t end) {
  return Format("bytes %llu-%llu", U(c.image.base + start), U(c.image.base + end - 1));
}
std::string Byte(const Checker& c, uint64_t offset) {
  return Format("byte %llu", U(c.image.base + offset));
}

// The findings of one table. A damaged table can hold a finding for every
// few bytes; the first kShown are printed, the rest only counted.
struct TableFindings {
  static constexpr uint64_t kShown = 20;
  Checker& c;
  std::string where;
  uint64_t count = 0;

  void Add(uint64_t offset, const std::string& text) {
    if (count++ < kShown) {
      Report(c, where, offset, text);
    } else {
      ++c.findings;
    }
  }
  ~TableFindings() {
    if (count > kShown) ReportNotShown(c, where, count - kShown, "table");
  }
};

// A finding about one entry the walk handed out, at the entry. Each
// directory prints as many as a table does (TableFindings::kShown); the
// rest are counted, and said at the end.
void ReportEntry(Checker& c, const WalkItem& item, const std::string& text) {
  std::string dir = item.path;
  if (!dir.empty() && dir.back() == kSep) dir.pop_back();
  const size_t sep = dir.rfind(kSep);
  dir.resize(sep == std::string::npos ? 0 : sep + 1);
  const uint64_t n = ++c.entryFindings[dir];
  if (n <= TableFindings::kShown) {
    Report(c, ShownPath(item.path), item.entryOffset, text);
    return;
  }
  ++c.findings;
  if (n == TableFindings::kShown + 1) c.entryFindingsCut.push_back(dir);
}

// One run of bytes a linear reading takes for an entry.
struct Candidate {
  uint64_t rel;  // from the table's start
  uint32_t length;
  uint16_t left, right;
  uint8_t nameLength;
  std::string name;  // all nameLength bytes
  bool reached = false;
  int32_t leftChild = -1, rightChild = -1;
};

bool Marked(const std::vector<uint64_t>& bits, uint64_t i) {
  return i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1) != 0;
}

// One table under check: where it lies, the bytes it is read to, and what
// the reading found so far. The checks below run in order over it.
struct TableCheck {
  TableCheck(Checker& checker, TableFindings& findings, uint64_t tableStart, uint64_t tableSize)
      : c(checker), f(findings), start(tableStart), size(tableSize), claimedEnd(tableStart + tableSize) {}
  Checker& c;
  TableFindings& f;
  uint64_t start, size, claimedEnd;
  uint64_t end = 0, length = 0;
  std::vector<uint64_t> named;  // the 4-byte units the tree names (NameUnits)
  uint64_t pos = 0;             // where the linear reading stands
  std::vector<Candidate> cands;  // the entries within the tree's reach
  int32_t root = -1;
  uint64_t junkStart = 0, junkEnd = 0;
  // Entries whose names take part in the duplicate check: a hash of the
  // upper-cased name, and where the entry lies.
  std::vector<std::pair<uint64_t, uint64_t>> names;

  enum class Read { Entry, End, Failed };

  std::string Table() const { return Range(c, start, claimedEnd); }
  std::string At(uint64_t offset) const { return Byte(c, offset); }

  bool ReadFailure(uint64_t offset) {
    if (c.image.readError == 0) return false;
    c.readFailed = true;
    f.Add(offset, "reading the table failed: " + SourceErrorText(c.image.readError));
    return true;
  }
};

// Claims the table's bytes, so that each byte is read as a table once at
// most. False when there is nothing to read: the table lies past the image,
// or starts inside one read before.
bool ClaimTable(TableCheck& t, uint64_t fieldOffset) {
  Checker& c = t.c;
  if (t.claimedEnd > c.image.size)
    t.f.Add(fieldOffset, Format("the table (%s) runs past the end of the image, at %s",
                                t.Table().c_str(), t.At(c.image.size).c_str()));
  t.end = std::min(t.claimedEnd, c.image.size);
  if (t.end <= t.start) return false;
  auto next = c.tablesRead.upper_bound(t.start);
  if (next != c.tablesRead.begin()) {
    const auto before = std::prev(next);
    if (before->second > t.start) {
      t.f.Add(fieldOffset, Format("the table (%s) overlaps another directory's table (%s)",
                                  t.Table().c_str(), Range(c, before->first, before->second).c_str()));
      return false;
    }
  }
  if (next != c.tablesRead.end() && next->first < t.end) {
    t.f.Add(fieldOffset, Format("the table (%s) runs into another directory's table, at %s",
                                t.Table().c_str(), t.At(next->first).c_str()));
    t.end = next->first;
  }
  c.tablesRead[t.start] = t.end;
  t.length = t.end - t.start;
  t.pos = t.start;
  return true;
}

// Every 4-byte unit the tree names, following links from whatever lies
// there: as the walk does, this tells an entry whose first byte is 0xFF
// from padding. Links are 16 bits wide, so at most 65,536 units.
void NameUnits(TableCheck& t) {
  const uint64_t units = std::min((t.length + kTreeUnit - 1) / kTreeUnit, kMaxTreeUnits);
  t.named.assign((units + 63) / 64, 0);
  std::vector<uint32_t> todo{0};
  while (!todo.empty()) {
    const uint32_t unit = todo.back();
    todo.pop_back();
    if (unit >= units || Marked(t.named, unit)) continue;
    t.named[unit / 64] |= uint64_t{1} << (unit % 64);
    const uint8_t* p = ImageBytes(t.c.image, t.start + unit * kTreeUnit, 4);
    if (p == nullptr || (p[0] == kPadByte && p[1] == kPadByte)) continue;
    const uint16_t left = GetU16(p), right = GetU16(p + 2);
    if (left != 0) todo.push_back(left);
    if (right != 0) todo.push_back(right);
  }
}

// Whether an entry starts at pos, whose byte is 0xFF.
bool StartsEntry(const TableCheck& t, uint64_t pos) {
  const uint64_t rel = pos - t.start;
  if (rel % kTreeUnit != 0) return false;
  const uint8_t* p = ImageBytes(t.c.image, pos, 2);
  if (p == nullptr || p[1] == kPadByte) return false;
  return rel / kTreeUnit >= kMaxTreeUnits || Marked(t.named, rel / kTreeUnit);
}

// The table read in the order its bytes lie, as the walk reads it: the next
// run of bytes taken for an entry, after the padding before it.
TableCheck::Read ReadNext(TableCheck& t, Candidate& cand) {
  using Read = TableCheck::Read;
  Image& image = t.c.image;
  for (;;) {
    if (t.pos >= t.end) return Read::End;
    const uint64_t n = std::min<uint64_t>(t.end - t.pos, kSectorSize - t.pos % kSectorSize);
    const uint8_t* p = ImageBytes(image, t.pos, static_cast<size_t>(n));
    if (p == nullptr) return t.ReadFailure(t.pos) ? Read::Failed : Read::End;
    size_t i = 0;
    while (i < n && p[i] == kPadByte &&
           ((t.pos + i - t.start) % kTreeUnit != 0 || (i + 1 < n && p[i + 1] == kPadByte)))
      ++i;
    t.pos += i;
    if (i == n) continue;
    if (p[i] != kPadByte || StartsEntry(t, t.pos)) break;
    ++t.pos;
  }
  cand = Candidate{t.pos - t.start, 0, 0, 0, 0, {}};
  const uint8_t* header = ImageBytes(image, t.pos, kDirEntHeaderSize);
  const DirEnt h = header != nullptr ? ParseDirEntHeader(header) : DirEnt{};
  const uint8_t* name =
      header != nullptr ? ImageBytes(image, t.pos + kDirEntHeaderSize, h.nameLength) : nullptr;
  if (name == nullptr) {
    if (t.ReadFailure(t.pos)) return Read::Failed;
    // The image ends inside what would be an entry: the table runs past
    // the image's end (reported when it was claimed), or this is no entry.
    cand.length = static_cast<uint32_t>(t.end - t.pos);
    t.pos = t.end;
    return Read::Entry;
  }
  cand.length = static_cast<uint32_t>(DirEntLength(h.nameLength));
  cand.left = h.left;
  cand.right = h.right;
  cand.nameLength = h.nameLength;
  cand.name.assign(reinterpret_cast<const char*>(name), h.nameLength);
  t.pos += cand.length;
  return Read::Entry;
}

// Links name units below 65,536 only: the entries that start there are kept
// for the tree; those further on are judged as they are read.
bool ReadTreeReach(TableCheck& t) {
  const uint64_t treeReach = kMaxTreeUnits * kTreeUnit;
  Candidate cand;
  TableCheck::Read r = TableCheck::Read::End;
  while (t.pos - t.start < treeReach && (r = ReadNext(t, cand)) == TableCheck::Read::Entry)
    t.cands.push_back(std::move(cand));
  return r != TableCheck::Read::Failed;
}

// The candidate starting at rel, or -1.
int32_t EntryAt(const TableCheck& t, uint64_t rel) {
  const auto it = std::lower_bound(t.cands.begin(), t.cands.end(), rel,
                                   [](const Candidate& a, uint64_t r) { return a.rel < r; });
  return it != t.cands.end() && it->rel == rel ? static_cast<int32_t>(it - t.cands.begin()) : -1;
}

// The candidate whose bytes hold rel, or -1.
int32_t EntryHolding(const TableCheck& t, uint64_t rel) {
  auto it = std::upper_bound(t.cands.begin(), t.cands.end(), rel,
                             [](uint64_t r, const Candidate& a) { return r < a.rel; });
  if (it == t.cands.begin()) return -1;
  --it;
  return rel < it->rel + it->length ? static_cast<int32_t>(it - t.cands.begin()) : -1;
}

// One link of the search tree, from the entry `from`: reported when it names
// no entry the linear reading finds, or one reached already; followed
// otherwise.
void FollowLink(TableCheck& t, int32_t from, int side, std::vector<int32_t>& todo) {
  Candidate& parent = t.cands[from];
  const uint16_t link = side == 0 ? parent.left : parent.right;
  if (link == 0) return;
  const char* which = side == 0 ? "left" : "right";
  const uint64_t linkAt = t.start + parent.rel + 2 * side;
  const uint64_t rel = uint64_t{link} * kTreeUnit;
  if (rel >= t.size) {
    t.f.Add(linkAt, Format("the %s link names %s, outside the table (%s)", which,
                           t.At(t.start + rel).c_str(), t.Table().c_str()));
    return;
  }
  if (rel >= t.length) return;  // bytes not read: reported when the table was claimed
  const int32_t to = EntryAt(t, rel);
  if (to < 0) {
    const int32_t in = EntryHolding(t, rel);
    if (in >= 0)
      t.f.Add(linkAt, Format("the %s link names %s, inside the entry at %s, not the start of an "
                             "entry (the linear reading does not find it)",
                             which, t.At(t.start + rel).c_str(), t.At(t.start + t.cands[in].rel).c_str()));
    else
      t.f.Add(linkAt, Format("the %s link names %s, which holds padding, not an entry", which,
                             t.At(t.start + rel).c_str()));
    return;
  }
  if (t.cands[to].reached) {
    t.f.Add(linkAt, Format("the %s link names the entry at %s, which the tree reaches already "
                           "(a loop or a second parent)",
                           which, t.At(t.start + rel).c_str()));
    return;
  }
  t.cands[to].reached = true;
  (side == 0 ? parent.leftChild : parent.rightChild) = to;
  todo.push_back(to);
}

// The search tree, from the entry at the table's start. A link must name the
// start of an entry the linear reading finds; each entry is reached once.
// Only entries reached are followed, so this ends after one visit of each.
void CheckSearchTree(TableCheck& t) {
  t.root = EntryAt(t, 0);
  if (t.root < 0 && !t.cands.empty())
    t.f.Add(t.start, "the table does not start with an entry, so its search tree is empty");
  if (t.root < 0) return;
  t.cands[t.root].reached = true;
  std::vector<int32_t> todo{t.root};
  while (!todo.empty()) {
    const int32_t from = todo.back();
    todo.pop_back();
    for (int side = 0; side < 2; ++side) FollowLink(t, from, side, todo);
  }
}

// Bytes that are no entry at all, gathered into runs: one finding a run.
void FlushJunk(TableCheck& t) {
  if (t.junkEnd > t.junkStart) t.c.junk[t.start + t.junkStart] = t.start + t.junkEnd;
  // The run ends at its last byte other than 0xFF: the bytes a linear
  // reading took for a name may be padding.
  while (t.junkEnd > t.junkStart) {
    const uint8_t* p = ImageBytes(t.c.image, t.start + t.junkEnd - 1, 1);
    if (p == nullptr || *p != kPadByte) break;
    --t.junkEnd;
  }
  if (t.junkEnd > t.junkStart)
    t.f.Add(t.start + t.junkStart,
            Format("%s between entries are neither 0xFF padding nor an entry",
                   Range(t.c, t.start + t.junkStart, t.start + t.junkEnd).c_str()));
  t.junkStart = t.junkEnd = 0;
}

// One entry's place: on a 4-byte boundary, inside one sector and inside the
// table, and reached by the tree. Bytes that are no entry at all (too short
// to hold a name, or running past the table) are gathered as runs.
void CheckEntryPlace(TableCheck& t, const Candidate& e) {
  const uint64_t entryAt = t.start + e.rel;
  const bool pastEnd = e.rel + e.length > t.size;
  const bool crosses = e.rel / kSectorSize != (e.rel + e.length - 1) / kSectorSize;
  // What the tree does not reach counts as an entry only if it looks like
  // one: a name, of bytes other than 0xFF, inside one sector of the table.
  if (!e.reached && (e.nameLength == 0 || pastEnd || crosses ||
                     e.name.find(static_cast<char>(kPadByte)) != std::string::npos)) {
    if (t.junkEnd != e.rel) FlushJunk(t);
    if (t.junkEnd == 0) t.junkStart = e.rel;
    t.junkEnd = std::min(e.rel + e.length, t.length);
    return;
  }
  FlushJunk(t);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char ch : e.name) hash = (hash ^ static_cast<unsigned char>(UpperAscii(ch))) * 1099511628211ull;
  t.names.emplace_back(hash, e.rel);
  const std::string name = Quoted(e.name);
  if (!e.reached) {
    if (e.rel % kTreeUnit != 0)
      t.f.Add(entryAt, Format("the entry %s does not start on a 4-byte boundary", name.c_str()));
    else
      t.f.Add(entryAt, Format("the entry %s is not reached by the table's search tree", name.c_str()));
  }
  if (crosses)
    t.f.Add(entryAt, Format("the entry %s (%s) crosses the sector boundary at %s", name.c_str(),
                            Range(t.c, entryAt, entryAt + e.length).c_str(),
                            t.At(t.start + (e.rel / kSectorSize + 1) * kSectorSize).c_str()));
  if (pastEnd)
    t.f.Add(entryAt, Format("the entry %s runs past the end of its table, at %s", name.c_str(),
                            t.At(t.claimedEnd).c_str()));
}

// Every entry's place, those within the tree's reach and then the rest of
// the table as the linear reading goes on. False when a read failed.
bool CheckEntryPlaces(TableCheck& t) {
  for (const Candidate& e : t.cands) CheckEntryPlace(t, e);
  Candidate cand;
  TableCheck::Read r;
  while ((r = ReadNext(t, cand)) == TableCheck::Read::Entry) CheckEntryPlace(t, cand);
  FlushJunk(t);
  return r != TableCheck::Read::Failed;
}

// The tree's order: read in order, the names must rise strictly.
void CheckTreeOrder(TableCheck& t) {
  std::vector<int32_t> stack;
  int32_t cur = t.root, prev = -1;
  while (cur >= 0 || !stack.empty()) {
    while (cur >= 0) {
      stack.push_back(cur);
      cur = t.cands[cur].leftChild;
    }
    cur = stack.back();
    stack.pop_back();
    if (prev >= 0 && CompareNames(t.cands[prev].name, t.cands[cur].name) > 0)
      t.f.Add(t.start + t.cands[cur].rel,
              Format("the search tree is out of order: %s comes after %s (at %s) but sorts before it",
                     Quoted(t.cands[cur].name).c_str(), Quoted(t.cands[prev].name).c_str(),
                     t.At(t.start + t.cands[prev].rel).c_str()));
    prev = cur;
    cur = t.cands[cur].rightChild;
  }
}

// The name of the entry at rel, read again from the image.
std::string NameAt(const TableCheck& t, uint64_t rel) {
  const uint8_t* h = ImageBytes(t.c.image, t.start + rel, kDirEntHeaderSize);
  if (h == nullptr) return std::string();
  const uint8_t n = h[13];
  const uint8_t* p = ImageBytes(t.c.image, t.start + rel + kDirEntHeaderSize, n);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Two names the console cannot tell apart: equal hashes, then the names
// themselves, read again.
void CheckDuplicateNames(TableCheck& t) {
  auto& names = t.names;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size();) {
    size_t j = i + 1;
    while (j < names.size() && names[j].first == names[i].first) ++j;
    if (j - i > 1) {
      const std::string first = NameAt(t, names[i].second);
      for (size_t k = i + 1; k < j; ++k) {
        const std::string other = NameAt(t, names[k].second);
        if (CompareNames(first, other) != 0) continue;
        t.f.Add(t.start + names[k].second,
                Format("the name %s equals the name %s of the entry at %s after upper-casing",
                       Quoted(other).c_str(), Quoted(first).c_str(),
                       t.At(t.start + names[i].second).c_str()));
      }
    }
    i = j;
  }
}

// Reads the table at [start, start + size) and reports what is not sound in
// its layout and its search tree. The bytes read stop at the end of the
// image and where a table read before begins; a table that starts inside one
// read before is reported and not read again.
void CheckTable(Checker& c, uint64_t start, uint32_t size, const std::string& path,
                uint64_t fieldOffset) {
  TableFindings f{c, ShownPath(path)};
  TableCheck t(c, f, start, size);
  if (!ClaimTable(t, fieldOffset)) return;
  NameUnits(t);
  if (!ReadTreeReach(t)) return;
  CheckSearchTree(t);
  if (!CheckEntryPlaces(t)) return;
  if (t.root >= 0) CheckTreeOrder(t);
  CheckDuplicateNames(t);
}

// The name as the image holds it, read again at the entry: the walk hands
// out names cut at a zero byte and with separators in the host's form.
std::string RawName(Image& image, const WalkItem& item) {
  const uint8_t* p = ImageBytes(image, item.entryOffset + kDirEntHeaderSize, item.ent.nameLength);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), item.ent.nameLength)
                      : item.ent.name;
}

// Names that cannot be a file's name on a host: empty, "." and "..", or
// holding a separator or a zero byte.
void CheckName(Checker& c, const WalkItem& item) {
  const DirEnt& e = item.ent;
  const std::string where = ShownPath(item.path);
  if (e.nameLength == 0) {
    ReportEntry(c, item, "the name is empty");
    return;
  }
  const std::string raw = RawName(c.image, item);
  if (e.name.size() < e.nameLength)
    ReportEntry(c, item,
           Format("the name %s holds a zero byte: it reads as %s", Quoted(raw).c_str(),
                  Quoted(e.name).c_str()));
  if (e.name.find(kSep) != std::string::npos)
    ReportEntry(c, item,
           Format("the name %s holds a separator ('\\' or '/')", Quoted(raw).c_str()));
  if (const NameFault f = FaultOfName(e.name); f == NameFault::Dot || f == NameFault::DotDot)
    ReportEntry(c, item, Format("the name is %s", Quoted(e.name).c_str()));
}

// File data: inside the image, and not shared (see CheckSpans).
void CheckFile(Checker& c, const WalkItem& item) {
  ++c.files;
  const DirEnt& e = item.ent;
  if (e.size == 0) return;
  const uint64_t start = SectorOffset(e.sector), end = start + e.size;
  if (end > c.image.size)
    ReportEntry(c, item,
           Format("the file's data (%s) lies %s beyond the end of the image, at %s",
                  Range(c, start, end).c_str(), start >= c.image.size ? "wholly" : "partly",
                  Byte(c, c.image.size).c_str()));
  c.spans.push_back({start, end, item.entryOffset, SpanKind::File});
}

// Every stretch claimed twice: file data against file data, a table or the
// descriptor (tables against tables are CheckTable's). Sorted by start, each
// stretch is compared with the one reaching furthest before it: n log n, one
// finding per stretch at most. The paths are found by walking again, for the
// entries concerned only.
void CheckSpans(Checker& c, const VolumeDescriptor& vd) {
  std::vector<Span>& spans = c.spans;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<std::pair<size_t, size_t>> clashes;
  size_t furthest = SIZE_MAX;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (furthest != SIZE_MAX && spans[i].start < spans[furthest].end &&
        (spans[i].kind == SpanKind::File || spans[furthest].kind == SpanKind::File))
      clashes.emplace_back(i, furthest);
    if (furthest == SIZE_MAX || spans[i].end > spans[furthest].end) furthest = i;
  }
  if (clashes.empty()) return;

  std::vector<uint64_t> wanted;
  for (const auto& [a, b] : clashes) {
    wanted.push_back(spans[a].owner);
    wanted.push_back(spans[b].owner);
  }
  std::sort(wanted.begin(), wanted.end());
  std::map<uint64_t, std::string> paths;
  Walker w;
  w.image = &c.image;  // NextItem reads it even when nothing was started
  c.image.treeUnitsVisited = 0;
  WalkTable(w, c.image, SectorOffset(vd.rootSector), vd.rootSize, "");
  WalkItem item;
  while (NextItem(w, item)) {
    if (item.event != WalkEvent::File && item.event != WalkEvent::Directory &&
        item.event != WalkEvent::Unsafe)
      continue;
    if (std::binary_search(wanted.begin(), wanted.end(), item.entryOffset))
      paths.emplace(item.entryOffset, ShownPath(item.path));
  }
  auto what = [&](const Span& s) {
    if (s.kind == SpanKind::Descriptor) return "the volume descriptor (" + Range(c, s.start, s.end) + ")";
    const std::string range = Range(c, s.start, s.end);
    if (s.owner == kNoEntry) return "the root table (" + range + ")";
    const auto it = paths.find(s.owner);
    const std::string path = it != paths.end() ? it->second : "?";
    return (s.kind == SpanKind::Table ? "the table of " : "the data of ") + path + " (" + range + ")";
  };
  for (auto [a, b] : clashes) {
    if (spans[a].kind != SpanKind::File) std::swap(a, b);  // told at the file's entry
    const Span& s = spans[a];
    const auto it = paths.find(s.owner);
    const std::string where = s.owner == kNoEntry ? "/" : it != paths.end() ? it->second : "?";
    const uint64_t offset = s.owner == kNoEntry ? kRootFieldOffset : s.owner;
    Report(c, where, offset, what(s) + " overlaps " + what(spans[b]));
  }
}

}  // namespace

namespace {

// Findings about the container itself, before those about the filesystem:
// at most kShown a part, the rest counted.
void CheckContainer(Checker& c) {
  if (!c.image.source) return;
  constexpr uint64_t kShown = 20;
  std::map<std::string, uint64_t> perPart;
  std::vector<std::string> order;
  CheckSource(*c.image.source, [&](const SourceFinding& f) {
    ++c.findings;
    uint64_t& n = perPart[f.part];
    if (n++ == 0) order.push_back(f.part);
    if (n > kShown) return;
    CheckLine line;
    line.where = f.part;
    line.container = true;
    line.sector = f.sector;
    line.what = f.what;
    line.missing = f.missing;
    c.print(line);
  });
  for (const std::string& part : order)
    if (perPart[part] > kShown) ReportNotShown(c, part, perPart[part] - kShown, "container");
}

}  // namespace

int CheckImage(Image& image, const VolumeDescriptor& vd, const std::string&, const CheckPrinter& print) {
  Checker c(image, print);
  CheckContainer(c);
  const std::string descriptor = "volume descriptor";
  if (image.kind == ImageKind::Unsigned)
    Report(c, descriptor, kVolumeDescriptorOffset,
           Format("no signature %s, neither here nor where a full-disc dump's filesystem starts: "
                  "read as a bare image",
                  Quoted(kSignature).c_str()));
  else if (!vd.trailer)
    Report(c, descriptor, kVolumeDescriptorOffset + kTrailerField,
           Format("the closing signature %s (bytes 2028-2047 of the descriptor) is missing",
                  Quoted(kSignature).c_str()));
  c.spans.push_back({kVolumeDescriptorOffset, kVolumeDescriptorOffset + kVolumeDescriptorSize,
                     kNoEntry, SpanKind::Descriptor});

  Walker w;
  w.image = &image;  // NextItem reads it even when nothing was started
  image.treeUnitsVisited = 0;
  if (vd.rootSector != 0 && vd.rootSize != 0) {
    const uint64_t rootOffset = SectorOffset(vd.rootSector);
    if (rootOffset < image.size) {
      CheckTable(c, rootOffset, vd.rootSize, "", kRootFieldOffset);
      c.spans.push_back({rootOffset, rootOffset + vd.rootSize, kNoEntry, SpanKind::Table});
    }
    WalkTable(w, image, rootOffset, vd.rootSize, "");
  }
  WalkItem item;
  while (NextItem(w, item)) {
    if (item.event != WalkEvent::TableCut && item.event != WalkEvent::TableOverlap &&
        item.event != WalkEvent::TableError && !(item.event == WalkEvent::EmptyDir && item.entered) &&
        !(item.event == WalkEvent::Unreachable && item.path.empty()) && InJunk(c, item.entryOffset))
      continue;  // reported with its run
    const std::string where = ShownPath(item.path);
    const uint64_t tableOffset = SectorOffset(item.ent.sector);
    switch (item.event) {
      case WalkEvent::File:
        CheckName(c, item);
        CheckFile(c, item);
        break;
      case WalkEvent::Directory:
        ++c.dirs;
        CheckName(c, item);
        CheckTable(c, tableOffset, item.ent.size, item.path, item.entryOffset);
        c.spans.push_back({tableOffset, tableOffset + item.ent.size, item.entryOffset, SpanKind::Table});
        break;
      case WalkEvent::EmptyDir:
        if (item.entered) break;  // a table of padding, checked when it was entered
        ++c.dirs;
        CheckName(c, item);
        if (HasTable(item.ent))
          ReportEntry(c, item,
                 Format("the directory's table (%s) is another directory's too",
                        Range(c, tableOffset, tableOffset + item.ent.size).c_str()));
        break;
      case WalkEvent::NotWalking:
        ++c.dirs;
        CheckName(c, item);
        ReportEntry(c, item,
               Format("the directory's table (%s) starts inside a table read already (a loop back "
                      "to a directory above, or a table shared with another directory): not read "
                      "again",
                      Range(c, tableOffset, tableOffset + item.ent.size).c_str()));
        break;
      case WalkEvent::Unreachable:
        if (item.path.empty()) {
          Report(c, "/", kRootFieldOffset,
                 Format("the root table starts at %s, beyond the end of the image (%s)",
                        Byte(c, SectorOffset(vd.rootSector)).c_str(), Byte(c, image.size).c_str()));
          break;
        }
        ++c.dirs;
        CheckName(c, item);
        ReportEntry(c, item,
               Format("the directory's table starts at %s, beyond the end of the image (%s)",
                      Byte(c, tableOffset).c_str(), Byte(c, image.size).c_str()));
        break;
      case WalkEvent::Unsafe:
        CheckName(c, item);
        if (!IsDirectory(item.ent)) {
          CheckFile(c, item);
        } else {
          ++c.dirs;
          if (HasTable(item.ent))
            ReportEntry(c, item,
                   "the directory's table is not read: its name leads out of the directory tree");
        }
        break;
      case WalkEvent::TableError:
        c.readFailed = true;
        Report(c, where, kNoOffset, "reading the table failed: " + SourceErrorText(item.error));
        break;
      case WalkEvent::TableCut:
      case WalkEvent::TableOverlap:
        break;  // CheckTable reported the table's end and its overlap when it was entered
    }
  }
  for (const std::string& dir : c.entryFindingsCut)
    ReportNotShown(c, ShownPath(dir), c.entryFindings[dir] - TableFindings::kShown, "entries");
  CheckSpans(c, vd);

  CheckLine summary;
  summary.kind = CheckLine::Kind::Summary;
  summary.count = c.findings;
  summary.files = c.files;
  summary.dirs = c.dirs;
  c.print(summary);
  return c.findings == 0 && !c.readFailed ? 0 : 1;
}

}  // namespace xd
