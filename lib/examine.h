// Reading an image without writing anything: what it holds (--info) and
// whether it is sound (--check). Both take their entries from the walk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reader.h"
#include "xbe.h"

namespace xd {


// How the trimmed size stands to the bytes the image's files hold from the
// filesystem's start.
enum class TrimmedFit {
  Held,          // they hold it
  PartsMissing,  // more: the parts of a split set given do not hold it all
  Damaged,       // more: one file that claims more than it holds, or more than any disc holds
};

// What --info tells, gathered once for its text and for --info --json.
struct InfoFacts {
  std::string image;
  ImageKind kind = ImageKind::Bare;
  uint64_t base = 0;
  uint64_t fileSize = 0;
  uint64_t size = 0;  // from the filesystem's start
  bool container = false;  // a source is open (always, for an image that opened)
  ContainerKind containerKind = ContainerKind::Plain;
  size_t parts = 0;
  std::string missingPart;  // the first part missing from a split set, or empty
  uint64_t stored = 0;
  bool hasRoot = false;
  uint32_t rootSector = 0, rootSize = 0;
  uint64_t fileTime = 0;
  uint64_t files = 0, dirs = 0, bytes = 0;
  uint64_t trimmed = 0;
  TrimmedFit trimmedFit = TrimmedFit::Held;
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
  bool missing = false;   // the part `where` is missing: what is "missing: ..."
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
// Each line goes to `print` (tools/report.h has the text form).
int CheckImage(Image& image, const VolumeDescriptor& vd, const std::string& imagePath,
               const CheckPrinter& print = nullptr);

}  // namespace xd
