/*
 * Computes one digest over a whole file tree, for the source of a pack and for an image file on
 * disk. SourceDigest reuses the per-file digests that DataTap gathered during the copy, except for
 * a rewrite that keeps its layout, where the files are read again from the source image.
 * ImageFileDigest opens the image afresh and hashes the data it finds there. An empty string means
 * that no digest could be made.
 */
#include "content_digest.h"

#include <map>
#include <utility>
#include <vector>

#include "batch/data_tap.h"
#include "digest.h"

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
    // A file of size 0 needs no tapped digest. Any other file without one makes the whole result
    // empty, so a partial tree never passes for a full one.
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
    // Keyed by byte offset and size, because directory entries of the image carry no pack entry
    // number.
    byPlace[{e.source, e.size}] = hex;
  }
  auto data = [&](const DirEnt& ent) {
    DataDigest d;
    if (ent.size == 0) {
      d.hex = EmptyDigest();
      return d;
    }
    // The sector is widened before multiplying, so the byte offset is computed in 64 bits.
    const auto found = byPlace.find({uint64_t{ent.sector} * kSectorSize, uint64_t{ent.size}});
    if (found != byPlace.end()) d.hex = found->second;
    return d;
  };
  return TreeDigest(s.image, s.vd, data, false);
}

}  // namespace

std::string SourceDigest(PackRunState& s, const DataTap& tap) {
  if (!s.rewrite) return TreeOfPack(s, tap);
  if (!s.keepLayout) return TreeOfImage(s, tap);
  std::vector<uint8_t> buffer;
  auto read = [&](const DirEnt& ent) { return HashFileData(s.image, ent, HashAlg::Sha256, buffer); };
  return TreeDigest(s.image, s.vd, read, false);
}

// `why` is written only on failure and must not be null.
std::string ImageFileDigest(const std::string& path, std::string* why) {
  Image image;
  if (OpenImage(path, image) != 0) {
    *why = "it cannot be opened again";
    return std::string();
  }
  VolumeDescriptor vd;
  if (FindFilesystem(image, vd) != FindResult::Found) {
    *why = "no filesystem is found in it";
    return std::string();
  }
  std::vector<uint8_t> buffer;
  auto read = [&](const DirEnt& ent) { return HashFileData(image, ent, HashAlg::Sha256, buffer); };
  std::string digest = TreeDigest(image, vd, read, false);
  if (digest.empty()) *why = "its tree cannot be read back whole";
  return digest;
}

}  // namespace xd
