/*
 * Turns each source of a batch run into an item holding the path to open, its stored size, its
 * output path and, where it has to be turned down, a reason in `refused`. PlanBatch judges each
 * source alone; RefuseSameOutputs needs the finished plan, since a clash shows only between items.
 * The first reason an item gets is the one it keeps.
 */
#include "batch_plan.h"

#include <map>

#include "batch/pack_many.h"
#include "xdimage/host.h"
#include "xdimage/source.h"

namespace xd {

namespace {

// A lone separator stays, so a root is not turned into an empty path.
std::string Trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && IsSep(p.back())) p.pop_back();
  return p;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The set's first part for a path named NAME.k.EXT whose NAME.1.EXT exists;
// the path itself otherwise. `split` tells which.
std::string FirstPart(const std::string& path, bool& split) {
  split = false;
  const std::string name = NamePart(path);
  const size_t ext = name.rfind('.');
  if (ext == std::string::npos || ext == 0) return path;
  const size_t num = name.rfind('.', ext - 1);
  if (num == std::string::npos || num == 0 || !AllDigits(name.substr(num + 1, ext - num - 1)))
    return path;
  // For dir/Game.3.iso `num` is 4 and `ext` is 6, so the digits are "3" and the result is
  // dir/Game.1.iso.
  const std::string first = DirPart(path) + name.substr(0, num) + ".1" + name.substr(ext);
  if (HostKindOf(first) != HostKind::File) return path;
  split = true;
  return first;
}

uint64_t StoredBytes(const std::string& first, bool split) {
  uint64_t total = 0, size = 0;
  if (!split) {
    HostKindOf(first, &total);
    return total;
  }
  std::string prefix, suffix;
  if (!SplitName(first, prefix, suffix)) return 0;
  // Counting stops at the first number without a file: with parts 1, 2 and 4 present, only 1 and 2
  // are summed.
  for (uint64_t k = 1; HostKindOf(prefix + std::to_string(k) + suffix, &size) == HostKind::File; ++k)
    total += size;
  return total;
}

std::string Joined(const std::string& dir, const std::string& rest) {
  if (dir.empty() || IsSep(dir.back())) return dir + rest;
  return dir + kSep + rest;
}

BatchItem ItemFor(const BatchOptions& b, const std::string& given, const std::string& ext) {
  BatchItem item;
  item.shown = given;
  item.dir = HostIsDir(given, given.size());
  bool split = false;
  item.source = item.dir ? given : FirstPart(given, split);
  if (!item.dir && HostKindOf(item.source) == HostKind::Missing) {
    item.refused = "it does not exist";
  } else if (!item.dir) {
    item.bytes = StoredBytes(item.source, split);
  }
  const std::string stem = OutputStem(item.source, item.dir, split);
  // A root such as "/" has an empty stem. A source already found missing keeps that reason.
  if ((stem.empty() || stem == "." || stem == "..") && item.refused.empty())
    item.refused = "its name cannot name an image; give the directory by its name";
  item.outDir = b.inPlace ? DirPart(Trimmed(item.source)) : b.target;
  item.output = Joined(item.outDir, stem + ext);
  return item;
}

}  // namespace

std::string DirPart(const std::string& path) {
  // "a/b/" is trimmed to "a/b" and gives "a/". The separator stays, so DirPart plus NamePart is
  // the trimmed path again.
  const std::string p = Trimmed(path);
  size_t end = p.size();
  while (end > 0 && !IsSep(p[end - 1])) --end;
  return p.substr(0, end);
}

std::string NamePart(const std::string& path) {
  const std::string p = Trimmed(path);
  return p.substr(DirPart(p).size());
}

std::string OutputStem(const std::string& path, bool dir, bool split) {
  std::string name = NamePart(path);
  if (dir || name == "." || name == "..") return name;
  const size_t ext = name.rfind('.');
  if (ext != std::string::npos && ext > 0) name.resize(ext);
  // The number goes only when the caller found a set: Game.1.iso becomes Game with `split`, Game.1
  // without.
  if (split) {
    const size_t num = name.rfind('.');
    if (num != std::string::npos && num > 0 && AllDigits(name.substr(num + 1))) name.resize(num);
  }
  return name;
}

BatchPlan PlanBatch(const BatchOptions& b, const std::vector<std::string>& sources,
                    const std::string& ext) {
  BatchPlan plan;
  for (const std::string& given : sources) plan.items.push_back(ItemFor(b, given, ext));
  return plan;
}

size_t RefuseSameOutputs(BatchPlan& plan) {
  std::map<std::string, size_t> first;
  size_t refused = 0;
  for (size_t k = 0; k < plan.items.size(); ++k) {
    BatchItem& item = plan.items[k];
    // The map keeps the earliest item for each output. With three alike and none refused before,
    // the second refuses two and the third only itself, so 3 is returned.
    const auto [at, added] = first.emplace(item.output, k);
    if (added) continue;
    BatchItem& other = plan.items[at->second];
    HostPrint("Refusing %s and %s: both would be written as %s\n", other.shown.c_str(),
              item.shown.c_str(), item.output.c_str());
    for (BatchItem* i : {&other, &item}) {
      if (!i->refused.empty()) continue;
      i->refused = "another source would be written as " + item.output + " too";
      ++refused;
    }
  }
  return refused;
}

}  // namespace xd
