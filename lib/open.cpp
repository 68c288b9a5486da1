#include "open.h"

#include <utility>

namespace xd {

namespace {

Verdict Judge(int openError, const std::string& name, Acceptance acceptance, Image& image,
              VolumeDescriptor& vd) {
  Verdict v;
  if (openError != 0) {
    v.error = openError;
    v.failure = Chomp(OpenFailureLine(image, name));
    return v;
  }
  v.missingPart = MissingPartLine(*image.source);
  v.found = FindFilesystem(image, vd);
  switch (v.found) {
    case FindResult::ReadError:
      v.error = image.readError;
      v.failure = Chomp(FindFailureLine(image, name));
      return v;
    case FindResult::TooShort:
      v.failure = name + " is too short to be an XDVDFS image: it ends before its volume descriptor";
      return v;
    case FindResult::Unsigned:
      if (acceptance == Acceptance::Signed) {
        v.failure = name + " holds no XDVDFS filesystem: no volume descriptor signature found";
        return v;
      }
      if (acceptance == Acceptance::Readable && !AnyEntry(image, vd)) {
        v.failure = name + " holds no XDVDFS filesystem: no volume descriptor signature, and no entries read "
                           "from byte 0";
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
