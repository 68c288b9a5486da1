// The output writer: puts the image's entries onto the local disk, taking
// them from the walk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "host/host.h"
#include "common/progress.h"
#include "reader.h"

namespace xd {

// When written data is flushed to stable storage.
enum class SyncMode {
  File,  // each file before it is closed: a file that is listed is on the disk
  End,   // once, the whole filesystem of the extraction root, at the end
  None,  // never: the operating system writes it out in its own time
};

class Filler;

// What one extraction run carries from entry to entry.
struct RunState {
  Image image;
  SyncMode sync = SyncMode::File;
  bool quiet = false;       // no "Extracting" lines
  bool failed = false;      // something could not be extracted whole
  size_t rootLength = 0;    // the extraction root is the first rootLength bytes of each path
  std::string copyBuffer;   // for copies the kernel cannot do itself
  // Directories below the root found to be directories themselves, not
  // links to somewhere else (see DirsAreReal).
  std::unordered_set<std::string> realDirs;
  Progress progress;
  Filler* filler = nullptr;  // fills created files on a second thread, while a walk runs
};

// Creates every directory along path. A path that does not end with the
// separator names a file, whose own name is left out. Asks for the directory
// itself first and climbs the chain from the left only when that fails for
// want of a parent. Returns true when the path's directory exists afterwards.
bool MakeDirChain(const std::string& path, size_t rootLength = 0);

// Extracts one file entry found in the directory dirPath (ending with the
// separator): the output file is created (replacing a file there),
// "Extracting" is printed, the entry's bytes are copied and, with
// SyncMode::File, flushed to stable storage. ent.name is the entry's output
// name. Returns true when the file holds all of the entry's bytes; every
// failure has been reported.
bool ExtDirEnt(RunState& run, DirEnt ent, const std::string& dirPath);

// Moves count bytes of the image, starting at offset, to the output file at
// its current position.
CopyResult CopyBytes(RunState& run, uint64_t offset, HostHandle target, uint64_t count);

// Extracts everything the walk hands out: files, empty directories, and a
// line for every part of the image that could not be read or was refused.
void ExtractWalk(RunState& run, Walker& walker);

// Extracts every entry of the table at offset (size bytes) and of every table
// below it, depth first, entries in the order they lie. dirPath is the
// directory's output path and ends with the separator.
void ExtDirTable(RunState& run, uint64_t offset, uint32_t size, const std::string& dirPath);

}  // namespace xd
