// What the command line prints of digests: the checksum lines of --list
// --hash, --digest's line, and the lines for data that could not be read.
#pragma once

#include <cstdint>
#include <string>

#include "digest.h"

namespace xd {

// Prints DataDamageText's line.
void ReportDataDamage(const std::string& path, uint64_t size, const DataDigest& d);

// The line sha256sum, sha1sum and md5sum print for a file: the digest, two
// spaces, the path. A path holding '\', a newline or a carriage return is
// written as they write it: those escaped as "\\", "\n", "\r", and a '\'
// before the line.
std::string ChecksumLine(const std::string& hex, const std::string& path);

// --digest: prints "DIGEST  IMAGE", or reports what could not be read and
// prints no digest. Returns the exit status.
int DigestRun(Image& image, const VolumeDescriptor& vd, const std::string& imagePath);

}  // namespace xd
