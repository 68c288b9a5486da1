// --info --csv: the facts --info --json gives, one row per image, for a
// spreadsheet. The fields (a header line names them) are those of the JSON
// object, the title's flattened with "title_" before them:
//   image, container, parts, stored_bytes, file_size, kind, offset,
//   root_sector, root_size, created, files, directories, data_bytes,
//   trimmed_size, parts_missing, title_name, title_id, title_id_hex,
//   title_regions, title_region_flags, title_disc, title_version,
//   title_unknown, damaged, error
// Regions are their JSON names joined with spaces; damaged is the count of
// damaged parts; error is set, and nothing after image, for an image that
// could not be read. Quoting as RFC 4180 has it: a field holding a comma, a
// double quote, a carriage return or a line feed is put in double quotes,
// each double quote in it doubled. Names are written as their bytes.
#pragma once

#include <string>

#include "examine.h"

namespace xd {

void PrintInfoCsvHeader();
void PrintInfoCsvRow(const InfoFacts& facts);
void PrintInfoCsvError(const std::string& image, const std::string& error);

// One field as RFC 4180 quotes it.
std::string CsvField(const std::string& text);

}  // namespace xd
