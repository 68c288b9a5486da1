// Why a tree could not be written, in the words every front end of the
// library gives: what keeps its layout from being made, and the step of
// the writing that failed.
#pragma once

#include <cstdint>
#include <string>

#include "writer.h"

namespace xd {

// Why a tree cannot be laid out: "PATH: its name is longer than 255 bytes",
// "OTHER and PATH: names in one directory must differ once upper-cased", ...
// `path` and `other` name the entries as the front end shows them (xdpack
// puts "Refusing " before it).
std::string PackProblemText(const PackProblem& p, const std::string& path, const std::string& other);

// The same, the entries named by their paths in the image.
std::string PackProblemText(const PackTree& tree, const PackProblem& p);

// "writing TEMP: No space left on device", ...; empty for PackStep::Done.
// `out` is the image's path; `entry` names the entry at fault as the front
// end shows it (a path on the host for xdpack, the entry's path in the image
// for the library's interfaces) and `entrySize` is its size.
std::string PackOutcomeText(const PackOutcome& o, const std::string& out, const std::string& entry,
                            uint64_t entrySize);

// The same, the entry named by its path in the image.
std::string PackOutcomeText(const PackTree& tree, const PackOutcome& o, const std::string& out);

}  // namespace xd
