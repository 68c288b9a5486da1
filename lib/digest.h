// Digests of an image's files and of its whole tree: the value of
// --digest, one SHA-256 of a tree's content whatever its layout or
// container, and each file's digest for --list --hash. Nothing here prints:
// what cannot be read comes back as lines for a person.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/hash.h"
#include "reader.h"

namespace xd {

// Bytes read from the image at a time when hashing or comparing file data.
constexpr size_t kDataChunk = 2 << 20;

// The outcome of reading one file's data through a digest.
struct DataDigest {
  std::string hex;  // the digest; empty unless every byte was read
  uint64_t read = 0;  // bytes read
  int error = 0;      // a read that failed (SourceErrorText), or 0
};

// Reads the file's data once, in kDataChunk reads through `buffer`, and
// digests it. Data the image does not hold (cut by its end) leaves hex
// empty with error 0.
DataDigest HashFileData(Image& image, const DirEnt& ent, HashAlg alg, std::vector<uint8_t>& buffer);

// The line for a file whose data could not be read whole ("ERROR reading
// the image for PATH: ...", "Data of PATH is cut short by the end of the
// image: ..."), for a DataDigest without a digest; it ends with a newline.
std::string DataDamageText(const std::string& path, uint64_t size, const DataDigest& d);

// The digest a file's data has, however it is found: read from the image
// (HashFileData), or taken as the data went by for another purpose.
using FileDigestFn = std::function<DataDigest(const DirEnt& ent)>;

// What kept a tree's digest from being taken: the lines saying so, each
// ending with a newline, in walk order.
using DigestProblemFn = std::function<void(const std::string& lines)>;

// --digest's lines, (PATH, LINE) for every entry of the image's tree; false
// when the tree could not be read whole (each reason to `problem`, when
// given). The definition is in man/xdunpack.1; in short, the SHA-256 of
// the sorted lines
//   D PATH                  for each directory
//   F SIZE SHA256 PATH      for each file
// where PATH is the names as stored joined with '/'.
bool TreeDigestLines(Image& image, const VolumeDescriptor& vd, const FileDigestFn& fileDigest,
                     const DigestProblemFn& problem, std::vector<std::pair<std::string, std::string>>& lines);

// The SHA-256 of such lines once sorted: --digest's value.
std::string DigestOfLines(std::vector<std::pair<std::string, std::string>> lines);

// --digest's value of an image, or empty when its tree cannot be read whole.
std::string TreeDigest(Image& image, const VolumeDescriptor& vd, const FileDigestFn& fileDigest,
                       const DigestProblemFn& problem = nullptr);

}  // namespace xd
