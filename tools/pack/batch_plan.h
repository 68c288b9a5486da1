// What a batch run will write: each source found, and the output it makes.
// Made whole before anything is written, so that two sources that would
// make one output are refused first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xd {

struct BatchOptions;

struct BatchItem {
  std::string shown;   // the source as given, or as found below a directory
  std::string source;  // the path read: a split set's first part
  bool dir = false;    // a directory tree to pack
  std::string output;  // the image to write
  std::string outDir;  // the directory it goes into
  uint64_t bytes = 0;  // the source's bytes on disk (0 for a directory)
  std::string refused; // why it is not written, decided before the run
};

struct BatchPlan {
  std::vector<BatchItem> items;
  uint64_t skippedFiles = 0;  // files below -r's directories that hold no image
};

// The items of sources in order; ext is ".iso" or ".cci".
BatchPlan PlanBatch(const BatchOptions& b, const std::vector<std::string>& sources,
                    const std::string& ext);

// Marks every item whose output another item makes too, and reports each
// pair ("Refusing A and B: both would be written as OUT"). Returns how many
// were marked.
size_t RefuseSameOutputs(BatchPlan& plan);

// The path's directory with its separator ("" for a bare name), and its
// last name (trailing separators passed over).
std::string DirPart(const std::string& path);
std::string NamePart(const std::string& path);

}  // namespace xd
