/*
 * Turns an in-memory tree of Node values into a disc image, or into ordinary files on disk, and
 * can describe an existing directory as such a tree. WriteImage works in two stages: Planner first
 * lays out every directory table without touching the disk, then sectors are assigned and the
 * descriptor, tables and file contents are written at explicit offsets. The plans keep pointers
 * into the caller's tree, so the tree must stay unchanged for the whole call. WriteContents is
 * shared by the image and plain-tree paths, so both produce the same bytes for a node. Errors
 * travel as a false or -1 result plus an optional message.
 */
#include "image_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

namespace xdimg {
namespace {

constexpr size_t kIoBuffer = 1 << 20;  // streaming buffer for file contents
// sizeof counts the terminating NUL, which must not reach the image.
constexpr size_t kMagicLen = sizeof(kMagic) - 1;
constexpr uint64_t kMaxSector = std::numeric_limits<uint32_t>::max();
// Child links are 16-bit counts of 4-byte units, so no entry a link points at
// can start beyond this table offset.
constexpr uint64_t kMaxLinkedOffset = 0xFFFFull * 4;

// Returns false so that callers can report and leave in one statement. A null err drops the
// message but not the failure.
bool Fail(std::string* err, std::string msg) {
  if (err) *err = std::move(msg);
  return false;
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Names are ordered byte-wise after upper-casing ASCII letters only; bytes
// outside a-z (including anything >= 0x80) compare as they are.
unsigned char UpperByte(char c) {
  // The unsigned conversion matters where char is signed: bytes from 0x80 up would turn negative
  // and sort before ASCII.
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// A name that is a prefix of another sorts first, and names differing only in ASCII case count as
// equal. Because letters fold to upper case, "ab" sorts before "a_": 'B' is 0x42 and '_' is 0x5F.
bool NameLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return UpperByte(x) < UpperByte(y); });
}

// The arithmetic wraps modulo 2^64 on purpose. Changing a constant or a shift changes all
// generated contents.
uint64_t SplitMix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Must follow the same precedence as WriteContents, or the sectors reserved would not match the
// bytes written. The result is 64-bit so that an oversized `bytes` string can still be detected
// before its size is narrowed.
uint64_t ContentSize(const FileData& d) {
  if (d.generated || !d.sourcePath.empty()) return d.size;
  return d.bytes.size();
}

// Rounds up: 0 bytes need 0 sectors, 1 and 2048 need 1, 2049 needs 2.
uint64_t SectorsFor(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

// Repeats after short writes and signal interruptions until all n bytes are out. Explicit offsets
// leave the file position alone and let callers skip ranges, which stay holes. With n == 0 it
// succeeds without a system call.
bool PwriteAll(int fd, const char* p, size_t n, uint64_t off, const std::string& path,
               std::string* err) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(err, Errno("cannot write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

// Writes a file's contents at `off` of `fd`, streaming generated and on-disk
// contents so that big files never sit in memory as a whole.
bool WriteContents(int fd, uint64_t off, const FileData& d, const std::string& outPath,
                   std::string* err) {
  if (!d.generated && d.sourcePath.empty())
    return PwriteAll(fd, d.bytes.data(), d.bytes.size(), off, outPath, err);

  std::unique_ptr<char[]> buf(new char[kIoBuffer]);
  if (d.generated) {
    // Each chunk is requested by its absolute position in the stream, so the chunk size has no
    // effect on the bytes. A size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
    for (uint64_t done = 0; done < d.size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kIoBuffer, d.size - done));
      GeneratedBytes(d.seed, done, buf.get(), n);
      if (!PwriteAll(fd, buf.get(), n, off + done, outPath, err)) return false;
      done += n;
    }
    return true;
  }

  int in = ::open(d.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(err, Errno("cannot open", d.sourcePath));
  bool ok = true;
  uint64_t done = 0;
  for (;;) {
    // Ask for one byte more than expected at the end so that a source that
    // grew since it was described is noticed rather than silently cut.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kIoBuffer, d.size - done + 1));
    ssize_t r = ::read(in, buf.get(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = Fail(err, Errno("cannot read", d.sourcePath));
      break;
    }
    if (r == 0) break;
    // Tested before writing, so surplus bytes never spill past the space reserved for this file.
    // It also keeps done <= d.size, without which the subtraction for `want` would wrap. For a
    // size of 10, the first read asks for 11 bytes; if it returns 10, the next asks for 1 and
    // expects end of file.
    if (done + static_cast<uint64_t>(r) > d.size) {
      ok = Fail(err, d.sourcePath + ": longer than the recorded size " + std::to_string(d.size));
      break;
    }
    if (!PwriteAll(fd, buf.get(), static_cast<size_t>(r), off + done, outPath, err)) {
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(r);
  }
  ::close(in);
  // Checking ok first keeps an earlier error message from being replaced by this one.
  if (ok && done != d.size)
    ok = Fail(err, d.sourcePath + ": shorter than the recorded size " + std::to_string(d.size));
  return ok;
}

// ---- Layout -------------------------------------------------------------

struct Slot {
  const Node* node = nullptr;
  std::string path;
  uint32_t offset = 0;  // byte offset within the table
  // Child offsets in 4-byte units. 0 can mean "no child" because offset 0 holds the tree's root
  // entry, which is nobody's child.
  uint16_t left = 0, right = 0;
  int dirPlan = -1;  // table of a directory child, -1 for files and ZeroSector dirs
  // Sector and size are filled in by WriteImage once all tables have been planned. Both stay 0 for
  // empty files and ZeroSector directories.
  uint64_t sector = 0;
  uint32_t size = 0;
};

// An empty slot list with one sector of bytes describes a padding table.
struct DirPlan {
  std::vector<Slot> slots;  // in writing order
  uint32_t bytes = 0;       // whole sectors
  uint64_t firstSector = 0;
};

struct Planner {
  const WriteOptions& opt;
  std::string* err;
  // Plans are referred to by index because recursion grows this vector and would invalidate
  // pointers or references to its elements.
  std::vector<DirPlan> plans;  // root first, then the other tables depth-first

  // Plans the table for `children` and, recursively, every table below it.
  // Returns the plan index or -1 on failure.
  int Plan(const std::vector<Node>& children, const std::string& prefix) {
    const size_t n = children.size();
    // The index is claimed before any recursion, so a table precedes its descendants and the
    // root's is plans[0], which WriteImage relies on.
    int me = static_cast<int>(plans.size());
    plans.emplace_back();
    // Must return here: with no children there is no root position, and the ordering code below
    // would index with -1.
    if (n == 0) {  // a directory whose table is one padding sector
      plans[me].bytes = kSectorSize;
      return me;
    }

    for (const Node& c : children) {
      // The length is stored in a single byte. The limit also caps an entry at 14 + 255 = 269
      // bytes, so it always fits within one sector.
      if (c.name.size() > 255) {
        Fail(err, "name longer than 255 bytes: " + prefix + c.name.substr(0, 40) + "...");
        return -1;
      }
      if (!c.isDir && ContentSize(c.data) > std::numeric_limits<uint32_t>::max()) {
        Fail(err, "file too large for a 32-bit size: " + prefix + c.name);
        return -1;
      }
    }

    std::vector<size_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = i;
    // Sorts indices rather than nodes, leaving the caller's tree untouched. Stability keeps names
    // that compare equal in their given order; duplicates are not rejected.
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
      return NameLess(children[a].name, children[b].name);
    });

    // Balanced tree over sorted positions: the middle element is the root of
    // each range. kids[p] = {left, right} sorted positions, or -1.
    std::vector<std::pair<long, long>> kids(n, {-1, -1});
    // The bounds are signed because the range left of position 0 ends at -1, which the lo > hi
    // test then discards as empty.
    struct Range { long lo, hi, parent; bool isLeft; };
    std::vector<Range> stack{{0, static_cast<long>(n) - 1, -1, false}};
    long rootPos = -1;
    while (!stack.empty()) {
      Range r = stack.back();
      stack.pop_back();
      if (r.lo > r.hi) continue;
      // Rounds down, so with an even count the right side gets the extra entry. For five entries
      // the root is 2, its children are 0 and 3, and those have right children 1 and 4.
      long mid = r.lo + (r.hi - r.lo) / 2;
      if (r.parent < 0) rootPos = mid;
      else if (r.isLeft) kids[r.parent].first = mid;
      else kids[r.parent].second = mid;
      stack.push_back({mid + 1, r.hi, mid, false});
      stack.push_back({r.lo, mid - 1, mid, true});
    }

    // Writing order: both orders start with the root.
    std::vector<long> order;
    order.reserve(n);
    // The order changes only where entries lie in the table, not the tree's shape. The five-entry
    // tree is written as 2, 0, 1, 3, 4 in pre-order and 2, 0, 3, 1, 4 in level order. Pre-order
    // pushes the right child first so that the left one is popped first.
    if (opt.order == Order::PreOrder) {
      std::vector<long> st{rootPos};
      while (!st.empty()) {
        long p = st.back();
        st.pop_back();
        order.push_back(p);
        if (kids[p].second >= 0) st.push_back(kids[p].second);
        if (kids[p].first >= 0) st.push_back(kids[p].first);
      }
    } else {
      std::deque<long> q{rootPos};
      while (!q.empty()) {
        long p = q.front();
        q.pop_front();
        order.push_back(p);
        if (kids[p].first >= 0) q.push_back(kids[p].first);
        if (kids[p].second >= 0) q.push_back(kids[p].second);
      }
    }

    // Offsets: 4-byte aligned, and an entry never straddles a sector; if it
    // would, it moves to the start of the next sector.
    std::vector<uint64_t> offsetOfPos(n);
    uint64_t off = 0;
    for (long p : order) {
      uint64_t len = 14 + children[sorted[p]].name.size();
      // A 24-byte entry at offset 2024 ends exactly at 2048 and stays. At 2032 it would end at
      // 2056, so it moves to 2048, and the following entry starts at 2072.
      if (off % kSectorSize + len > kSectorSize) off = (off / kSectorSize + 1) * kSectorSize;
      offsetOfPos[p] = off;
      off = (off + len + 3) & ~uint64_t{3};
    }
    uint64_t tableBytes = SectorsFor(off) * kSectorSize;
    if (tableBytes > std::numeric_limits<uint32_t>::max()) {
      Fail(err, "directory table too large: " + prefix);
      return -1;
    }
    plans[me].bytes = static_cast<uint32_t>(tableBytes);

    // A missing child leaves the slot's default 0 in place. The division is exact because offsets
    // are 4-byte aligned: 2072 becomes 518. The range check must precede the narrowing, which
    // would otherwise silently point at a different entry.
    auto link = [&](long p, uint16_t* out) {
      if (p < 0) return true;
      if (offsetOfPos[p] > kMaxLinkedOffset) {
        Fail(err, "directory table too large for 16-bit child links: " + prefix);
        return false;
      }
      *out = static_cast<uint16_t>(offsetOfPos[p] / 4);
      return true;
    };

    std::vector<Slot> slots(n);
    for (size_t i = 0; i < n; ++i) {
      // Three numberings meet here: i counts in writing order, p is a sorted position, and
      // sorted[p] is an index into children.
      long p = order[i];
      Slot& s = slots[i];
      s.node = &children[sorted[p]];
      s.path = prefix + s.node->name;
      s.offset = static_cast<uint32_t>(offsetOfPos[p]);
      if (!link(kids[p].first, &s.left) || !link(kids[p].second, &s.right)) return -1;
    }

    // Subdirectories are planned in this table's writing order, which also fixes the order of
    // their tables in the image. Skipped ones keep dirPlan at -1.
    for (Slot& s : slots) {
      if (!s.node->isDir) continue;
      if (s.node->children.empty() && s.node->emptyStyle == EmptyStyle::ZeroSector) continue;
      int sub = Plan(s.node->children, s.path + "/");
      if (sub < 0) return -1;
      s.dirPlan = sub;
    }
    // Slots are built in a local vector and stored through a fresh plans[me] lookup, because the
    // recursive calls may have reallocated plans.
    plans[me].slots = std::move(slots);
    return me;
  }
};

}  // namespace

// ---- Constructors ---------------------------------------------------------

Node File(std::string name, std::string bytes) {
  Node n;
  n.name = std::move(name);
  // The generated flag and sourcePath keep their defaults, which selects `bytes` as the contents.
  // data.size stays 0 and is not consulted.
  n.data.bytes = std::move(bytes);
  return n;
}

// Stores only the recipe, so a huge file costs no memory. With equal seeds, a shorter file is a
// prefix of a longer one.
Node GenFile(std::string name, uint32_t size, uint64_t seed) {
  Node n;
  n.name = std::move(name);
  n.data.generated = true;
  n.data.seed = seed;
  n.data.size = size;
  return n;
}

// Does not touch the disk. The size is a promise checked when the contents are streamed: a source
// that turns out longer or shorter makes the write fail.
Node SourceFile(std::string name, std::string sourcePath, uint32_t size) {
  Node n;
  n.name = std::move(name);
  n.data.sourcePath = std::move(sourcePath);
  n.data.size = size;
  return n;
}

Node Dir(std::string name, std::vector<Node> children, EmptyStyle style) {
  Node n;
  n.name = std::move(name);
  n.isDir = true;
  n.children = std::move(children);
  n.emptyStyle = style;
  return n;
}

// ---- Generated contents ---------------------------------------------------

void GeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t n) {
  // Each 8-byte block is a hash of (seed, block index), so any range can be
  // produced without running the stream from the start.
  const uint64_t key = SplitMix(seed ^ 0x6A09E667F3BCC908ull);
  // Offset 13 means block 1, byte 5: the loop emits bytes 5 to 7 of that block, then continues
  // with block 2 from byte 0.
  uint64_t block = offset / 8;
  unsigned shift = static_cast<unsigned>(offset % 8);
  while (n > 0) {
    uint64_t v = SplitMix(key ^ (block * 0xD6E8FEB86659FD93ull));
    // Takes the low byte first by shifting, so the stream is the same on hosts of either byte
    // order.
    for (; shift < 8 && n > 0; ++shift, --n) *out++ = static_cast<char>((v >> (8 * shift)) & 0xFF);
    shift = 0;
    ++block;
  }
}

std::string GeneratedString(uint64_t seed, uint64_t offset, size_t n) {
  std::string s(n, '\0');
  GeneratedBytes(seed, offset, s.data(), n);
  return s;
}

// ---- Raw helpers ----------------------------------------------------------

void Fill(std::string& img, uint64_t off, uint64_t n, uint8_t byte) {
  if (img.size() < off + n) img.resize(off + n, '\0');
  std::memset(img.data() + off, byte, n);
}

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(std::string& img, uint64_t off, uint16_t v) {
  if (img.size() < off + 2) img.resize(off + 2, '\0');
  img[off] = static_cast<char>(v & 0xFF);
  img[off + 1] = static_cast<char>(v >> 8);
}

void PutU32(std::string& img, uint64_t off, uint32_t v) {
  if (img.size() < off + 4) img.resize(off + 4, '\0');
  for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The signature opens and closes the sector, at bytes 0 and 2028, with the root's location right
// after the first copy. Bytes 28 to 2027 keep whatever img already held there.
void PutVolumeDescriptor(std::string& img, uint32_t rootSector, uint32_t rootSize) {
  const uint64_t d = kDescriptorOffset;
  if (img.size() < d + kSectorSize) img.resize(d + kSectorSize, '\0');
  std::memcpy(img.data() + d, kMagic, kMagicLen);
  PutU32(img, d + 20, rootSector);
  PutU32(img, d + 24, rootSize);
  std::memcpy(img.data() + d + kSectorSize - kMagicLen, kMagic, kMagicLen);
}

// Writes a 14-byte header followed by the name, without padding. Alignment and sector boundaries
// are the caller's concern, and left and right are stored as given, in 4-byte units.
void PutDirEnt(std::string& img, uint64_t off, uint16_t left, uint16_t right, uint32_t sector,
               uint32_t size, uint8_t attr, const std::string& name) {
  const size_t len = std::min<size_t>(name.size(), 255);
  if (img.size() < off + 14 + len) img.resize(off + 14 + len, '\0');
  PutU16(img, off, left);
  PutU16(img, off + 2, right);
  PutU32(img, off + 4, sector);
  PutU32(img, off + 8, size);
  img[off + 12] = static_cast<char>(attr);
  img[off + 13] = static_cast<char>(len);
  std::memcpy(img.data() + off + 14, name.data(), len);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = PwriteAll(fd, bytes.data(), bytes.size(), 0, path, nullptr);
  // A failed close counts as a failed write, since some systems report delayed write errors only
  // then.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---- Whole images -----------------------------------------------------------

bool WriteImage(const std::string& imagePath, const std::vector<Node>& rootChildren,
                const WriteOptions& opt, std::string* err) {
  Planner planner{opt, err, {}};
  // False only for an empty root with ZeroSector. Then plans is empty, plans[0] must not be read,
  // and the descriptor gets sector 0 and size 0.
  bool haveRootTable = !rootChildren.empty() || opt.rootEmptyStyle == EmptyStyle::PaddingTable;
  if (haveRootTable && planner.Plan(rootChildren, "") < 0) return false;
  std::vector<DirPlan>& plans = planner.plans;

  // Tables first, from sector 33 on, in planning order (root first).
  uint64_t next = kRootTableSector;
  // Every table needs its sector before the slots are filled in below, because a directory entry
  // refers to a table that comes later in the list.
  for (DirPlan& p : plans) {
    p.firstSector = next;
    next += p.bytes / kSectorSize;
  }
  const uint64_t tablesEnd = next;
  if (tablesEnd - 1 > kMaxSector) return Fail(err, "directory tables beyond sector 2^32");

  if (opt.dataStartSector != 0) {
    // tablesEnd is one past the last table sector, so starting exactly there is allowed. With a
    // single one-sector root table it is 34: 34 is accepted and 33 refused.
    if (opt.dataStartSector < tablesEnd)
      return Fail(err, "dataStartSector " + std::to_string(opt.dataStartSector) +
                           " overlaps the directory tables, which end at sector " +
                           std::to_string(tablesEnd));
    next = opt.dataStartSector;
  }

  // File data in table order; empty files point at sector 0.
  for (DirPlan& p : plans) {
    for (Slot& s : p.slots) {
      if (s.node->isDir) {
        if (s.dirPlan >= 0) {
          s.sector = plans[s.dirPlan].firstSector;
          s.size = plans[s.dirPlan].bytes;
        }
        continue;
      }
      uint64_t size = ContentSize(s.node->data);
      s.size = static_cast<uint32_t>(size);
      if (size == 0) continue;
      // Checked before the sector is stored, as entries hold it in 32 bits. Each file starts on
      // its own sector: after one of 2049 bytes, the next begins two sectors later.
      if (next > kMaxSector) return Fail(err, "file data beyond sector 2^32: " + s.path);
      s.sector = next;
      next += SectorsFor(size);
    }
  }
  const uint64_t endSector = std::max(next, tablesEnd);

  // Opened only once the layout is known to fit, so a planning error leaves an existing file
  // alone. Truncation matters too: ranges skipped later read as zero only because no old contents
  // remain.
  int fd = ::open(imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(err, Errno("cannot create", imagePath));
  // Call this after the error message is built, since close and unlink may change errno.
  auto failAndRemove = [&]() {
    ::close(fd);
    ::unlink(imagePath.c_str());
    return false;
  };

  std::string sector;
  // The helper addresses the image from its start, so the buffer grows to 33 sectors, but only the
  // last one is written and the first 32 stay a hole.
  PutVolumeDescriptor(sector, haveRootTable ? kRootTableSector : 0,
                      haveRootTable ? plans[0].bytes : 0);
  if (!PwriteAll(fd, sector.data() + kDescriptorOffset, kSectorSize, kDescriptorOffset, imagePath,
                 err))
    return failAndRemove();

  for (const DirPlan& p : plans) {
    // Entries are written over a 0xFF fill, which remains in alignment gaps, at skipped sector
    // ends and throughout padding tables.
    std::string table(p.bytes, '\xFF');
    for (const Slot& s : p.slots) {
      PutDirEnt(table, s.offset, s.left, s.right, static_cast<uint32_t>(s.sector), s.size,
                s.node->isDir ? kAttrDirectory : kAttrFile, s.node->name);
      // Records are appended without clearing the vector, and those already added stay if a later
      // write fails.
      if (opt.placements)
        opt.placements->push_back({s.path, p.firstSector * kSectorSize + s.offset, s.offset,
                                   s.left, s.right, static_cast<uint32_t>(s.sector), s.size});
    }
    if (!PwriteAll(fd, table.data(), table.size(), p.firstSector * kSectorSize, imagePath, err))
      return failAndRemove();
  }

  for (const DirPlan& p : plans)
    for (const Slot& s : p.slots)
      if (!s.node->isDir && s.size > 0 &&
          !WriteContents(fd, s.sector * kSectorSize, s.node->data, imagePath, err))
        return failAndRemove();

  // The last sector's tail (and any trailing hole) reads as zero.
  if (::ftruncate(fd, static_cast<off_t>(endSector * kSectorSize)) != 0) {
    Fail(err, Errno("cannot set the size of", imagePath));
    return failAndRemove();
  }
  // The descriptor must not be closed a second time after a failed close, so this path removes the
  // file without failAndRemove.
  if (::close(fd) != 0) {
    ::unlink(imagePath.c_str());
    return Fail(err, Errno("cannot close", imagePath));
  }
  return true;
}

// ---- Plain directory trees --------------------------------------------------

bool WriteTree(const std::string& dir, const std::vector<Node>& rootChildren, std::string* err) {
  // An existing directory is accepted and its other contents are kept. Only one level is created,
  // so the parent of the top directory must already exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(err, Errno("cannot create directory", dir));
  for (const Node& n : rootChildren) {
    // The explicit length 2 is needed because a plain literal would end at the NUL. Names are
    // checked as the walk reaches them, so earlier siblings are already on disk when one is
    // refused.
    if (n.name.empty() || n.name == "." || n.name == ".." ||
        n.name.find_first_of(std::string("/\0", 2)) != std::string::npos)
      return Fail(err, "name cannot be used on disk below " + dir + ": '" + n.name + "'");
    const std::string path = dir + "/" + n.name;
    if (n.isDir) {
      if (!WriteTree(path, n.children, err)) return false;
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(err, Errno("cannot create", path));
    bool ok = WriteContents(fd, 0, n.data, path, err);
    // close comes first in the condition so that it runs even after a failed write, while ok
    // preserves the earlier message.
    if (::close(fd) != 0 && ok) ok = Fail(err, Errno("cannot close", path));
    if (!ok) return false;
  }
  return true;
}

namespace {

bool ScanDir(const std::string& dir, std::vector<Node>& out, std::string* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(err, Errno("cannot open directory", dir));
  // Names are collected and the directory closed before recursing, so deep trees do not hold one
  // open directory per level.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // therefore cleared before every call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
    errno = 0;
  }
  bool readFailed = errno != 0;
  ::closedir(d);
  if (readFailed) return Fail(err, Errno("cannot read directory", dir));
  // readdir order is unspecified, so sorting makes the result repeatable. This is a plain byte
  // order, unlike NameLess: "B" comes before "a" here.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // stat describes a link's target, so a dangling link fails the whole scan.
    if (::stat(path.c_str(), &st) != 0) return Fail(err, Errno("cannot stat", path));
    if (S_ISDIR(st.st_mode)) {
      Node n = Dir(name, {});
      if (!ScanDir(path, n.children, err)) return false;
      out.push_back(std::move(n));
    } else if (S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > std::numeric_limits<uint32_t>::max())
        return Fail(err, path + ": 4 GiB or larger, too big for an image file entry");
      out.push_back(SourceFile(name, path, static_cast<uint32_t>(st.st_size)));
    } else {
      return Fail(err, path + ": neither a regular file nor a directory");
    }
  }
  return true;
}

}  // namespace

// Partial results are discarded on failure. An empty directory also yields an empty vector but
// leaves *err untouched, so callers should pass an empty string to tell the two apart.
std::vector<Node> TreeFromDir(const std::string& dir, std::string* err) {
  std::vector<Node> out;
  if (!ScanDir(dir, out, err)) return {};
  return out;
}

}  // namespace xdimg
