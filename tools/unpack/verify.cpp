#include "unpack/verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/digest_out.h"
#include "common/report.h"
#include "common/console.h"
#include "host/host.h"

namespace xd {

namespace {

// What stands on disk, for a person.
const char* KindWord(HostKind kind) {
  switch (kind) {
    case HostKind::File: return "a file";
    case HostKind::Directory: return "a directory";
    case HostKind::Link: return "a link";
    case HostKind::Other: return "something else";
    case HostKind::Missing: break;
  }
  return "nothing";
}

// A path below DEST as a key: separators in runs taken as one, none at
// either end (as the host resolves them), and on Windows, whose names
// ignore case, ASCII letters upper-cased.
std::string Key(const std::string& rel) {
  std::string key;
  for (char c : rel) {
    if (c == kSep) {
      if (!key.empty() && key.back() != kSep) key += kSep;
      continue;
    }
#ifdef _WIN32
    c = UpperAscii(c);
#endif
    key += c;
  }
  if (!key.empty() && key.back() == kSep) key.pop_back();
  return key;
}

// One directory of DEST, listed once.
struct Listing {
  int error = 0;
  std::unordered_map<std::string, HostDirEntry> entries;  // by Key of the name
};

struct Verifier {
  explicit Verifier(Image& i) : image(i) {}
  Image& image;
  std::string root;  // DEST, ending with the separator
  size_t rootLength = 0;
  uint64_t differences = 0, problems = 0, files = 0, dirs = 0;
  std::unordered_map<std::string, bool> expected;  // Key -> a directory
  std::unordered_map<std::string, std::unique_ptr<Listing>> listings;  // Key of the directory
  std::unordered_set<std::string> realDirs, badDirs;                 // Keys
  std::vector<uint8_t> fromImage, fromDisk;
};

void Difference(Verifier& v, const std::string& what, const std::string& rel) {
  ++v.differences;
  HostPrint("%s: %s\n", what.c_str(), ShownPath(rel).c_str());
}

// The listing of the directory at rel (below DEST), listed when first asked for.
Listing& ListingOf(Verifier& v, const std::string& rel) {
  const std::string key = Key(rel);
  auto& slot = v.listings[key];
  if (!slot) {
    slot = std::make_unique<Listing>();
    std::vector<HostDirEntry> entries;
    slot->error = HostListDir(v.root + rel, entries, v.rootLength);
    for (HostDirEntry& e : entries) {
      if (!e.nameHeld) e.name = std::string(1, '\0') + e.name;  // never a name an image holds
      slot->entries.emplace(Key(e.name), std::move(e));
    }
    if (slot->error != 0)
      Difference(v, "unreadable on disk (" + HostErrorText(slot->error) + ")", rel.empty() ? "." : rel);
  }
  return *slot;
}

// What stands at rel (its directory already known to be real): the entry of
// its directory's listing, or nullptr.
const HostDirEntry* Find(Verifier& v, const std::string& rel) {
  size_t end = rel.size();
  while (end > 0 && rel[end - 1] == kSep) --end;
  size_t start = end;
  while (start > 0 && rel[start - 1] != kSep) --start;
  Listing& dir = ListingOf(v, rel.substr(0, start));
  const auto it = dir.entries.find(Key(rel.substr(start, end - start)));
  return it == dir.entries.end() ? nullptr : &it->second;
}

// True when every directory on the way to rel is a directory on disk (not a
// link): what is missing or of another kind is reported once, and whatever
// lies below it is not looked at. With a rel ending with the separator the
// directory itself is among them.
bool DirsReal(Verifier& v, const std::string& rel) {
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] != kSep || i == 0 || rel[i - 1] == kSep) continue;
    const std::string dir = rel.substr(0, i);
    const std::string key = Key(dir);
    if (v.realDirs.count(key) != 0) continue;
    if (v.badDirs.count(key) != 0) return false;
    const HostDirEntry* e = Find(v, dir);
    if (e != nullptr && e->kind == HostKind::Directory) {
      v.realDirs.insert(key);
      continue;
    }
    v.badDirs.insert(key);
    if (e == nullptr)
      Difference(v, "missing directory", dir + kSep);
    else
      Difference(v, std::string("other kind (") + KindWord(e->kind) + " on disk, a directory in the image)",
                 dir);
    return false;
  }
  return true;
}

