// JSON for programs: --info --json prints one object, --list --json and
// --check --json one object per line (JSON Lines). The text goes through
// nlohmann-json, never escaped by hand.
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

#include "examine.h"
#include "reader.h"

namespace xd {

// True when s is valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool ValidUtf8(const std::string& s);

// --info --json; the Text functions give the line without printing it.
void PrintInfoJson(const InfoFacts& facts);
std::string InfoJsonText(const InfoFacts& facts);

// A printer for CheckImage: one object per line. Findings:
//   {"type":"finding","where":...,"container":false,"byte":N,"finding":...}
// ("byte" for findings at a byte of the file, "sector" for container
// findings about one sector); findings past a cap:
//   {"type":"not_shown","where":...,"about":"table","count":N}
// and last:
//   {"type":"summary","findings":N,"files":F,"directories":D,"sound":true}
CheckPrinter JsonCheckPrinter();
std::string CheckLineJsonText(const CheckLine& line);

// One entry of --list --json: path ('/' between names, no '/' after a
// directory's), type "file" or "dir", size, sector, and the digest under the
// algorithm's name when digest is not empty.
void PrintListEntryJson(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                        const char* algName, const std::string& digest);
std::string ListEntryJsonText(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                              const char* algName, const std::string& digest);

// A damaged or refused part of the image the walk met, for --list --json
// (and missing_part, PrintMissingPartJson):
//   {"type":"damaged","path":...,"problem":"table_cut"}
// (problems: unsafe_name, unreachable, not_walking, table_cut, table_overlap,
// table_error, with "error" for the last).
void PrintWalkProblemJson(const WalkItem& item);
// The same object with another type, and the walk's line for a person under
// "message" when it is not empty (the browser module's {"type":"problem"}).
std::string WalkProblemJsonText(const WalkItem& item, const std::string& type,
                                const std::string& message);

// A split set's first missing part, for --list --json, before any entry:
//   {"type":"damaged","path":"NAME.2.EXT","problem":"missing_part","message":...}
// (message: MissingPartLine's text).
void PrintMissingPartJson(const std::string& part, const std::string& line);

// A file whose data could not be read whole, for --list --hash --json:
//   {"type":"damaged","path":...,"problem":"data_cut","read":N,"size":M}
// or "problem":"read_error" with "error".
void PrintDataProblemJson(const std::string& path, uint64_t read, uint64_t size, int error);

// The names of a title's regions, as the JSON "regions" holds them.
std::vector<std::string> RegionKeys(uint32_t regions);

// While one lives, every object printed carries "image": the image's path,
// so that a run over many images tells their lines apart. One at a time.
class JsonImageKey {
 public:
  explicit JsonImageKey(const std::string& image);
  ~JsonImageKey();
  JsonImageKey(const JsonImageKey&) = delete;
  JsonImageKey& operator=(const JsonImageKey&) = delete;
};

// An image that could not be read, in a run over many:
//   {"type":"error","error":"Error opening game.iso",...}
void PrintErrorJson(const std::string& error);

// The walk's problem names, as above.
const char* WalkProblemName(WalkEvent event);

}  // namespace xd
