#include "digest.h"

#include <algorithm>

#include "report.h"
#include "host/host.h"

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

void ReportDataDamage(const std::string& path, uint64_t size, const DataDigest& d) {
  if (d.error != 0)
    HostPrint("ERROR reading the image for %s: %s\n", path.c_str(), SourceErrorText(d.error).c_str());
  else if (d.read < size)
    HostPrint("Data of %s is cut short by the end of the image: %llu of %llu bytes read\n", path.c_str(),
              static_cast<unsigned long long>(d.read), static_cast<unsigned long long>(size));
  else
    HostPrint("ERROR computing the digest of %s\n", path.c_str());
}

std::string ChecksumLine(const std::string& hex, const std::string& path) {
  std::string escaped;
  bool escape = false;
  for (char c : path) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else {
      escaped += c;
      continue;
    }
    escape = true;
  }
  return (escape ? "\\" : "") + hex + "  " + escaped + "\n";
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
                     bool report, std::vector<std::pair<std::string, std::string>>& lines) {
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
          if (report) ReportDataDamage(ShownPath(item.path), item.ent.size, d);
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
        if (report) {
          item.path = ShownPath(item.path);
          ReportWalkProblem(item);
        }
        whole = false;
        break;
    }
  }
  return whole;
}

std::string TreeDigest(Image& image, const VolumeDescriptor& vd, const FileDigestFn& fileDigest,
                       bool report) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!TreeDigestLines(image, vd, fileDigest, report, lines)) return std::string();
  return DigestOfLines(std::move(lines));
}

int DigestRun(Image& image, const VolumeDescriptor& vd, const std::string& imagePath) {
  // (path, line) for every entry, sorted at the end.
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<uint8_t> buffer;
  auto read = [&](const DirEnt& ent) { return HashFileData(image, ent, HashAlg::Sha256, buffer); };
  if (!TreeDigestLines(image, vd, read, true, lines)) {
    HostPrint("No digest of %s: its tree could not be read whole\n", imagePath.c_str());
    return 1;
  }
  const std::string digest = DigestOfLines(std::move(lines));
  if (digest.empty()) {
    HostPrint("ERROR computing the digest of %s\n", imagePath.c_str());
    return 1;
  }
  // A name holding a line break would split the line: it is written as
  // sha256sum writes such names, escaped behind a leading backslash.
  if (imagePath.find_first_of("\r\n") != std::string::npos)
    HostPrint("%s", ChecksumLine(digest, imagePath).c_str());
  else
    HostPrint("%s  %s\n", digest.c_str(), imagePath.c_str());
  return 0;
}

}  // namespace xd