// Every directory above rel, and rel itself, are held by the image.
void Expect(Verifier& v, const std::string& rel, bool isDir) {
  for (size_t i = 1; i < rel.size(); ++i)
    if (rel[i] == kSep && rel[i - 1] != kSep) v.expected[Key(rel.substr(0, i))] = true;
  bool& dir = v.expected[Key(rel)];
  dir = dir || isDir;
}

// True when each name of rel can be made on this host as itself.
bool NamesAllowed(const std::string& rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t sep = rel.find(kSep, start);
    if (sep == std::string::npos) sep = rel.size();
    if (sep > start && !HostNameAllowed(rel.substr(start, sep - start))) return false;
    start = sep + 1;
  }
  return true;
}

// The file's bytes on disk against the image's, both read in large pieces.
void CompareFile(Verifier& v, const std::string& rel, const DirEnt& ent, uint64_t diskSize) {
  const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
  const uint64_t held = offset >= v.image.size ? 0 : std::min<uint64_t>(ent.size, v.image.size - offset);
  if (held < ent.size) {
    DataDigest cut;
    cut.read = held;
    ReportDataDamage(ShownPath(rel), ent.size, cut);
    ++v.problems;
    return;
  }
  if (diskSize != ent.size) {
    Difference(v, "other size (" + std::to_string(diskSize) + " bytes on disk, " +
                      std::to_string(ent.size) + " in the image)", rel);
    return;
  }
  Fd fd;
  if (const int err = HostOpenRead(v.root + rel, fd, nullptr, v.rootLength); err != 0) {
    Difference(v, "unreadable on disk (" + HostErrorText(err) + ")", rel);
    return;
  }
  v.fromImage.resize(kDataChunk);
  v.fromDisk.resize(kDataChunk);
  for (uint64_t done = 0; done < ent.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(ent.size - done, kDataChunk));
    int err = 0;
    const int64_t a = ReadImage(v.image, v.fromImage.data(), want, v.image.base + offset + done, &err);
    if (a != static_cast<int64_t>(want)) {
      DataDigest failed;
      failed.read = done + (a > 0 ? static_cast<uint64_t>(a) : 0);
      failed.error = a < 0 ? err : 0;
      ReportDataDamage(ShownPath(rel), ent.size, failed);
      ++v.problems;
      return;
    }
    const int64_t b = HostReadAt(fd.Get(), v.fromDisk.data(), want, done, &err);
    if (b < 0) {
      Difference(v, "unreadable on disk (" + HostErrorText(err) + ")", rel);
      return;
    }
    // memcmp compares at the memory's speed; the first differing byte is
    // looked for only where there is one.
    const size_t got = static_cast<size_t>(b);
    const size_t same =
        std::memcmp(v.fromImage.data(), v.fromDisk.data(), got) == 0
            ? got
            : static_cast<size_t>(std::mismatch(v.fromImage.begin(),
                                                v.fromImage.begin() + static_cast<ptrdiff_t>(got),
                                                v.fromDisk.begin()).first -
                                  v.fromImage.begin());
    if (same < want) {  // a byte differs, or the file ended early (it shrank)
      Difference(v, "other bytes (first at byte " + std::to_string(done + same) + ")", rel);
      return;
    }
    done += want;
  }
}

