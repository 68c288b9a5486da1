// The text the tools print for what the library hands them: the lines of
// the walk's problems, of --info and of --check. The library itself prints
// nothing.
#pragma once

#include <string>

#include "examine.h"
#include "reader.h"

namespace xd {

// Prints WalkProblemText; returns false (printing nothing) for File,
// EmptyDir and Directory.
bool ReportWalkProblem(const WalkItem& item);

// --info: for a person, one "Label: value" line each:
//   Image: game.iso
//   Kind: full-disc dump (XGD1)              (or: bare image, no signature found)
//   Filesystem starts at byte: 405798912
//   File size: 7825162240 bytes (7.29 GiB)
//   Root table: sector 264, 2048 bytes       (or: none (the image holds no entries))
//   Created: 2004-10-12T09:30:00Z            (or: not set, for a time of 0)
//   Files: 1234
//   Directories: 56
//   File data: 4567890123 bytes (4.25 GiB)
//   Trimmed size: 4572102656 bytes (4.26 GiB)
// The trimmed size is that of a bare image holding everything the
// filesystem uses: sectors 0-32 (the descriptor is sector 32) and every
// sector up to the last one any table or file data claims. Where that is
// more than the file holds, the line says so.
//
// Damaged parts the walk meets are counted as far as they can be read, and
// listed after the counts with the walk's own lines, under "Damaged parts
// (...)". They do not change the status: it is 0, and 1 only when reading
// the image failed. --check is the way to judge an image.
//
// Then the title, from the default.xbe in the root (see xbe.h):
//   Title: Halo
//   Title ID: MS-004 (4D530004)
//   Regions: North America, Japan, rest of the world
//   Disc: 1
//   Version: 2
// or one line "Title: unknown (REASON)" when there is no default.xbe or its
// header cannot be read; that never changes the status.
int PrintInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath);

// One line of --check as text: "PATH: byte N (0xHEX): what", "PART: sector
// N: what", the count of findings not shown, or the summary.
void PrintCheckLineText(const CheckLine& line);

}  // namespace xd
