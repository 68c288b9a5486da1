// Sources: where an image's bytes come from. The reader asks for bytes at
// offsets of one logical image; a source supplies them from a plain file,
// from a set of split parts, or by decoding the sectors of a CCI or CSO
// container. The kind is told by the file's content, never by its extension
// alone; split sets are found by their names (NAME.1.EXT, NAME.2.EXT, ...).
//
// Compressed sources decode only the sectors asked for, through a small
// cache; their index is read once and held (4 bytes a sector). Nothing is
// ever decompressed to a temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace xd {

// The error of a read that met a sector that does not decode (or whose
// index entry cannot be right). Host errors are positive; this is not one.
constexpr int kErrCorrupt = -2;

// An error's text: the host's words for its own errors, ours for kErrCorrupt.
std::string SourceErrorText(int err);

enum class ContainerKind { Plain, Split, Cci, Cso };

// For a person: "plain file", "split image", "CCI", "CSO".
const char* ContainerKindName(ContainerKind kind);

// Bytes of one file that a caller reads through code of its own (a
// browser's File, a host language's file object, a network stream): reads
// at any 64-bit offset, as pread does.
class PartReader {
 public:
  virtual ~PartReader() = default;
  // Reads up to n bytes at offset: the bytes read (0 at the end) or -1 with
  // *err set to a host error.
  virtual int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) = 0;
};

// One file of a source, open for reading: through the host (fd) or through
// the caller's reader.
struct SourcePart {
  std::string path;
  Fd fd;
  std::shared_ptr<PartReader> reader;  // when set, fd is not open
  uint64_t size = 0;  // bytes of the file
  HostFileId id;
  // Reads up to n bytes at offset, from whichever of the two it has.
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) const;
};

// Something about the container that is not as its layout says: found by
// CheckSource. part is the part's path; sector is a logical sector of the
// image, or kNoSector when the finding is about the part as a whole.
constexpr uint64_t kNoSector = UINT64_MAX;
struct SourceFinding {
  std::string part;
  uint64_t sector = kNoSector;
  std::string what;
  bool missing = false;  // part is missing: what is "missing: the set ... is read up to it"
};
using FindingSink = std::function<void(const SourceFinding&)>;

class Source {
 public:
  virtual ~Source() = default;

  // Reads up to n bytes at a logical offset. Returns the number of bytes
  // read (fewer than n only at the end of the image) or -1 with *err set
  // (a host error, or kErrCorrupt).
  virtual int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) = 0;

  // Where the bytes from offset on lie as they are in a file, for a copy the
  // kernel can make: sets h and fileOffset and returns how many bytes lie
  // there one after the other, or 0 when they must be decoded.
  virtual uint64_t Direct(uint64_t offset, HostHandle& h, uint64_t& fileOffset) {
    (void)offset, (void)h, (void)fileOffset;
    return 0;
  }

  // Where the bytes from offset on lie as they are in one of Parts(): sets
  // part (its index) and partOffset and returns how many bytes lie there
  // one after the other, or 0 when they must be decoded (or are not held).
  virtual uint64_t Place(uint64_t offset, size_t& part, uint64_t& partOffset) {
    (void)offset, (void)part, (void)partOffset;
    return 0;
  }

  // Reports every finding about the container itself: its headers, its
  // index and every block (each is decoded). The plain kinds have none.
  // CheckSource adds what is true of every split set.
  virtual void Check(const FindingSink& sink) { (void)sink; }

  // The findings about one logical sector's block (as Check reports them),
  // for telling why a read of it failed. The plain kinds have none.
  virtual void CheckSector(uint64_t sector, const FindingSink& sink) { (void)sector, (void)sink; }

  // The parts, in order.
  virtual const std::vector<SourcePart>& Parts() const = 0;

  ContainerKind kind = ContainerKind::Plain;
  uint64_t size = 0;  // bytes of the logical image
  // A split set whose numbers stop before a part that exists further on:
  // the path of the first missing part, or empty.
  std::string missingPart;
  // The logical sector whose block made the last failed read fail, or kNoSector.
  uint64_t failedSector = kNoSector;

  // Bytes the parts take on disk.
  uint64_t Stored() const;
};

// How opening a source ended.
struct OpenResult {
  int error = 0;       // a host error opening a part, or 0
  std::string path;    // the part that failed (error or refusal)
  std::string reason;  // non-empty when a container's header or index cannot be trusted
  // A split set given without its first part: path is that part, error ENOENT.
  bool firstPartMissing = false;
  bool Ok() const { return error == 0 && reason.empty(); }
};

