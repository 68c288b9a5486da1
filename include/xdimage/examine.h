// Reading an image without writing anything: what it holds (--info) and
// whether it is sound (--check). Both take their entries from the walk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "xdimage/reader.h"
#include "xdimage/xbe.h"

namespace xd {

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

// What --info tells, gathered once for the text above and for --info --json.
struct InfoFacts {
  std::string image;
  ImageKind kind = ImageKind::Bare;
  uint64_t base = 0;
  uint64_t fileSize = 0;
  uint64_t size = 0;  // from the filesystem's start
  bool container = false;  // a source is open (always, for an image that opened)
  ContainerKind containerKind = ContainerKind::Plain;
  size_t parts = 0;
  uint64_t stored = 0;
  bool hasRoot = false;
  uint32_t rootSector = 0, rootSize = 0;
  uint64_t fileTime = 0;
  uint64_t files = 0, dirs = 0, bytes = 0;
  uint64_t trimmed = 0;
  std::vector<WalkItem> problems;  // damaged parts, paths as shown
  bool readFailed = false;
  TitleResult title;
};
InfoFacts GatherInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath);

// --check's output, line by line, for a printer: the text printer below, or
// JSON (tools/json_out.h).
struct CheckLine {
  enum class Kind {
    Finding,   // one finding
    NotShown,  // findings past the cap, counted only
    Summary,   // the closing line
  };
  Kind kind = Kind::Finding;
  std::string where;      // a path as shown, "volume descriptor", or a container's part
  bool container = false; // about the container: where is the part's path
  uint64_t byte = UINT64_MAX;    // the file offset to look at, if any
  uint64_t sector = UINT64_MAX;  // the container's logical sector, if any
  std::string what;
  // NotShown: the findings left out, and what they are about ("table",
  // "entries" or "container"); Summary: every finding.
  uint64_t count = 0;
  const char* about = "";
  uint64_t files = 0, dirs = 0;  // Summary
};
using CheckPrinter = std::function<void(const CheckLine&)>;

// The text form of one line, as described above.
void PrintCheckLineText(const CheckLine& line);

// --check: reads the descriptor, every table and every entry (never file
// data), and prints one line per finding:
//   PATH: byte N (0xHEX): what is wrong
// PATH is the entry's path ('/' between names; directories and tables end
// with '/', the root is "/"; "volume descriptor" for the descriptor). N is
// an offset in the file, the filesystem's start included, to look at with a
// hex editor: the entry that holds the wrong field, or the bytes at fault
// inside a table. A table with more than 20 findings prints the first 20
// and a line "PATH: N more findings in this table, not shown". Then one
// summary line: "No findings: the image is sound (F files, D directories)",
// or "N findings". Returns 0 when nothing was found, 1 otherwise.
//
// What is found:
// - the descriptor: no signature at any place a filesystem may start; the
//   closing signature (bytes 2028-2047) missing;
// - tables and file data that lie wholly or partly beyond the image's end;
// - in each table: entries that cross a sector, that do not start on a
//   4-byte boundary or that run past the table's end; bytes between entries
//   that are neither 0xFF padding nor an entry (one finding per run);
// - each table's search tree: a link outside the table, into an entry or
//   onto padding (a node a linear reading does not find), an entry reached
//   twice, an entry the tree does not reach, names out of order in the
//   tree, two names equal after upper-casing;
// - directories whose table starts inside a table read already (a loop or a
//   shared table) and tables that overlap;
// - file data overlapping other file data, a table or the descriptor (files
//   of size 0 claim nothing);
// - names that are empty, ".", "..", or hold a separator or a zero byte.
// Time and memory grow with the number of entries (and the bytes of the
// tables); every byte is read as a table once at most, whatever the tables
// claim.
// Lines go to `print` when one is given, to PrintCheckLineText otherwise.
int CheckImage(Image& image, const VolumeDescriptor& vd, const std::string& imagePath,
               const CheckPrinter& print = nullptr);

}  // namespace xd
