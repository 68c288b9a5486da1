#include "open.h"

#include <utility>

namespace xd {

namespace {

// For a file given alone whose name makes it a later part of a split set
// (NAME.K.EXT, K from 2): "it looks like part K of a split set, which opens
// by its first part, NAME.1.EXT", said where the file holds no filesystem
// of its own; empty otherwise.
std::string LaterPartHint(const Image& image) {
  if (!image.source || image.source->Parts().size() != 1) return std::string();
  std::string prefix, suffix;
  uint64_t k = 0;
  if (!SplitPartName(image.source->Parts()[0].path, prefix, suffix, k) || k < 2) return std::string();
  return "it looks like part " + std::to_string(k) + " of a split set, which opens by its first part, " + prefix +
         "1" + suffix;
}

Verdict Judge(int openError, const std::string& name, Acceptance acceptance, Image& image,
              VolumeDescriptor& vd) {
  Verdict v;
  if (openError != 0) {
    v.error = openError;
    v.failure = Chomp(OpenFailureLine(image, name));
    v.failureSaysWhy = image.opened.firstPartMissing || !image.opened.reason.empty();
    return v;
  }
  v.missingPart = MissingPartLine(*image.source);
  v.found = FindFilesystem(image, vd);
  // Why a file holds no filesystem: a later part of a set says so first.
  auto why = [&image](const char* otherwise) {
    const std::string hint = LaterPartHint(image);
    return hint.empty() ? std::string(otherwise) : hint;
  };
  switch (v.found) {
    case FindResult::ReadError:
      v.error = image.readError;
      v.failure = Chomp(FindFailureLine(image, name));
      return v;
    case FindResult::TooShort:
      v.failure = name + " is too short to be an XDVDFS image: " + why("it ends before its volume descriptor");
      return v;
    case FindResult::Unsigned:
      if (acceptance == Acceptance::Signed) {
        v.failure = name + " holds no XDVDFS filesystem: " + why("no volume descriptor signature found");
        return v;
      }
      if (acceptance == Acceptance::Readable && !AnyEntry(image, vd)) {
        v.failure = name + " holds no XDVDFS filesystem: " +
                    why("no volume descriptor signature, and no entries read from byte 0");
        return v;
      }
      break;
    case FindResult::Found:
      v.signature = true;
      break;
  }
  v.taken = true;
  return v;
}

}  // namespace

bool AnyEntry(Image& image, const VolumeDescriptor& vd) {
  Walker w;
  w.image = &image;
  image.treeUnitsVisited = 0;
  if (vd.rootSector != 0 && vd.rootSize != 0)
    WalkTable(w, image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, "");
  WalkItem item;
  bool any = false;
  while (!any && NextItem(w, item))
    any = item.event == WalkEvent::File || item.event == WalkEvent::Directory || item.event == WalkEvent::EmptyDir;
  image.treeUnitsVisited = 0;
  return any;
}

Verdict OpenAndJudge(const std::string& path, Acceptance acceptance, Image& image, VolumeDescriptor& vd) {
  return Judge(OpenImage(path, image), path, acceptance, image, vd);
}

Verdict OpenPartsAndJudge(std::vector<SourcePart> parts, const std::string& name, Acceptance acceptance,
                          Image& image, VolumeDescriptor& vd) {
  return Judge(OpenImageParts(std::move(parts), image), name, acceptance, image, vd);
}

}  // namespace xd
