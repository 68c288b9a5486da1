// Finding the images of a run over many: each argument an image of any
// kind the reader opens (a plain file, a full-disc dump, a split set named
// by any of its parts, a CCI, a CSO) or a directory searched for every file
// whose content holds an image. Content decides, through the reader's own
// opening, never a name's extension. Plain data out; nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xd {

struct CollectOptions {
  // A directory argument is searched, down its whole tree, for images.
  // Without it a directory is handed back as one (see CollectedImage).
  bool recursive = false;
};

struct CollectedImage {
  // The path a command opens: a split set's first part. A directory given
  // without `recursive` is handed back as it was given, with `directory` set.
  std::string path;
  // Every file that makes up the image, path first; empty when the image
  // did not open (the command that opens it says why).
  std::vector<std::string> parts;
  // The path below the searched directory, names joined with the host's
  // separator ("sub/Game.1.iso"); for an argument, its own last name.
  std::string relative;
  bool directory = false;
};

// A file or directory met in a search that could not be read.
struct CollectProblem {
  std::string path;
  std::string reason;  // for a person, after "PATH: "
  // Its place in path order: before images[before] (images.size(): after
  // them all). Problems are in that order too.
  size_t before = 0;
};

struct Collection {
  // Arguments in the order given; the images of each searched directory in
  // the byte order of their relative paths. Each image once, however many
  // of its parts were met or named.
  std::vector<CollectedImage> images;
  // Files of a search that hold no image (or are no regular file: links
  // are not followed), passed over.
  uint64_t passedOver = 0;
  // What could not be read: directories that could not be listed, files of
  // a search that could not be opened or
  // whose container cannot be trusted. An argument that is no directory is
  // always handed on as an image, whatever it holds: the command that opens
  // it tells what is wrong.
  std::vector<CollectProblem> problems;
};

Collection CollectImages(const std::vector<std::string>& args, const CollectOptions& options);

}  // namespace xd
