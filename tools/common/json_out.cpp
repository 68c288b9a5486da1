/*
 * Prints the library's JSON objects on standard output, one per line. The Print functions have the
 * library build an object and pass it to PrintLine, which adds the run's image key, if one is set,
 * and writes through HostPrint. The key is shared state, held only while a JsonImageKey lives.
 */
#include "common/json_out.h"

#include <optional>

#include "common/console.h"

namespace xd {

using nlohmann::json;

namespace {

std::optional<std::string> imageKey;  // see JsonImageKey

// The key "image" joins every object while a run over many images has one set.
void PrintLine(json j) {
  if (imageKey) PutBytes(j, "image", *imageKey);
  HostPrint("%s\n", JsonText(j).c_str());
}

}  // namespace

JsonImageKey::JsonImageKey(const std::string& image) { imageKey = image; }

// Clears the key and restores no earlier one, hence one at a time.
JsonImageKey::~JsonImageKey() { imageKey.reset(); }

void PrintErrorJson(const std::string& error) { PrintLine(ErrorJson(error)); }

void PrintInfoJson(const InfoFacts& facts) { PrintLine(InfoJson(facts)); }

CheckPrinter JsonCheckPrinter() {
  // Captures nothing: the key is looked up at each line, not when the printer is made.
  return [](const CheckLine& line) { PrintLine(CheckLineJson(line)); };
}

void PrintListEntryJson(const std::string& path, bool isDir, uint64_t size, uint64_t sector,
                        const char* algName, const std::string& digest) {
  PrintLine(ListEntryJson(path, isDir, size, sector, algName, digest));
}

void PrintWalkProblemJson(const WalkItem& item) { PrintLine(WalkProblemJson(item, "damaged", "")); }

void PrintMissingPartJson(const std::string& part, const std::string& line) {
  PrintLine(MissingPartJson(part, line));
}

void PrintDataProblemJson(const std::string& path, uint64_t read, uint64_t size, int error) {
  PrintLine(DataProblemJson(path, read, size, error));
}

}  // namespace xd
