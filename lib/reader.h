// The image reader: finding the filesystem in a file, reading its tables,
// and the one walk over every entry that every consumer — extraction,
// listing, --only, --info, --check and xdpack's rewrite — takes its entries
// from (NextItem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <memory>

#include "format.h"
#include "host/host.h"
#include "source/source.h"

namespace xd {

// ---- the open image ---------------------------------------------------------------

// The image as the reader sees it: a source of its bytes (a plain file, a
// split set or a container), where the filesystem starts in it, and how many
// bytes of it lie from there on. Every offset the
// reader takes or gives counts from the filesystem's start. Tables are read
// through `window`, a small cache of the image's bytes, so that a table of
// any length is read in a few large reads and held in memory a piece at a
// time.
struct Image {
  std::unique_ptr<Source> source;
  uint64_t fileSize = 0;  // bytes of the logical image
  uint64_t base = 0;     // where the filesystem starts in the file
  uint64_t size = 0;     // fileSize - base
  ImageKind kind = ImageKind::Bare;
  HostFileId id;          // of its first part
  std::vector<HostFileId> ids;  // of every part
  OpenResult opened;      // how opening it ended
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  size_t windowLength = 0;
  int readError = 0;  // error of the last failed read of the image, or 0
  // 4-byte units visited so far following tables' trees (see FollowTree).
  uint64_t treeUnitsVisited = 0;
};

// Opens the image at path; returns 0 or an error, and image.opened says
// which part failed, or why a container cannot be trusted (the return is
// then kErrCorrupt). The filesystem is taken to start at byte 0 until
// FindFilesystem says otherwise.
int OpenImage(const std::string& path, Image& image);

// OpenImage for files the caller has open already (see OpenSourceParts).
int OpenImageParts(std::vector<SourcePart> parts, Image& image);

// Closes the image's files.
void CloseImage(Image& image);

// Reads up to n bytes of the image (not of the filesystem) at offset;
// returns the bytes read or -1 with *err set.
int64_t ReadImage(Image& image, void* buf, size_t n, uint64_t offset, int* err);

// The line for an image that could not be opened: "Error opening PATH", and
// for a split set or a container, which part failed and why ("Error opening
// PATH: NAME.1.EXT is missing: it is the first part of the set" for a set
// given without it).
std::string OpenFailureLine(const Image& image, const std::string& path);

enum class FindResult {
  Found,     // a descriptor with the signature: image.base and image.kind say where
  Unsigned,  // no signature anywhere: the file is read from byte 0
  TooShort,  // the file ends before a descriptor at byte 0
  ReadError, // image.readError
};

// The line for an image whose descriptor could not be read (FindResult::
// ReadError): "Error opening PATH", and for a container sector that does not
// decode, the container's finding about it ("PART: sector N: what").
std::string FindFailureLine(Image& image, const std::string& path);

// Looks for the descriptor's signature where a filesystem may start (a bare
// image first, then each kind of full-disc dump) and reads that descriptor.
FindResult FindFilesystem(Image& image, VolumeDescriptor& vd);

// Points at n (<= 64 KiB) bytes of the filesystem at offset, or returns
// nullptr when the image does not hold them all (image.readError tells a
// failed read from the end of the image).
const uint8_t* ImageBytes(Image& image, uint64_t offset, size_t n);

// ---- reading one table ---------------------------------------------------------------

// A table is read in the order its entries lie, with runs of 0xFF between
// them passed over. One thing the bytes alone cannot tell: an entry whose left
// subtree offset has 0xFF as its low byte starts with 0xFF, like padding. The
// table's own binary tree settles it: a position the tree names as an entry
// starts one, unless its first two bytes are both 0xFF (no writer stores a
// left offset of 0xFFFF). The tree is followed only when such a byte is met.
struct TableScan {
  uint64_t offset = 0;  // where the table starts
  uint32_t size = 0;    // its length in bytes
  uint64_t pos = 0;     // the next byte to look at
  uint64_t entryPos = 0;  // where the last entry read starts
  // Where the bytes of another table begin, if that lies inside this one's
  // length: the scan stops there (see Walker::walked).
  uint64_t limit = UINT64_MAX;
  bool treeFollowed = false;
  std::vector<uint64_t> named;  // bitmap of 4-byte units the tree names; empty
                                // when the tree was not followed
};

enum class ScanStep {
  Entry,      // an entry was read whole
  End,        // the table has no further entry
  Cut,        // the image ends inside the table
  ReadError,  // reading the image failed (image.readError)
  Overlap,    // the scan reached scan.limit before the table's end
};

TableScan StartTable(uint64_t offset, uint32_t size);

// Memory for an entry's name that cannot be had makes the read fail with
// ENOMEM; a program that would rather end there sets a handler, called
// first with the number of the place that asked.
using OutOfMemoryHandler = void (*)(int site);
void SetOutOfMemoryHandler(OutOfMemoryHandler handler);

// Reads the next entry of the table into ent.
ScanStep NextDirEnt(Image& image, TableScan& scan, DirEnt& ent);

// ---- names -------------------------------------------------------------------------

// The output name of an entry: its bytes, with '\' and '/' (both separate
// directories) turned into the host's separator.
std::string OutputName(const std::string& name);

// A path the walk handed out, below an empty root, as a person reads it
// whatever the host: '/' between names, and "/" for the root itself.
std::string ShownPath(std::string path);

// ShownPath without the '/' a directory's path ends with: the path the
// library's interfaces and --list --json give an entry.
std::string SlashedPath(const std::string& path);

// Text made of lines as one line: without the newlines at its end
// (Chomp), or at both ends (TrimNewlines; a walk's line may begin with one).
std::string Chomp(std::string s);
std::string TrimNewlines(std::string s);

// True when a name (in output form) has a ".." component, which would lead
// out of the extraction root.
bool IsUnsafeName(const std::string& outputName);

// ---- the walk ------------------------------------------------------------------------

enum class WalkEvent {
  File,          // a file entry; path is its output path
  EmptyDir,      // an empty directory; path ends with the separator
  Directory,     // a directory with a table of its own, about to be walked
  Unsafe,        // a name that leads out of the root: refused, not walked
  Unreachable,   // a directory's table starts at or beyond the end of the image
  NotWalking,    // a directory whose table was walked already (a loop, a shared table)
  TableCut,      // the image ends inside a directory's table
  TableOverlap,  // a directory's table runs into another directory's table
  TableError,    // reading a directory's table failed (error)
};

// One step of the walk. Directories' paths end with the separator.
struct WalkItem {
  WalkEvent event = WalkEvent::File;
  DirEnt ent;               // the entry, for events about one (not the root table)
  uint64_t entryOffset = 0; // where the entry lies in the filesystem
  std::string path;         // the walk's root, then the entry's path below it
  int error = 0;            // TableError
  bool entered = false;     // EmptyDir: announced as a Directory first (a table of padding)
};

// The walk: every table depth first, each table's entries in the order they
// lie. It keeps its own stack, so that the depth of an image's tree never
// reaches the process's stack. No byte of the image is read as a table twice:
// a directory whose table starts among bytes already read is not walked again
// (a loop back to an ancestor, or directories sharing a table), and a scan
// stops where the bytes of another table begin. So every image, however its
// tables point and overlap, is walked in time proportional to its size.
struct Walker {
  struct Walked {
    uint64_t end;   // bytes [start, end) were read as this table
    bool hadEntry;  // and held an entry
  };
  struct Frame {
    TableScan scan;
    size_t pathLength;                         // the directory's path is path[0, pathLength)
    std::map<uint64_t, Walked>::iterator seen; // this table's record in walked
    bool announced;                            // a Directory item was given for it
  };
  Image* image = nullptr;
  std::string path;  // the directory being walked; grows and shrinks with the stack
  std::vector<Frame> stack;
  std::map<uint64_t, Walked> walked;
  std::vector<WalkItem> pending;  // items to hand out before reading on
  uint64_t entries = 0;           // entries read from tables so far
};

// Starts the walk of the table at offset (size bytes) whose directory has the
// path dirPath (ending with the separator).
void WalkTable(Walker& w, Image& image, uint64_t offset, uint32_t size, const std::string& dirPath);

// Starts the walk at one entry, found in the directory dirPath: a file gives
// one item, a directory itself and everything below it.
void WalkEntry(Walker& w, Image& image, const DirEnt& ent, uint64_t entryOffset,
               const std::string& dirPath);

// Hands out the next item; false when the walk has ended.
bool NextItem(Walker& w, WalkItem& item);

// The line(s) for an item that reports a damaged or refused part of the
// image, as every consumer words them, ending with a newline; empty for
// File, EmptyDir and Directory.
std::string WalkProblemText(const WalkItem& item);

// "Data of PATH is cut short by the end of the image: GOT of SIZE bytes
// DONE" (DONE: "extracted", "read", "kept"), without a newline.
std::string DataCutText(const std::string& path, uint64_t got, uint64_t size, const char* done);


// ---- looking a path up --------------------------------------------------------------

// Finds `name` in the table at offset (size bytes) through its search tree
// alone, as the console does: names compared per CompareNames, from the
// first entry left or right. False when the tree does not lead to the name;
// in a table whose tree is not sound that does not mean the table lacks it
// (read the table through to know).
bool SearchTable(Image& image, uint64_t offset, uint32_t size, const std::string& name, DirEnt& ent,
                 uint64_t& entryOffset);

// Finds the entry at `components` (names below the root, matched ignoring
// ASCII case) through each table's search tree; where a tree does not lead
// to the name, the table is read through as well. On success fills ent,
// entryOffset and parentPath (the names of the directories above the entry,
// in output form, each followed by the separator). failedAt tells which
// component was not found, or did not name a directory; chain, when given,
// receives the offsets of the entries from the root down (compared as a
// sequence, chains sort in the order the walk reaches the entries).
// The names of a path inside an image, split at '/' and '\'; empty
// components (doubled or leading separators) are passed over.
std::vector<std::string> SplitImagePath(const std::string& path);

enum class LookupResult { Found, Missing, NotADirectory, Unsafe };
LookupResult LookUpPath(Image& image, const VolumeDescriptor& vd,
                        const std::vector<std::string>& components, DirEnt& ent,
                        uint64_t& entryOffset, std::string& parentPath, size_t& failedAt,
                        std::vector<uint64_t>* chain = nullptr);

// Why a path asked for is not there, without a newline: "Refusing unsafe
// path PATH" or "Not found in the image: PATH".
std::string LookupFailureText(LookupResult r, const std::string& path);

}  // namespace xd
