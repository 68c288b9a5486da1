// --verify DEST IMAGE: compares an extracted tree with the image, reading
// both and writing nothing.
#pragma once

#include <string>

#include "reader.h"

namespace xd {

// One line per difference, the path (relative to DEST, '/' between names)
// last:
//   missing file: PATH               missing directory: PATH/
//   other size (N bytes on disk, M in the image): PATH
//   other bytes (first at byte N): PATH
//   other kind (a link on disk, a file in the image): PATH
//   extra file: PATH                 extra directory: PATH/   (extra link, extra: PATH)
//   name the host cannot hold: PATH  unreadable on disk (REASON): PATH
// The image's damaged or refused parts are reported as an extraction
// reports them. Then one summary line. Links in DEST are never followed:
// one where the image holds a file or a directory is "another kind". Returns
// 0 when DEST holds exactly the image's tree, 1 otherwise.
int VerifyRun(Image& image, const VolumeDescriptor& vd, const std::string& dest,
              const std::string& imagePath);

}  // namespace xd
