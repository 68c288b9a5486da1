/*
 * Turns source paths into items that hold the path to read, the output path and, where needed, a
 * reason for refusal. A plain run converts the given paths one by one; a recursive run converts
 * what a search finds, places the outputs below the target and drops finds that are themselves
 * outputs. Names are worked out as strings, while part sets, sizes and file identities are looked
 * up on disk. RefuseSameOutputs needs the finished plan, because it compares the items' final
 * output paths.
 */
#include "pack/batch_plan.h"

#include <algorithm>
#include <map>

#include "common/collect.h"
#include "pack/pack_many.h"
#include "common/console.h"
#include "host/host.h"
#include "sink.h"
#include "source/source.h"

namespace xd {

namespace {

// Stops at one character, so a path of separators alone stays a root instead of becoming empty.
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
  // A dot at position 0 starts a hidden name, not an extension; ruling it out also keeps ext - 1
  // below from wrapping around.
  if (ext == std::string::npos || ext == 0) return path;
  const size_t num = name.rfind('.', ext - 1);
  if (num == std::string::npos || num == 0 || !AllDigits(name.substr(num + 1, ext - num - 1)))
    return path;
  // For "d/game.3.iso", ext is 6 and num is 4, so this gives "d/game.1.iso". Part 1 itself maps to
  // its own path and still sets split.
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
  // Parts are counted from 1 up to the first number that is not a file, so parts beyond a gap add
  // nothing.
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
  // A root path has an empty name part and ends up here. An earlier refusal, such as a missing
  // source, keeps its own reason.
  if ((stem.empty() || stem == "." || stem == "..") && item.refused.empty())
    item.refused = "its name cannot name an image; give the directory by its name";
  item.outDir = b.inPlace ? DirPart(Trimmed(item.source)) : b.target;
  item.output = Joined(item.outDir, stem + ext);
  return item;
}

// The identity of the file a path names now (links followed).
bool IdOf(const std::string& path, HostFileId& id) {
  Fd f;
  uint64_t size = 0;
  return HostOpenImage(path, f, size, id) == 0;
}

// The files standing at an output's name and at its parts' names.
std::vector<HostFileId> OutputIds(const std::string& output) {
  std::vector<HostFileId> ids;
  HostFileId id;
  if (IdOf(output, id)) ids.push_back(id);
  // Numbering starts at 1 and ends at the first part that cannot be opened.
  for (uint64_t k = 1; IdOf(SplitPartPath(output, k), id); ++k) ids.push_back(id);
  return ids;
}

// An image the search found that is the output another image found makes
// (left by an earlier run of the same command) is no source of its own: it
// is that output, which --skip-existing and --force decide about.
void DropFoundOutputs(std::vector<BatchItem>& items) {
  std::vector<std::pair<HostFileId, size_t>> outputs;  // a file, and the item writing it
  // The outputs of all items are gathered before any item is dropped, so the order of the finds
  // does not matter.
  for (size_t k = 0; k < items.size(); ++k)
    if (!items[k].dir && !items[k].output.empty())
      for (const HostFileId& id : OutputIds(items[k].output)) outputs.emplace_back(id, k);
  std::vector<BatchItem> kept;
  for (size_t k = 0; k < items.size(); ++k) {
    HostFileId id;
    const bool isOutput =
        !items[k].dir && IdOf(items[k].source, id) &&
        std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) {
          // An item whose output is its own source stays in the plan. Device and inode are
          // compared rather than paths, so links and different spellings of one file still match.
          return o.second != k && o.first.dev == id.dev && o.first.ino == id.ino;
        });
    if (!isOutput) kept.push_back(std::move(items[k]));
  }
  items = std::move(kept);
}

// -r: the images the search found, each output at its path below the
// directory searched (an argument's beside nothing: right in DIR).
void PlanFound(BatchPlan& plan, const BatchOptions& b, const std::vector<std::string>& sources,
               const std::string& ext) {
  const Collection found = CollectImages(sources, CollectOptions{true});
  for (const CollectedImage& image : found.images) {
    BatchItem item = ItemFor(b, image.path, ext);
    if (!b.inPlace) {
      // With target "out" and relative path "a/game.cci", outDir becomes "out/a/" and, for ".iso",
      // the output "out/a/game.iso". Equal names from different subdirectories thus stay apart.
      item.outDir = Joined(b.target, DirPart(image.relative));
      item.output = Joined(item.outDir, NamePart(item.output));
    }
    plan.items.push_back(std::move(item));
  }
  // Runs before the problems are appended, so that none of them can be dropped as an output.
  DropFoundOutputs(plan.items);
  for (const CollectProblem& p : found.problems) {
    BatchItem item;
    // The output stays empty, which makes RefuseSameOutputs pass over this item.
    item.shown = item.source = p.path;
    item.refused = p.reason;
    plan.items.push_back(std::move(item));
  }
  plan.skippedFiles = found.passedOver;
}

}  // namespace

std::string DirPart(const std::string& path) {
  const std::string p = Trimmed(path);
  size_t end = p.size();
  while (end > 0 && !IsSep(p[end - 1])) --end;
  // "a/b/" gives "a/", and "/" gives "/", which leaves NamePart empty.
  return p.substr(0, end);
}

std::string NamePart(const std::string& path) {
  const std::string p = Trimmed(path);
  return p.substr(DirPart(p).size());
}

std::string OutputStem(const std::string& path, bool dir, bool split) {
  std::string name = NamePart(path);
  // A directory's dots belong to its name: "v1.2" stays whole.
  if (dir || name == "." || name == "..") return name;
  const size_t ext = name.rfind('.');
  if (ext != std::string::npos && ext > 0) name.resize(ext);
  // The part number goes only for a split set: "game.1.iso" becomes "game" there, but "game.1" for
  // a single file.
  if (split) {
    const size_t num = name.rfind('.');
    if (num != std::string::npos && num > 0 && AllDigits(name.substr(num + 1))) name.resize(num);
  }
  return name;
}

BatchPlan PlanBatch(const BatchOptions& b, const std::vector<std::string>& sources,
                    const std::string& ext) {
  BatchPlan plan;
  if (b.recursive) PlanFound(plan, b, sources, ext);
  else
    for (const std::string& given : sources) plan.items.push_back(ItemFor(b, given, ext));
  return plan;
}

size_t RefuseSameOutputs(BatchPlan& plan) {
  std::map<std::string, size_t> first;
  size_t refused = 0;
  for (size_t k = 0; k < plan.items.size(); ++k) {
    BatchItem& item = plan.items[k];
    if (item.output.empty()) continue;
    // The map keeps the first item for each output, so every later duplicate is paired with that
    // one.
    const auto [at, added] = first.emplace(item.output, k);
    if (added) continue;
    BatchItem& other = plan.items[at->second];
    HostPrint("Refusing %s and %s: both would be written as %s\n", other.shown.c_str(),
              item.shown.c_str(), item.output.c_str());
    for (BatchItem* i : {&other, &item}) {
      // With three items sharing an output, the first is met twice but counted once, giving 3.
      // Items refused earlier keep their reason and are not counted.
      if (!i->refused.empty()) continue;
      i->refused = "another source would be written as " + item.output + " too";
      ++refused;
    }
  }
  return refused;
}

}  // namespace xd
