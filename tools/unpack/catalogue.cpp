/*
 * Prints facts about images as CSV, one row per image. Header, fact and error rows all go through
 * PrintRow, which quotes each field and fixes the number of columns, so kFields decides both the
 * names and the width. The order of values in PrintInfoCsvRow and AppendTitle has to follow
 * kFields by hand.
 */
#include "unpack/catalogue.h"

#include <vector>

#include "common/json_out.h"
#include "common/console.h"
#include "host/host.h"

namespace xd {

namespace {

const char* const kFields[] = {
    "image",        "container",    "parts",         "stored_bytes",  "file_size",
    "kind",         "offset",       "root_sector",   "root_size",     "created",
    "files",        "directories",  "data_bytes",    "trimmed_size",  "parts_missing",
    "title_name",   "title_id",     "title_id_hex",  "title_regions", "title_region_flags",
    "title_disc",   "title_version", "title_unknown", "damaged",      "error"};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

void PrintRow(const std::vector<std::string>& fields) {
  std::string line;
  // Runs over the columns, not the values: a short row is filled up with empty fields, and values
  // beyond the last column would be dropped.
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (i > 0) line += ',';
    if (i < fields.size()) line += CsvField(fields[i]);
  }
  HostPrint("%s\n", line.c_str());
}

std::string Num(uint64_t v) { return std::to_string(v); }

std::string Joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// The title's fields, from title_name to title_unknown.
void AppendTitle(std::vector<std::string>& row, const TitleResult& title) {
  if (!title.ok) {
    // Seven blanks and the reason make eight fields, as many as the other branch adds, so later
    // columns do not shift.
    row.insert(row.end(), 7, std::string());
    row.push_back(title.reason);
    return;
  }
  const XbeTitle& t = title.title;
  row.insert(row.end(), {t.name, TitleIdText(t.id), TitleIdHex(t.id), Joined(RegionKeys(t.regions)),
                         Num(t.regions), Num(t.disc), Num(t.version), std::string()});
}

}  // namespace

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  // For example, a"b becomes "a""b".
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void PrintInfoCsvHeader() {
  PrintRow(std::vector<std::string>(std::begin(kFields), std::end(kFields)));
}

void PrintInfoCsvRow(const InfoFacts& f) {
  // These 15 values, eight from AppendTitle and the damaged count make 24; PrintRow supplies the
  // 25th, error, as an empty field.
  std::vector<std::string> row = {
      f.image,
      f.container ? ContainerKindName(f.containerKind) : "plain file",
      Num(f.container ? f.parts : 1),
      Num(f.stored),
      Num(f.fileSize),
      ImageKindName(f.kind),
      Num(f.base),
      f.hasRoot ? Num(f.rootSector) : "",
      f.hasRoot ? Num(f.rootSize) : "",
      f.fileTime == 0 ? "" : FileTimeText(f.fileTime),
      Num(f.files),
      Num(f.dirs),
      Num(f.bytes),
      Num(f.trimmed),
      f.trimmed > f.size ? "true" : "false"};
  AppendTitle(row, f.title);
  row.push_back(Num(f.problems.size()));
  PrintRow(row);
}

void PrintInfoCsvError(const std::string& image, const std::string& error) {
  std::vector<std::string> row(kFieldCount);
  row.front() = image;
  row.back() = error;
  PrintRow(row);
}

}  // namespace xd
