/*
 * Turns the facts about an image, its walk, its checks and its listings into JSON objects, one
 * builder for each kind of record. Builders route text that may not be UTF-8, such as paths,
 * through PutBytes, which uses ValidUtf8 to decide whether a hex twin is needed. The objects may
 * therefore hold raw invalid bytes until JsonText serialises them, so output should go through it.
 * Keys come out sorted, not in the order assigned, because nlohmann::json keeps objects in a
 * std::map.
 */
#include "json.h"

namespace xd {

using nlohmann::json;

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // n counts the continuation bytes after the lead; min is the smallest code point that needs
    // this length, used below to reject overlong forms.
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above ends up here.
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // The bit patterns alone accept too much: C0 AF decodes to 0x2F, below min 0x80, and F4 90 80
    // 80 to 0x110000, past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n + 1;
  }
  return true;
}

void PutBytes(json& j, const std::string& key, const std::string& bytes) {
  // The bytes are stored unchanged even when invalid; the replacement happens only in JsonText.
  j[key] = bytes;
  if (ValidUtf8(bytes)) return;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // The cast matters where char is signed: byte 0xE9 must give indexes 14 and 9 ("e9"), not a
    // negative one.
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 15];
  }
  j[key + "_hex"] = hex;
}

// An indent of -1 keeps everything on one line. The replace handler is needed because the default
// one throws on invalid UTF-8.
std::string JsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

json RegionNames(uint32_t regions) {
  // Starting from an explicit array makes a title with no known region give [] and not null.
  json names = json::array();
  for (const std::string& name : RegionKeys(regions)) names.push_back(name);
  return names;
}

}  // namespace

// Bits other than these four add no name; InfoJson also writes the raw value as "region_flags".
std::vector<std::string> RegionKeys(uint32_t regions) {
  std::vector<std::string> names;
  if (regions & kRegionNorthAmerica) names.push_back("north_america");
  if (regions & kRegionJapan) names.push_back("japan");
  if (regions & kRegionRestOfWorld) names.push_back("rest_of_world");
  if (regions & kRegionManufacturing) names.push_back("manufacturing");
  return names;
}

const char* WalkProblemName(WalkEvent event) {
  switch (event) {
    case WalkEvent::Unsafe: return "unsafe_name";
    case WalkEvent::Unreachable: return "unreachable";
    case WalkEvent::NotWalking: return "not_walking";
    case WalkEvent::TableCut: return "table_cut";
    case WalkEvent::TableOverlap: return "table_overlap";
    case WalkEvent::TableError: return "table_error";
    // Events that are not problems, such as File or EmptyDir.
    default: return "none";
  }
}

json InfoJson(const InfoFacts& f) {
  json j;
  PutBytes(j, "image", f.image);
  j["container"] = f.container ? ContainerKindName(f.containerKind) : "plain file";
  j["parts"] = f.container ? f.parts : 1;
  j["stored_bytes"] = f.stored;
  j["kind"] = ImageKindName(f.kind);
  j["offset"] = f.base;
  j["file_size"] = f.fileSize;
  // Both branches are wrapped in json to give the conditional one type; the key stays present, as
  // null, when there is no root.
  j["root_sector"] = f.hasRoot ? json(f.rootSector) : json(nullptr);
  j["root_size"] = f.hasRoot ? json(f.rootSize) : json(nullptr);
  j["created"] = f.fileTime == 0 ? json(nullptr) : json(FileTimeText(f.fileTime));
  j["files"] = f.files;
  j["directories"] = f.dirs;
  j["data_bytes"] = f.bytes;
  j["trimmed_size"] = f.trimmed;
  j["parts_missing"] = f.trimmed > f.size;
  // Why the files do not hold the trimmed size, as the library judges it.
  j["trimmed_beyond_file"] = f.trimmedFit == TrimmedFit::Damaged        ? json("damaged")
                             : f.trimmedFit == TrimmedFit::PartsMissing ? json("parts_missing")
                                                                        : json(nullptr);
  j["missing_part"] = f.missingPart.empty() ? json(nullptr) : json(f.missingPart);
  if (f.title.ok) {
    const XbeTitle& t = f.title.title;
    j["title"] = {{"name", t.name},
                  {"id", TitleIdText(t.id)},
                  {"id_hex", TitleIdHex(t.id)},
                  {"regions", RegionNames(t.regions)},
                  {"region_flags", t.regions},
                  {"disc", t.disc},
                  {"version", t.version}};
  } else {
    j["title"] = nullptr;
    // Present only when "title" is null, so a reader can tell why.
    j["title_unknown"] = f.title.reason;
  }
  json damaged = json::array();
  for (const WalkItem& p : f.problems) {
    json d;
    PutBytes(d, "path", p.path);
    d["problem"] = WalkProblemName(p.event);
    if (p.event == WalkEvent::TableError) d["error"] = SourceErrorText(p.error);
    damaged.push_back(d);
  }
  j["damaged"] = damaged;
  return j;
}

json CheckLineJson(const CheckLine& line) {
  json j;
  switch (line.kind) {
    case CheckLine::Kind::Finding:
      j["type"] = "finding";
      PutBytes(j, "where", line.where);
      j["container"] = line.container;
      // UINT64_MAX means the finding has no such position, and the key is left out.
      if (line.byte != UINT64_MAX) j["byte"] = line.byte;
      if (line.sector != UINT64_MAX) j["sector"] = line.sector;
      PutBytes(j, "finding", line.what);
      break;
    case CheckLine::Kind::NotShown:
      j["type"] = "not_shown";
      PutBytes(j, "where", line.where);
      j["about"] = line.about;
      j["count"] = line.count;
      break;
    case CheckLine::Kind::Summary:
      j["type"] = "summary";
      // The same count field holds the number of unshown findings in a NotShown line and the total
      // here; zero makes the image "sound".
      j["findings"] = line.count;
      j["files"] = line.files;
      j["directories"] = line.dirs;
      j["sound"] = line.count == 0;
      break;
  }
  return j;
}

json ListEntryJson(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                   const char* algName, const std::string& digest) {
  json j;
  PutBytes(j, "path", path);
  j["type"] = isDir ? "dir" : "file";
  j["size"] = size;
  j["sector"] = sector;
  // algName becomes the key and is used only when there is a digest.
  if (!digest.empty()) j[algName] = digest;
  return j;
}

json WalkProblemJson(const WalkItem& item, const std::string& type, const std::string& message) {
  json j;
  j["type"] = type;
  if (!message.empty()) PutBytes(j, "message", message);
  PutBytes(j, "path", item.path);
  j["problem"] = WalkProblemName(item.event);
  if (item.event == WalkEvent::TableError) j["error"] = SourceErrorText(item.error);
  return j;
}

json MissingPartJson(const std::string& part, const std::string& line) {
  json j;
  j["type"] = "damaged";
  PutBytes(j, "path", part);
  j["problem"] = "missing_part";
  PutBytes(j, "message", line);
  return j;
}

json DataProblemJson(const std::string& path, uint64_t read, uint64_t size, int error) {
  json j;
  j["type"] = "damaged";
  PutBytes(j, "path", path);
  // An error of 0 means the data simply ended early, for example 100 of 4096 bytes read, and no
  // "error" key is written.
  if (error != 0) {
    j["problem"] = "read_error";
    j["error"] = SourceErrorText(error);
  } else {
    j["problem"] = "data_cut";
  }
  j["read"] = read;
  j["size"] = size;
  return j;
}

json ErrorJson(const std::string& error) {
  json j;
  j["type"] = "error";
  PutBytes(j, "error", error);
  return j;
}

}  // namespace xd
