#include "mount/mount_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <string_view>

namespace xd {

namespace {

// Problems told at most this many times in all; then once that no more are.
constexpr size_t kMaxLogged = 4096;

// Keys of the problems told already: what they are about, and where.
enum class LogKey : uint64_t { Name = 0, Table = 1, Data = 2 };

void LogOnce(MountTree& t, LogKey kind, uint64_t offset, const std::string& line) {
  if (!t.log) return;
  if (t.logged.size() > kMaxLogged) return;
  if (t.logged.size() == kMaxLogged) {
    t.logged.insert(UINT64_MAX);
    t.log("Further problems with the image are not reported");
    return;
  }
  if (t.logged.insert(offset << 2 | static_cast<uint64_t>(kind)).second) t.log(line);
}

// A name as it can be shown on one line: bytes below 0x20, 0x7F and '\'
// as \xHH.
std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Names no file can have in a directory: the extraction refuses them, and
// the mount leaves them out.
bool Refused(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos;
}

std::string SectorText(uint64_t offset) {
  return offset % kSectorSize == 0 ? "sector " + std::to_string(offset / kSectorSize)
                                   : "byte " + std::to_string(offset);
}


// Reads the table from pos on, handing `each` every entry whose name a file
// can have, until it returns false. Returns 0 at the table's end (or when
// `each` stopped), EIO when the table cannot be read further.
template <typename EntryFn>
int ScanFrom(MountTree& t, uint64_t table, uint32_t size, uint64_t pos, const EntryFn& each) {
  if (size == 0) return 0;
  if (table >= t.image.size) {
    LogOnce(t, LogKey::Table, table, "Table at " + SectorText(table) + " lies past the end of the image");
    return EIO;
  }
  // Each table is read with the whole share of tree-following it may take,
  // so that it reads the same however often and in whatever order tables
  // are read.
  t.image.treeUnitsVisited = 0;
  TableScan scan = StartTable(table, size);
  scan.pos = std::max(pos, table);
  DirEnt ent;
  for (;;) {
    const ScanStep step = NextDirEnt(t.image, scan, ent);
    if (step == ScanStep::End) return 0;
    if (step == ScanStep::Cut) {
      LogOnce(t, LogKey::Table, table, "Table at " + SectorText(table) + " is cut short by the end of the image");
      return EIO;
    }
    if (step != ScanStep::Entry) {
      LogOnce(t, LogKey::Table, table,
              "ERROR reading the table at " + SectorText(table) + ": " + SourceErrorText(t.image.readError));
      return EIO;
    }
    if (Refused(ent.name)) {
      LogOnce(t, LogKey::Name, scan.entryPos,
              "Leaving out the entry at byte " + std::to_string(scan.entryPos) + " named \"" +
                  Printable(ent.name) + "\": no file can have that name");
      continue;
    }
    if (!each(ent, scan.entryPos, scan.pos)) return 0;
  }
}

std::string_view NameOf(const Listing& l, const ListedEntry& e) {
  return std::string_view(l.names).substr(e.nameStart, e.nameLength);
}

// Reads a table into a listing; false when it would take
// more than kMaxListingBytes. The table is read into t.building, whose
// memory stays from one table to the next, and copied out at its exact
// size: no listing grows by steps.
bool BuildListing(MountTree& t, uint64_t table, uint32_t size, Listing& out) {
  Listing& b = t.building;
  b.entries.clear();
  b.names.clear();
  b.byName.clear();
  b.tableSize = size;
  bool fits = true;
  b.error = ScanFrom(t, table, size, table, [&](const DirEnt& ent, uint64_t at, uint64_t) {
    ListedEntry e;
    e.entryOffset = at;
    e.sector = ent.sector;
    e.size = ent.size;
    e.nameStart = static_cast<uint32_t>(b.names.size());
    e.nameLength = static_cast<uint8_t>(ent.name.size());
    e.attributes = ent.attributes;
    b.entries.push_back(e);
    b.names += ent.name;
    fits = b.entries.size() * (sizeof(ListedEntry) + sizeof(uint32_t)) + b.names.size() <= kMaxListingBytes;
    return fits;
  });
  if (!fits) return false;
  out.tableSize = b.tableSize;
  out.error = b.error;
  out.entries = b.entries;
  out.names = b.names;
  out.byName.clear();
  return true;
}

// The order by name, made when a name is first looked up in the listing: a
// walk that only lists a directory (as find does, for every one that holds
// no directory) never pays for it.
const std::vector<uint32_t>& ByName(const Listing& l) {
  if (l.byName.size() == l.entries.size()) return l.byName;
  l.byName.resize(l.entries.size());
  for (uint32_t i = 0; i < l.byName.size(); ++i) l.byName[i] = i;
  std::stable_sort(l.byName.begin(), l.byName.end(), [&l](uint32_t a, uint32_t b) {
    return NameOf(l, l.entries[a]) < NameOf(l, l.entries[b]);
  });
  return l.byName;
}

// The listing of a table kept in the cache, or nullptr.
const Listing* CachedListing(MountTree& t, uint64_t table, uint32_t size) {
  const auto it = t.listingAt.find(table);
  if (it == t.listingAt.end() || it->second->second.tableSize != size) return nullptr;
  t.listings.splice(t.listings.begin(), t.listings, it->second);
  return &it->second->second;
}

void Drop(MountTree& t, std::list<MountTree::ListingSlot>::iterator slot) {
  t.listingBytes -= slot->second.Bytes();
  t.listingAt.erase(slot->first);
  t.listings.erase(slot);
}

// The listing of a table, read now when it is not kept; nullptr for a
// table too large to keep.
const Listing* FindListing(MountTree& t, uint64_t table, uint32_t size) {
  if (const Listing* l = CachedListing(t, table, size)) return l;
  if (t.tooLarge.count(table) != 0) return nullptr;
  Listing l;
  if (!BuildListing(t, table, size, l)) {
    if (t.tooLarge.size() >= 1024) t.tooLarge.clear();
    t.tooLarge.insert(table);
    return nullptr;
  }
  if (const auto old = t.listingAt.find(table); old != t.listingAt.end()) Drop(t, old->second);
  const size_t bytes = l.Bytes();
  while (!t.listings.empty() && t.listingBytes + bytes > kListingCacheBytes) Drop(t, std::prev(t.listings.end()));
  t.listings.emplace_front(table, std::move(l));
  t.listingAt[table] = t.listings.begin();
  t.listingBytes += bytes;
  return &t.listings.front().second;
}

const ListedEntry* SearchListing(const Listing& l, const std::string& name) {
  const std::vector<uint32_t>& byName = ByName(l);
  const auto it = std::lower_bound(byName.begin(), byName.end(), name, [&l](uint32_t i, const std::string& n) {
    return NameOf(l, l.entries[i]) < std::string_view(n);
  });
  if (it == byName.end() || NameOf(l, l.entries[*it]) != name) return nullptr;
  return &l.entries[*it];
}

// Is table the table of directory ino or of one of the directories above it?
bool LeadsBack(const MountTree& t, uint64_t ino, uint64_t table) {
  const DirNode& root = t.dirs.at(kRootIno);
  if (root.size != 0 && root.table == table) return true;
  // The chain of parents has no loop (a directory is never found in one
  // below it); the bound only guards against what cannot happen.
  for (size_t steps = 0; steps <= t.dirs.size() && ino != 0; ++steps) {
    const auto it = t.dirs.find(ino);
    if (it == t.dirs.end()) break;
    if (it->second.table == table) return true;
    ino = it->second.parent;
  }
  return false;
}

// What an entry of directory parent stands for.
NodeAttr ChildAttr(const MountTree& t, uint64_t parent, uint64_t entryOffset, uint32_t sector, uint32_t size,
                   uint8_t attributes) {
  if ((attributes & kAttrDirectory) == 0) return {MakeIno(InoTag::File, entryOffset), false, size};
  const uint64_t table = uint64_t{sector} * kSectorSize;
  if (sector == 0 || size == 0 || LeadsBack(t, parent, table))
    return {MakeIno(InoTag::EmptyDir, entryOffset), true, 0};
  const uint64_t ino = MakeIno(InoTag::Dir, table);
  const auto it = t.dirs.find(ino);
  return {ino, true, it != t.dirs.end() ? it->second.size : size};
}

struct Found {
  uint64_t entryOffset = 0;
  uint32_t sector = 0, size = 0;
  uint8_t attributes = 0;
};

// Finds the entry named name (byte for byte) in a table: in its listing
// when one is kept, else through the table's tree; where the tree does not
// lead to it, by reading the table through (and keeping that listing).
int FindChild(MountTree& t, uint64_t table, uint32_t size, const std::string& name, Found& f) {
  if (size == 0) return ENOENT;
  if (table >= t.image.size)
    return ScanFrom(t, table, size, table, [](const DirEnt&, uint64_t, uint64_t) { return true; });
  const Listing* l = CachedListing(t, table, size);
  if (l == nullptr) {
    DirEnt ent;
    uint64_t at = 0;
    if (SearchTable(t.image, table, size, name, ent, at) && ent.name == name) {
      f = {at, ent.sector, ent.size, ent.attributes};
      return 0;
    }
    l = FindListing(t, table, size);
  }
  if (l != nullptr) {
    const ListedEntry* e = SearchListing(*l, name);
    if (e == nullptr) return l->error != 0 ? l->error : ENOENT;
    f = {e->entryOffset, e->sector, e->size, e->attributes};
    return 0;
  }
  bool found = false;
  const int err = ScanFrom(t, table, size, table, [&](const DirEnt& ent, uint64_t at, uint64_t) {
    if (ent.name != name) return true;
    f = {at, ent.sector, ent.size, ent.attributes};
    found = true;
    return false;
  });
  return found ? 0 : err != 0 ? err : ENOENT;
}

// The directory node of ino, or nullptr (a directory shown empty, or not a
// directory at all).
const DirNode* DirOf(const MountTree& t, uint64_t ino) {
  const auto it = t.dirs.find(ino);
  return it == t.dirs.end() ? nullptr : &it->second;
}

}  // namespace

size_t Listing::Bytes() const {
  // The order by name counts from the start, made or not.
  return sizeof(Listing) + entries.capacity() * sizeof(ListedEntry) + entries.size() * sizeof(uint32_t) +
         names.capacity();
}

void StartTree(MountTree& t) {
  DirNode root;
  if (t.vd.rootSector != 0 && t.vd.rootSize != 0) {
    root.table = uint64_t{t.vd.rootSector} * kSectorSize;
    root.size = t.vd.rootSize;
  }
  t.dirs[kRootIno] = root;
}

int LookUp(MountTree& t, uint64_t parent, const std::string& name, NodeAttr& out) {
  const DirNode* dir = DirOf(t, parent);
  if (dir == nullptr) return TagOf(parent) == InoTag::EmptyDir ? ENOENT : ENOTDIR;
  if (Refused(name)) return ENOENT;
  Found f;
  if (int err = FindChild(t, dir->table, dir->size, name, f); err != 0) return err;
  out = ChildAttr(t, parent, f.entryOffset, f.sector, f.size, f.attributes);
  if (out.directory && TagOf(out.ino) == InoTag::Dir) {
    // The kernel now holds the directory here: a lookup below it sees this
    // parent among its ancestors.
    const auto [it, fresh] = t.dirs.try_emplace(out.ino, DirNode{uint64_t{f.sector} * kSectorSize, f.size, parent, 0});
    it->second.parent = parent;
    ++it->second.lookups;
  }
  return 0;
}

void Forget(MountTree& t, uint64_t ino, uint64_t n) {
  if (ino == kRootIno || TagOf(ino) != InoTag::Dir) return;  // nothing is kept for them
  const auto it = t.dirs.find(ino);
  if (it == t.dirs.end()) return;
  it->second.lookups -= std::min(n, it->second.lookups);
  if (it->second.lookups == 0) t.dirs.erase(it);
}

int GetAttr(MountTree& t, uint64_t ino, NodeAttr& out) {
  if (const DirNode* dir = DirOf(t, ino)) {
    out = {ino, true, dir->size};
    return 0;
  }
  switch (TagOf(ino)) {
    case InoTag::Dir:
    case InoTag::EmptyDir:
      out = {ino, true, 0};
      return 0;
    case InoTag::File: {
      const uint8_t* p = ImageBytes(t.image, OffsetOf(ino), kDirEntHeaderSize);
      if (p == nullptr) return EIO;
      out = {ino, false, ParseDirEntHeader(p).size};
      return 0;
    }
  }
  return ENOENT;
}

int ReadDir(MountTree& t, uint64_t ino, uint64_t offset, size_t room, std::string& out) {
  const DirNode* found = DirOf(t, ino);
  const DirNode dir = found != nullptr ? *found : DirNode{};
  if (found == nullptr && TagOf(ino) == InoTag::File) return ENOTDIR;
  if (offset == 0) {
    if (!t.pack(out, room, ".", {ino, true, dir.size}, 1)) return 0;
    offset = 1;
  }
  if (offset == 1) {
    const uint64_t up = dir.parent != 0 ? dir.parent : kRootIno;
    if (!t.pack(out, room, "..", {up, true, 0}, 2)) return 0;
  }
  if (dir.size == 0) return 0;
  // Records go out as the table is read, from where the last call stopped:
  // the kernel keeps the listing, so a table is read through about once,
  // and nothing is kept here for it.
  return ScanFrom(t, dir.table, dir.size, offset, [&](const DirEnt& ent, uint64_t at, uint64_t end) {
    return t.pack(out, room, ent.name, ChildAttr(t, ino, at, ent.sector, ent.size, ent.attributes), end);
  });
}

int OpenFile(MountTree& t, uint64_t ino, uint64_t& handle) {
  if (DirOf(t, ino) != nullptr || TagOf(ino) != InoTag::File) return EISDIR;
  const uint8_t* p = ImageBytes(t.image, OffsetOf(ino), kDirEntHeaderSize);
  if (p == nullptr) return EIO;
  const DirEnt ent = ParseDirEntHeader(p);
  handle = uint64_t{ent.sector} << 32 | ent.size;
  return 0;
}

bool DirectSpan(MountTree& t, uint64_t handle, uint64_t offset, size_t& n, HostHandle& h, uint64_t& at) {
  const uint64_t start = (handle >> 32) * kSectorSize, size = handle & 0xFFFFFFFFu;
  if (offset >= size || !t.image.source) return false;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
  const uint64_t from = t.image.base + start + offset;
  if (from >= t.image.fileSize || t.image.fileSize - from < want) return false;
  if (t.image.source->Direct(from, h, at) < want) return false;
  n = want;
  return true;
}

bool RunsPastEnd(const MountTree& t, uint64_t handle) {
  const uint64_t start = (handle >> 32) * kSectorSize, size = handle & 0xFFFFFFFFu;
  return start > t.image.size || t.image.size - start < size;
}

namespace {

// Room for n bytes in b. Requests are at most 1 MiB: the buffer is one
// huge page where the system gives them on asking, so that the kernel
// takes the bytes a reply hands it as one page rather than 256.
bool DataBuffer(MountTree::Buffer& b, size_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (b.size >= n) return true;
  const size_t size = (n + kHuge - 1) / kHuge * kHuge;
  void* p = nullptr;
  if (posix_memalign(&p, kHuge, size) != 0) return false;
  ::madvise(p, size, MADV_HUGEPAGE);
  std::free(b.bytes);
  b.bytes = static_cast<uint8_t*>(p);
  b.size = size;
  return true;
}

}  // namespace

MountTree::Buffer::~Buffer() { std::free(bytes); }

int ReadFile(MountTree& t, uint64_t handle, uint64_t offset, size_t n, const uint8_t*& data, size_t& got) {
  const uint64_t sector = handle >> 32, size = handle & 0xFFFFFFFFu;
  got = 0;
  if (offset >= size) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
  if (!DataBuffer(t.buffer, n)) return ENOMEM;
  const uint64_t start = sector * kSectorSize;
  int err = 0;
  const int64_t read = ReadImage(t.image, t.buffer.bytes, n, t.image.base + start + offset, &err);
  if (read < 0 || static_cast<uint64_t>(read) < n) {
    LogOnce(t, LogKey::Data, start,
            read < 0 ? "ERROR reading file data at " + SectorText(start + offset) + ": " + SourceErrorText(err)
                     : "Data at " + SectorText(start) + " (" + std::to_string(size) +
                           " bytes) runs past the end of the image");
    return EIO;
  }
  data = t.buffer.bytes;
  got = n;
  return 0;
}

}  // namespace xd
