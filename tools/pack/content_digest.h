// The content digests a batch conversion compares: its source's, made of
// the data read for the copy, and its output's, read back from the file.
// Both are xdunpack --digest's value.
#pragma once

#include <string>

#include "pack/pack_input.h"

namespace xd {

class DataTap;

// The source's digest once s has been packed with tap reading its data: a
// directory's of the tree s holds, an image's of its own tree as stored
// (its names as the image holds them). A --keep-layout copy reads sectors,
// not files: its source's file data is read again. Empty when a file's data
// did not pass whole (left out, or cut short).
std::string SourceDigest(PackRunState& s, const DataTap& tap);

// The digest of the image at path, read back; empty (why in *why) when it
// cannot be read whole.
std::string ImageFileDigest(const std::string& path, std::string* why);

}  // namespace xd
