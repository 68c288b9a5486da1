// xdunpack's read-only commands over many images: the loop over what
// CollectImages found, the heading or key that tells the images apart in
// the output, and the status of the whole run. Each image is read by the
// command's own function for one image, one image at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/collect.h"

namespace xd {

// How one image went, as the command over it tells.
struct ImageResult {
  int status = 0;            // the command's status for this image alone
  bool unreadable = false;   // it could not be opened, or holds no filesystem
  std::string failure;       // for an unreadable image: the lines saying why
  uint64_t findings = 0;     // --check: the findings
};

// The command over one image, printing its own output (nothing, for an
// unreadable image: the batch prints `failure` in the run's form).
using ImageCommand = std::function<ImageResult(const std::string& image)>;

enum class BatchForm {
  Lines,    // --digest: the command's own lines, nothing around them
  Headed,   // text: "==> IMAGE <==" before each image when there are several
  Json,     // one object per line, each with "image"
  Csv,      // --info --csv: a header line, one row per image
  Summary,  // --check -q: one line per image
};

struct ReadBatch {
  BatchForm form = BatchForm::Headed;
  bool checkTotals = false;  // --check: the totals line at the end (text forms)
  ImageCommand command;
};

// Runs the command over every image, in order; a failure of one does not
// stop the others. Prints what the collection could not read in the run's
// form, and a note on standard error for files passed over. Returns 1 when
// any image failed or anything could not be read, 0 otherwise.
int RunReadBatch(const Collection& collection, const ReadBatch& batch);

// The totals line of a --check over many images.
std::string CheckTotalsLine(uint64_t images, uint64_t sound, uint64_t withFindings,
                            uint64_t unreadable);

}  // namespace xd