// Opens the image at path as whatever source its content makes it.
OpenResult OpenSource(const std::string& path, std::unique_ptr<Source>& out);

// Opens an image from files the caller has open already: one file, or the
// parts of a split set (NAME.1.EXT, NAME.2.EXT, ...) in any order. A set
// without its first part is refused, naming it (firstPartMissing); a gap
// further on is missingPart, as for a set found on disk.
OpenResult OpenSourceParts(std::vector<SourcePart> parts, std::unique_ptr<Source>& out);

// What an image given as these files goes by in the lines about it: the
// first part of a split set (NAME.1.EXT, given or not) when there are
// several, else the one file's path.
std::string PartsName(const std::vector<SourcePart>& parts);

// Opens one file as it is, whatever it holds. Returns 0 or an error.
// rootLength: as for HostOpenImage (a file of a tree being packed).
int OpenPlainFile(const std::string& path, std::unique_ptr<Source>& out,
                  size_t rootLength = kTypedPath);

// If path's last name is NAME.1.EXT (a "1" between two dots), sets prefix to
// the path up to and including "NAME." and suffix to ".EXT", so that part k
// is prefix + k + suffix. False otherwise.
bool SplitName(const std::string& path, std::string& prefix, std::string& suffix);

// If path's last name is NAME.K.EXT for a part number K (decimal, from 1, no
// leading zero), sets prefix and suffix as SplitName does and *k to K.
// False otherwise. Part 1 of the set is prefix + "1" + suffix.
bool SplitPartName(const std::string& path, std::string& prefix, std::string& suffix, uint64_t& k);

// For a set with a part missing: "NAME.2.EXT is missing: the set NAME.1.EXT
// … NAME.k.EXT is read up to it" (the first missing part, and the parts read
// before it), without a newline; empty for a set that is whole.
std::string MissingPartLine(const Source& source);

// Every finding about the source: a missing part (SourceFinding::missing),
// then the container's own.
void CheckSource(Source& source, const FindingSink& sink);

// Copies count bytes of the image from offset to `out` at its current
// position: through the kernel where the source holds them as they are,
// decoded into staging memory of the thread's own (HostStaging) where it
// does not. `buffer` serves the reads and writes of a copy the kernel
// cannot make.
CopyResult SourceCopy(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                      std::string& buffer, bool paceWriteback, CopyTick tick = nullptr,
                      void* tickContext = nullptr);

// SourceCopy for a thread beside the one that reads the source (its
// tables): it touches nothing of the source's own (its window, its cache,
// failedSector), and names the sector that failed to decode in
// *failedSector instead. Files of a CCI or a CSO and of plain parts are
// copied this way; another kind of source must be read by one thread at
// a time.
CopyResult SourceCopyAside(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                           std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext,
                           uint64_t* failedSector);

// ---- building blocks for the containers (source_*.cpp) ---------------------

// Parts read as one stream, one after the other.
class PartChain {
 public:
  void Add(SourcePart part);
  uint64_t Size() const { return size_; }
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err);
  // The part holding offset, its handle (kNoHandle for a part read through
  // a PartReader), the offset in it and the bytes of it from there; 0 past
  // the end.
  uint64_t Locate(uint64_t offset, HostHandle& h, uint64_t& partOffset, size_t* index = nullptr) const;
  const std::vector<SourcePart>& Parts() const { return parts_; }

 private:
  std::vector<SourcePart> parts_;
  std::vector<uint64_t> starts_;
  uint64_t size_ = 0;
};

// Opens every further part of a split set (prefix + 2 + suffix, 3, ...) for
// as long as they exist, appending them to parts. Returns 0 or the error of
// a part that exists and cannot be opened (its path in *failed).
int OpenFurtherParts(const std::string& prefix, const std::string& suffix,
                     std::vector<SourcePart>& parts, std::string* failed);

// The path of the part that would follow a set of `count` parts, when a part
// a little further on exists (a gap in the set); empty otherwise.
std::string MissingPart(const std::string& prefix, const std::string& suffix, uint64_t count);

int OpenPart(const std::string& path, SourcePart& part, size_t rootLength = kTypedPath);

// A CCI (each part a complete CCI) and a CSO (one stream cut into parts).
OpenResult OpenCci(std::vector<SourcePart> parts, std::unique_ptr<Source>& out);
OpenResult OpenCso(std::vector<SourcePart> parts, std::unique_ptr<Source>& out);

// Decodes one LZ4 block of srcSize bytes into exactly kSectorSize bytes;
// false when it does not give exactly that.
bool DecodeSector(const uint8_t* src, size_t srcSize, uint8_t* dst);

}  // namespace xd
