// Opening an image and judging it: the one place that decides what a file
// is (its container and parts, where its filesystem starts) and whether it
// is taken. Every front end opens through here and only formats the
// verdict; where they differ, it is by the Acceptance they ask for.
#pragma once

#include <string>
#include <vector>

#include "format.h"
#include "reader.h"
#include "source/source.h"

namespace xd {

// What a file must be to be taken.
enum class Acceptance {
  // A descriptor with its signature, or, without one, a tree read from
  // byte 0 that yields at least one entry (written by hand, or with its
  // signature damaged). Extraction, listing, --info, --digest, the mount,
  // the page and the library by default.
  Readable,
  // A descriptor with its signature: what a rewrite (xdpack IMAGE_IN) and
  // the batch's verification take.
  Signed,
  // Any file that opens and holds a whole descriptor (a file too short for
  // one, or one that cannot be read, is still refused): --check, whose
  // findings say what is wrong with the rest.
  Examined,
};

// The verdict on a file.
struct Verdict {
  bool taken = false;
  // Why it is not taken: one line for a person, without a newline, naming
  // the file and the part or sector at fault.
  std::string failure;
  int error = 0;          // the host's error or kErrCorrupt, when the file could not be read
  // The failure says why in its own words (a set without its first part, a
  // container that cannot be trusted): a front end adds no error's text.
  bool failureSaysWhy = false;
  FindResult found = FindResult::ReadError;  // what the search for the descriptor found
  bool signature = false;  // the descriptor carries its signature
  // A split set with a gap: "NAME.k.EXT is missing: ..." (MissingPartLine),
  // or empty. The set is still taken, read up to the gap.
  std::string missingPart;
};

// Opens the image at path (a plain file, a full-disc dump, a split set by
// its first part, a CCI or a CSO) into image and vd, and judges it.
Verdict OpenAndJudge(const std::string& path, Acceptance acceptance, Image& image, VolumeDescriptor& vd);

// The same for files the caller has open (a split set's parts in any
// order); `name` is what the failure lines call the image.
Verdict OpenPartsAndJudge(std::vector<SourcePart> parts, const std::string& name, Acceptance acceptance,
                          Image& image, VolumeDescriptor& vd);

// True when the walk from the root yields at least one entry.
bool AnyEntry(Image& image, const VolumeDescriptor& vd);

}  // namespace xd