void VerifyFile(Verifier& v, const WalkItem& item) {
  const std::string rel = item.path.substr(v.rootLength);
  ++v.files;
  Expect(v, rel, false);
  if (!NamesAllowed(rel)) {
    Difference(v, "name the host cannot hold", rel);
    return;
  }
  if (!DirsReal(v, rel)) return;
  const HostDirEntry* e = Find(v, rel);
  if (e == nullptr)
    Difference(v, "missing file", rel);
  else if (e->kind != HostKind::File)
    Difference(v, std::string("other kind (") + KindWord(e->kind) + " on disk, a file in the image)", rel);
  else
    CompareFile(v, rel, item.ent, e->size);
}

void VerifyDir(Verifier& v, const WalkItem& item) {
  const std::string rel = item.path.substr(v.rootLength);  // ends with the separator
  ++v.dirs;
  Expect(v, rel, true);
  if (!NamesAllowed(rel)) {
    Difference(v, "name the host cannot hold", rel);
    return;
  }
  DirsReal(v, rel);
}

// Whatever DEST holds that the image does not: directories the image holds
// are looked into, nothing else is.
void FindExtras(Verifier& v) {
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    Listing& listing = ListingOf(v, dir);
    std::vector<const HostDirEntry*> entries;
    for (const auto& [key, e] : listing.entries) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const HostDirEntry* a, const HostDirEntry* b) { return a->name < b->name; });
    for (const HostDirEntry* e : entries) {
      const bool held = e->name.empty() || e->name[0] != '\0';
      const std::string name = held ? e->name : e->name.substr(1);
      const std::string rel = dir + name;
      const auto it = held ? v.expected.find(Key(rel)) : v.expected.end();
      if (it == v.expected.end()) {
        if (e->kind == HostKind::Directory) Difference(v, "extra directory", rel + kSep);
        else if (e->kind == HostKind::File) Difference(v, "extra file", rel);
        else if (e->kind == HostKind::Link) Difference(v, "extra link", rel);
        else Difference(v, "extra", rel);
      } else if (it->second && e->kind == HostKind::Directory) {
        pending.push_back(rel + kSep);
      }
    }
  }
}

}  // namespace

int VerifyRun(Image& image, const VolumeDescriptor& vd, const std::string& dest,
              const std::string& imagePath) {
  Verifier v(image);
  v.root = dest;
  if (v.root.empty()) v.root = ".";
  if (!IsSep(v.root.back())) v.root += kSep;
  v.rootLength = v.root.size();
  if (!HostIsDir(v.root, v.rootLength)) {
    HostPrint("%s is not a directory\n", dest.c_str());
    return 1;
  }
  Walker w;
  w.image = &image;  // NextItem reads it even when nothing was started
  image.treeUnitsVisited = 0;
  if (vd.rootSector != 0 && vd.rootSize != 0)
    WalkTable(w, image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, v.root);
  WalkItem item;
  while (NextItem(w, item)) {
    switch (item.event) {
      case WalkEvent::File:
        VerifyFile(v, item);
        break;
      case WalkEvent::EmptyDir:
        if (item.entered) break;  // looked at when it was entered
        [[fallthrough]];
      case WalkEvent::Directory:
        VerifyDir(v, item);
        break;
      default:
        item.path = ShownPath(item.path.substr(std::min(v.rootLength, item.path.size())));
        ReportWalkProblem(item);
        ++v.problems;
        break;
    }
  }
  FindExtras(v);
  const auto U = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  if (v.differences == 0 && v.problems == 0)
    HostPrint("%s holds exactly the tree of %s: %llu file%s, %llu director%s\n", dest.c_str(),
              imagePath.c_str(), U(v.files), v.files == 1 ? "" : "s", U(v.dirs), v.dirs == 1 ? "y" : "ies");
  else
    HostPrint("%llu difference%s between %s and %s%s\n", U(v.differences), v.differences == 1 ? "" : "s",
              dest.c_str(), imagePath.c_str(),
              v.problems == 0 ? "" : (", " + std::to_string(v.problems) + " part" +
                                      (v.problems == 1 ? "" : "s") + " of the image not read").c_str());
  return v.differences == 0 && v.problems == 0 ? 0 : 1;
}

}  // namespace xd
