// Reading an image without writing anything: what it holds (--info) and
// whether it is sound (--check). Both take their entries from the walk.
#pragma once

#include <string>

#include "reader.h"

namespace xd {

// Prints, for a person, where the filesystem starts, what kind of image it
// is, the root table, the creation time, the counts of files, directories
// and bytes, and the size a trimmed image would need. Returns the status.
int PrintInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath);

// Reads every table and entry and prints one line per finding, then a
// summary line. Returns 0 when nothing was found, 1 otherwise.
int CheckImage(Image& image, const VolumeDescriptor& vd, const std::string& imagePath);

}  // namespace xd
