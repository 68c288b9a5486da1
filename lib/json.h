// The image's facts as JSON objects, under the names programs read (the
// command line's --json output and the browser module's results): one place
// for those names. The text goes through nlohmann-json, never escaped by hand.
//
// Names are an image's bytes, which need not be UTF-8. A text field holds
// the bytes as they are when they are valid UTF-8; otherwise each byte that
// is not part of a valid sequence becomes U+FFFD, and a second field, the
// key with "_hex" after it, holds every byte of the original in lowercase
// hex, so that a program can have the exact name back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "examine.h"
#include "reader.h"

namespace xd {

// True when s is valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool ValidUtf8(const std::string& s);

// A field holding bytes that may not be UTF-8, and its "_hex" twin when
// they are not.
void PutBytes(nlohmann::json& j, const std::string& key, const std::string& bytes);

// One line of JSON text: invalid bytes become U+FFFD (see above).
std::string JsonText(const nlohmann::json& j);

// What --info --json prints.
nlohmann::json InfoJson(const InfoFacts& facts);

// One line of a check. Findings:
//   {"type":"finding","where":...,"container":false,"byte":N,"finding":...}
// ("byte" for findings at a byte of the file, "sector" for container
// findings about one sector); findings past a cap:
//   {"type":"not_shown","where":...,"about":"table","count":N}
// and last:
//   {"type":"summary","findings":N,"files":F,"directories":D,"sound":true}
nlohmann::json CheckLineJson(const CheckLine& line);

// One entry of a listing: path ('/' between names, no '/' after a
// directory's), type "file" or "dir", size, sector, and the digest under the
// algorithm's name when digest is not empty.
nlohmann::json ListEntryJson(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                             const char* algName, const std::string& digest);

// A damaged or refused part of the image the walk met:
//   {"type":TYPE,"path":...,"problem":"table_cut"}
// (problems: unsafe_name, unreachable, not_walking, table_cut, table_overlap,
// table_error, with "error" for the last), with the walk's line for a person
// under "message" when it is not empty.
nlohmann::json WalkProblemJson(const WalkItem& item, const std::string& type,
                               const std::string& message);

// A split set's first missing part, before any entry:
//   {"type":"damaged","path":"NAME.2.EXT","problem":"missing_part","message":...}
nlohmann::json MissingPartJson(const std::string& part, const std::string& line);

// A file whose data could not be read whole:
//   {"type":"damaged","path":...,"problem":"data_cut","read":N,"size":M}
// or "problem":"read_error" with "error".
nlohmann::json DataProblemJson(const std::string& path, uint64_t read, uint64_t size, int error);

// An image that could not be read, in a run over many:
//   {"type":"error","error":"Error opening game.iso"}
nlohmann::json ErrorJson(const std::string& error);

// The names of a title's regions, as the JSON "regions" holds them.
std::vector<std::string> RegionKeys(uint32_t regions);

// The walk's problem names, as above.
const char* WalkProblemName(WalkEvent event);

}  // namespace xd
