#include "digest.h"

#include <algorithm>

namespace xd {

DataDigest HashFileData(Image& image, const DirEnt& ent, HashAlg alg, std::vector<uint8_t>& buffer) {
  DataDigest d;
  if (buffer.size() < kDataChunk) buffer.resize(kDataChunk);
  const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
  const uint64_t held = offset >= image.size ? 0 : std::min<uint64_t>(ent.size, image.size - offset);
  Hasher hasher(alg);
  while (d.read < held) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(held - d.read, buffer.size()));
    int err = 0;
    const int64_t got = ReadImage(image, buffer.data(), want, image.base + offset + d.read, &err);
    if (got < 0) {
      d.error = err;
      return d;
    }
    if (got == 0) break;
    hasher.Update(buffer.data(), static_cast<size_t>(got));
    d.read += static_cast<uint64_t>(got);
  }
  if (d.read == ent.size) d.hex = hasher.Finish();
  return d;
}

std::string DataDamageText(const std::string& path, uint64_t size, const DataDigest& d) {
  if (d.error != 0) return "ERROR reading the image for " + path + ": " + SourceErrorText(d.error) + "\n";
  if (d.read < size)
    return DataCutText(path, d.read, size, "read") + "\n";
  return "ERROR computing the digest of " + path + "\n";
}

namespace {

// The name as the image stores it, read again at the entry: the walk hands
// out names cut at a zero byte and with separators in the host's form.
std::string StoredName(Image& image, const WalkItem& item) {
  const uint8_t* p = ImageBytes(image, item.entryOffset + kDirEntHeaderSize, item.ent.nameLength);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), item.ent.nameLength)
                      : item.ent.name;
}

// The stored paths of the directories the walk is in: each directory's path
// as the walk gives it, and as stored ('/' between the stored names).
struct StoredPaths {
  std::vector<std::pair<std::string, std::string>> open{{"", ""}};

  // The stored path of an item; a directory's becomes the one its entries
  // are found in.
  std::string Of(Image& image, const WalkItem& item) {
    const bool dir = item.event != WalkEvent::File;
    const size_t own = item.ent.name.size() + (dir ? 1 : 0);
    const std::string parent = item.path.substr(0, item.path.size() - std::min(own, item.path.size()));
    while (open.size() > 1 && open.back().first != parent) open.pop_back();
    const std::string& above = open.back().second;
    std::string stored = (above.empty() ? "" : above + "/") + StoredName(image, item);
    if (item.event == WalkEvent::Directory) open.emplace_back(item.path, stored);
    return stored;
  }
};

}  // namespace

std::string DigestOfLines(std::vector<std::pair<std::string, std::string>> lines) {
  std::sort(lines.begin(), lines.end());
  Hasher tree(HashAlg::Sha256);
  for (const auto& line : lines) tree.Update(line.second.data(), line.second.size());
  return tree.Finish();
}

bool TreeDigestLines(Image& image, const VolumeDescriptor& vd, const FileDigestFn& fileDigest,
                     const DigestProblemFn& problem, std::vector<std::pair<std::string, std::string>>& lines) {
  bool whole = true;
  StoredPaths stored;
  Walker w;
  w.image = &image;  // NextItem reads it even when nothing was started
  image.treeUnitsVisited = 0;
  if (vd.rootSector != 0 && vd.rootSize != 0)
    WalkTable(w, image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, "");
  WalkItem item;
  while (NextItem(w, item)) {
    switch (item.event) {
      case WalkEvent::File: {
        const std::string path = stored.Of(image, item);
        const DataDigest d = fileDigest(item.ent);
        if (d.hex.empty()) {
          if (problem) problem(DataDamageText(ShownPath(item.path), item.ent.size, d));
          whole = false;
          break;
        }
        lines.emplace_back(path, "F " + std::to_string(item.ent.size) + " " + d.hex + " " + path + "\n");
        break;
      }
      case WalkEvent::EmptyDir:
        if (item.entered) break;  // given as a Directory when it was entered
        [[fallthrough]];
      case WalkEvent::Directory: {
        const std::string path = stored.Of(image, item);
        lines.emplace_back(path, "D " + path + "\n");
        break;
      }
      default:
        if (problem) {
          item.path = ShownPath(item.path);
          problem(WalkProblemText(item));
        }
        whole = false;
        break;
    }
  }
  return whole;
}

std::string TreeDigest(Image& image, const VolumeDescriptor& vd, const FileDigestFn& fileDigest,
                       const DigestProblemFn& problem) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!TreeDigestLines(image, vd, fileDigest, problem, lines)) return std::string();
  return DigestOfLines(std::move(lines));
}

}  // namespace xd
