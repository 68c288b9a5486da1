// Where a written image goes: a plain image or a CCI, in one file or split
// into parts of at most a given size. The writer hands the sink the image's
// bytes in order, from the first sector to the last; the sink compresses,
// cuts into parts and writes each part to a temporary file beside the
// output, and only once everything is written and flushed renames the
// parts into place. Whatever fails, or if the process is interrupted, no
// part is left behind and no old part is mixed with new ones.
//
// Parts of a split image are named NAME.1.EXT, NAME.2.EXT, ... for an
// output NAME.EXT; an image that fits in one part is written as the output
// itself. Plain parts end on sector boundaries; CCI parts are complete CCIs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "source/source.h"

namespace xd {

enum class OutputFormat { Iso, Cci };

// The largest file FATX holds is 4 GiB - 1; split images stay under it.
constexpr uint64_t kDefaultSplitBytes = 0xFFBF6000;  // 4,290,732,032
// The smallest part size taken: a CCI part must hold its header, one
// block and an index of two entries.
constexpr uint64_t kMinSplitBytes = 4096;
// Compressing on more threads than this gives nothing but memory.
constexpr unsigned kMaxThreads = 64;

struct SinkOptions {
  OutputFormat format = OutputFormat::Iso;
  uint64_t splitBytes = 0;  // 0: one file however large
  int level = 12;           // LZ4 HC level, 1-12 (CCI)
  unsigned threads = 1;     // threads compressing (CCI)
};

// A failure: the host's error and the file it concerns (a part's temporary
// file, or the name it was to take).
struct SinkFailure {
  enum Step { None, CreateTemp, Write, Read, SourceShort, Sync, Rename, TooLarge } step = None;
  int error = 0;
  std::string path;
  uint64_t copied = 0;  // SourceShort: the bytes there were
  std::string target;   // Rename: the name the file was to take
};

class ImageSink {
 public:
  virtual ~ImageSink();

  // The image's next bytes.
  bool Write(const void* data, size_t n);
  // The image's next n bytes, read from a source at offset.
  virtual bool Copy(Source& from, uint64_t offset, uint64_t n, CopyTick tick, void* tickContext);
  // The image's next n bytes, all zero.
  bool Zeros(uint64_t n);
  // Completes the last part, flushes every part and renames them into
  // place, removing parts of an earlier split image of the same name that
  // this one does not have. The paths written, in order, go to *written.
  bool Finish(std::vector<std::string>* written = nullptr);

  const SinkFailure& Failure() const { return failure_; }

 protected:
  ImageSink(std::string outPath, const SinkOptions& options);
  // Takes bytes into the current part (Plain) or the compressor (CCI).
  virtual bool Put(const uint8_t* data, size_t n) = 0;
  // Writes out whatever is held back and completes the last part.
  virtual bool Complete() = 0;
  // Opens the next part's temporary file, flushing and closing the one before.
  bool StartPart();
  // Flushes the part in hand to stable storage and closes it.
  bool ClosePart();
  bool Fail(SinkFailure::Step step, int error, const std::string& path);

  std::string outPath_;
  SinkOptions options_;
  SinkFailure failure_;
  std::vector<std::string> temps_;  // every part's temporary file, in order
  Fd part_;                         // the part being written
  std::string buffer_;
  friend std::unique_ptr<ImageSink> MakeImageSink(const std::string&, const SinkOptions&);
};

// A sink writing the image at outPath in the given form.
std::unique_ptr<ImageSink> MakeImageSink(const std::string& outPath, const SinkOptions& options);

// The name of part k of a split image written as outPath: NAME.k.EXT.
std::string SplitPartPath(const std::string& outPath, uint64_t k);

// The CCI sink (sink_cci.cpp).
std::unique_ptr<ImageSink> MakeCciSink(const std::string& outPath, const SinkOptions& options);

}  // namespace xd
