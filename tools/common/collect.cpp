#include "common/collect.h"

#include <algorithm>
#include <set>
#include <utility>

#include "host/host.h"
#include "open.h"
#include "reader.h"
#include "source/source.h"

namespace xd {

namespace {

using FileKey = std::pair<uint64_t, uint64_t>;

FileKey KeyOf(const HostFileId& id) { return {id.dev, id.ino}; }

enum class Probe { Image, NotImage, Unreadable };

// What the reader makes of one file: the parts and identities of the image
// it opens, or why it could not be read.
struct Probed {
  Probe probe = Probe::NotImage;
  std::vector<std::string> parts;
  std::vector<FileKey> keys;
  std::string reason;
};

// Why the reader could not open path: the part at fault when it is not path.
std::string OpenFailureReason(const Image& image, const std::string& path) {
  const OpenResult& o = image.opened;
  const std::string part = o.path.empty() || o.path == path ? "" : o.path + ": ";
  return part + (o.reason.empty() ? SourceErrorText(o.error) : o.reason);
}

Probed ProbeFile(const std::string& path) {
  Probed p;
  Image image;
  VolumeDescriptor vd;
  const Verdict v = OpenAndJudge(path, Acceptance::Signed, image, vd);
  if (v.error != 0) {
    // A file that cannot be read, or a container whose header or index
    // cannot be trusted (it says it is one).
    p.probe = Probe::Unreadable;
    p.reason = image.source ? SourceErrorText(v.error) : OpenFailureReason(image, path);
    return p;
  }
  if (!v.taken) return p;
  p.probe = Probe::Image;
  for (const SourcePart& part : image.source->Parts()) {
    p.parts.push_back(part.path);
    p.keys.push_back(KeyOf(part.id));
  }
  return p;
}

// The file as the image it belongs to: a later part of a split set is taken
// as the set its first part opens, when that set holds it.
Probed ProbeAsSet(const std::string& path) {
  std::string prefix, suffix;
  uint64_t k = 0;
  if (SplitPartName(path, prefix, suffix, k) && k > 1) {
    const std::string first = prefix + "1" + suffix;
    if (HostKindOf(first) == HostKind::File) {
      Probed set = ProbeFile(first);
      if (set.probe == Probe::Image &&
          std::find(set.parts.begin(), set.parts.end(), path) != set.parts.end())
        return set;
    }
  }
  return ProbeFile(path);
}

std::string LastName(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

// What a run has found so far.
struct Collector {
  Collection out;
  std::set<FileKey> claimed;  // every part of every image taken

  bool Claimed(const Probed& p) const {
    return !p.keys.empty() && claimed.count(p.keys.front()) != 0;
  }
  void Take(const Probed& p, const std::string& relative) {
    CollectedImage image;
    image.path = p.parts.front();
    image.parts = p.parts;
    image.relative = relative;
    out.images.push_back(std::move(image));
    claimed.insert(p.keys.begin(), p.keys.end());
  }
};

// Every file below root (ending with the separator), relative paths
// sorted; directories that cannot be listed are problems, links and other
// kinds are passed over.
std::vector<std::string> FilesBelow(Collector& c, const std::string& root) {
  std::vector<std::string> files;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    std::vector<HostDirEntry> entries;
    if (int err = HostListDir(root + rel, entries); err != 0) {
      c.out.problems.push_back({root + rel, HostErrorText(err)});
      continue;
    }
    for (const HostDirEntry& e : entries) {
      const std::string name = rel + HostTypedName(e);
      if (e.kind == HostKind::Directory)
        pending.push_back(name + kSep);
      else if (e.kind == HostKind::File)
        files.push_back(name);
      else
        ++c.out.passedOver;
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Search(Collector& c, std::string root) {
  if (!IsSep(root.back())) root += kSep;
  const size_t first = c.out.images.size();
  const size_t firstProblem = c.out.problems.size();
  for (const std::string& rel : FilesBelow(c, root)) {
    const std::string path = root + rel;
    Fd fd;
    HostFileId id;
    if (int err = HostOpenRead(path, fd, &id); err != 0) {
      c.out.problems.push_back({path, HostErrorText(err)});
      continue;
    }
    fd.Reset();
    if (c.claimed.count(KeyOf(id)) != 0) continue;  // a part of an image taken already
    const Probed p = ProbeAsSet(path);
    if (p.probe == Probe::Unreadable)
      c.out.problems.push_back({path, p.reason});
    else if (p.probe == Probe::NotImage)
      ++c.out.passedOver;
    else if (!c.Claimed(p))
      c.Take(p, p.parts.front().substr(root.size()));
  }
  const auto images = c.out.images.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(images, c.out.images.end(),
            [](const CollectedImage& a, const CollectedImage& b) { return a.relative < b.relative; });
  // This search's problems take their places among its images.
  const auto problems = c.out.problems.begin() + static_cast<std::ptrdiff_t>(firstProblem);
  for (auto p = problems; p != c.out.problems.end(); ++p)
    p->before = static_cast<size_t>(
        std::lower_bound(images, c.out.images.end(), p->path,
                         [](const CollectedImage& i, const std::string& path) { return i.path < path; }) -
        c.out.images.begin());
  std::sort(problems, c.out.problems.end(), [](const CollectProblem& a, const CollectProblem& b) {
    return a.path < b.path;
  });
}

void TakeArgument(Collector& c, const std::string& arg) {
  const Probed p = ProbeAsSet(arg);
  if (p.probe != Probe::Image) {
    // The command that opens it tells what is wrong.
    c.out.images.push_back({arg, {}, LastName(arg), false});
    return;
  }
  if (!c.Claimed(p)) c.Take(p, LastName(p.parts.front()));
}

}  // namespace

Collection CollectImages(const std::vector<std::string>& args, const CollectOptions& options) {
  Collector c;
  for (const std::string& arg : args) {
    if (!arg.empty() && HostIsDir(arg, kTypedPath)) {
      if (options.recursive)
        Search(c, arg);
      else
        c.out.images.push_back({arg, {}, LastName(arg), true});
      continue;
    }
    TakeArgument(c, arg);
  }
  return c.out;
}

}  // namespace xd
