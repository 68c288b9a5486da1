#include "common/digest_out.h"

#include "common/console.h"
#include "host/host.h"

namespace xd {

void ReportDataDamage(const std::string& path, uint64_t size, const DataDigest& d) {
  HostPrint("%s", DataDamageText(path, size, d).c_str());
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

int DigestRun(Image& image, const VolumeDescriptor& vd, const std::string& imagePath) {
  // (path, line) for every entry, sorted at the end.
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<uint8_t> buffer;
  auto read = [&](const DirEnt& ent) { return HashFileData(image, ent, HashAlg::Sha256, buffer); };
  if (!TreeDigestLines(image, vd, read, [](const std::string& lines) { HostPrint("%s", lines.c_str()); }, lines)) {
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
