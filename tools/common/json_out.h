// JSON for programs: --info --json prints one object, --list --json and
// --check --json one object per line (JSON Lines). The objects and their
// names are the library's (json.h); this prints them.
#pragma once

#include <cstdint>
#include <string>

#include "json.h"

namespace xd {

// --info --json.
void PrintInfoJson(const InfoFacts& facts);

// A printer for CheckImage: one object per line (CheckLineJson).
CheckPrinter JsonCheckPrinter();

// One entry of --list --json (ListEntryJson).
void PrintListEntryJson(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                        const char* algName, const std::string& digest);

// A damaged or refused part of the image the walk met, for --list --json:
// WalkProblemJson of type "damaged".
void PrintWalkProblemJson(const WalkItem& item);

// A split set's first missing part, for --list --json, before any entry
// (MissingPartJson; the message is MissingPartLine's text).
void PrintMissingPartJson(const std::string& part, const std::string& line);

// A file whose data could not be read whole, for --list --hash --json.
void PrintDataProblemJson(const std::string& path, uint64_t read, uint64_t size, int error);

// While one lives, every object printed carries "image": the image's path,
// so that a run over many images tells their lines apart. One at a time.
class JsonImageKey {
 public:
  explicit JsonImageKey(const std::string& image);
  ~JsonImageKey();
  JsonImageKey(const JsonImageKey&) = delete;
  JsonImageKey& operator=(const JsonImageKey&) = delete;
};

// An image that could not be read, in a run over many.
void PrintErrorJson(const std::string& error);

}  // namespace xd
