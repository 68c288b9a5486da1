// The output writer: puts the image's entries onto the local disk.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"
#include "image.h"

namespace xd {

// Creates every directory along path. A path that does not end with '/'
// names a file, whose own name is left out. Asks for the directory itself
// first and climbs the chain from the left only when that fails for want of
// a parent. Returns true when the path's directory exists afterwards.
bool MakeDirChain(const std::string& path);

// Extracts one file entry found in the directory dirPath (ending with '/'):
// the output file is created or truncated, "Extracting" is printed, the
// entry's bytes are copied and flushed to stable storage. ent.name is the
// entry's output name (separators already '/'). Returns true when the file
// holds all of the entry's bytes; every failure has been reported.
bool ExtDirEnt(RunState& run, DirEnt ent, const std::string& dirPath);

// Moves count bytes of the image, starting at offset, to the output file at
// its current position.
CopyResult CopyBytes(RunState& run, uint64_t offset, int target, uint64_t count);

}  // namespace xd
