#include "pack/content_digest.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "pack/data_tap.h"
#include "digest.h"
#include "open.h"

namespace xd {

namespace {

std::string EmptyDigest() { return HashHex(HashAlg::Sha256, "", 0); }

// A directory's pack: the lines of its tree, names as the image holds them.
std::string TreeOfPack(const PackRunState& s, const DataTap& tap) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (uint32_t i = 1; i < s.tree.entries.size(); ++i) {
    const PackEntry& e = s.tree.entries[i];
    const std::string path = PackPath(s.tree, i, '/');
    if (e.dir) {
      lines.emplace_back(path, "D " + path + "\n");
      continue;
    }
    std::string hex = e.size == 0 ? EmptyDigest() : std::string();
    if (const auto found = tap.digests.find(i); found != tap.digests.end()) hex = found->second;
    if (hex.empty()) return std::string();
    lines.emplace_back(path, "F " + std::to_string(e.size) + " " + hex + " " + path + "\n");
  }
  return DigestOfLines(std::move(lines));
}

// An image's rewrite: its own tree, each file's data digest found by where
// the data lies, as the copy read it.
std::string TreeOfImage(PackRunState& s, const DataTap& tap) {
  std::map<std::pair<uint64_t, uint64_t>, std::string> byPlace;
  for (const auto& [entry, hex] : tap.digests) {
    const PackEntry& e = s.tree.entries[entry];
    byPlace[{e.source, e.size}] = hex;
  }
  auto data = [&](const DirEnt& ent) {
    DataDigest d;
    if (ent.size == 0) {
      d.hex = EmptyDigest();
      return d;
    }
    const auto found = byPlace.find({uint64_t{ent.sector} * kSectorSize, uint64_t{ent.size}});
    if (found != byPlace.end()) d.hex = found->second;
    return d;
  };
  return TreeDigest(s.image, s.vd, data);
}

}  // namespace

std::string SourceDigest(PackRunState& s, const DataTap& tap) {
  if (!s.rewrite) return TreeOfPack(s, tap);
  if (!s.keepLayout) return TreeOfImage(s, tap);
  std::vector<uint8_t> buffer;
  auto read = [&](const DirEnt& ent) { return HashFileData(s.image, ent, HashAlg::Sha256, buffer); };
  return TreeDigest(s.image, s.vd, read);
}

namespace {

// Hashes the files' data on a few threads, each through its own opening of
// the image (a reader's caches are its own); false when any cannot be read.
bool HashFiles(const std::string& path, const std::vector<DirEnt>& files, std::vector<std::string>& hex) {
  hex.assign(files.size(), std::string());
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t threads = std::min<size_t>({cores == 0 ? 1 : cores, 4, std::max<size_t>(files.size(), 1)});
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    Image image;
    VolumeDescriptor vd;
    if (!OpenAndJudge(path, Acceptance::Signed, image, vd).taken) {
      ok = false;
      return;
    }
    std::vector<uint8_t> buffer;
    for (size_t k = next++; k < files.size() && ok; k = next++) {
      hex[k] = HashFileData(image, files[k], HashAlg::Sha256, buffer).hex;
      if (hex[k].empty()) ok = false;
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return ok;
}

}  // namespace

std::string ImageFileDigest(const std::string& path, std::string* why) {
  Image image;
  VolumeDescriptor vd;
  const Verdict v = OpenAndJudge(path, Acceptance::Signed, image, vd);
  if (!v.taken) {
    *why = image.source ? "no filesystem is found in it" : "it cannot be opened again";
    return std::string();
  }
  // The tree first, each file's line with its digest to come; then the
  // files' data, hashed side by side.
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<DirEnt> files;
  std::vector<size_t> lineOf;
  auto later = [&](const DirEnt& ent) {
    lineOf.push_back(lines.size());
    files.push_back(ent);
    DataDigest d;
    d.hex = "-";
    return d;
  };
  std::vector<std::string> hex;
  if (!TreeDigestLines(image, vd, later, nullptr, lines) || !HashFiles(path, files, hex)) {
    *why = "its tree cannot be read back whole";
    return std::string();
  }
  for (size_t k = 0; k < files.size(); ++k) {
    auto& [p, line] = lines[lineOf[k]];
    line = "F " + std::to_string(files[k].size) + " " + hex[k] + " " + p + "\n";
  }
  return DigestOfLines(std::move(lines));
}

}  // namespace xd
