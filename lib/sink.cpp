#include "sink.h"

#include <algorithm>
#include <cstring>

#include "format.h"

namespace xd {

namespace {

constexpr size_t kChunk = 1 << 20;

}  // namespace

std::string SplitPartPath(const std::string& outPath, uint64_t k) {
  size_t name = outPath.size();
  while (name > 0 && !IsSep(outPath[name - 1])) --name;
  const size_t dot = outPath.rfind('.');
  const std::string number = std::to_string(k);
  if (dot == std::string::npos || dot <= name) return outPath + "." + number;
  return outPath.substr(0, dot) + "." + number + outPath.substr(dot);
}

ImageSink::ImageSink(std::string outPath, const SinkOptions& options)
    : outPath_(std::move(outPath)), options_(options) {}

ImageSink::~ImageSink() {
  part_.Reset();
  for (const std::string& t : temps_) {
    HostRemove(t);
    HostUntrackTemp(t);
  }
}

bool ImageSink::Fail(SinkFailure::Step step, int error, const std::string& path) {
  if (failure_.step == SinkFailure::None) {
    failure_.step = step;
    failure_.error = error;
    failure_.path = path;
  }
  return false;
}

bool ImageSink::ClosePart() {
  if (!part_.Valid()) return true;
  if (int err = HostSync(part_.Get()); err != 0) return Fail(SinkFailure::Sync, err, temps_.back());
  if (int err = part_.Reset(); err != 0) return Fail(SinkFailure::Write, err, temps_.back());
  return true;
}

bool ImageSink::StartPart() {
  if (!ClosePart()) return false;
  std::string temp;
  if (int err = HostCreateTrackedTemp(outPath_ + ".xdpack-", part_, &temp); err != 0)
    return Fail(SinkFailure::CreateTemp, err, outPath_);
  temps_.push_back(std::move(temp));
  return true;
}

bool ImageSink::Write(const void* data, size_t n) {
  if (failure_.step != SinkFailure::None) return false;
  return Put(static_cast<const uint8_t*>(data), n);
}

bool ImageSink::Zeros(uint64_t n) {
  static const uint8_t kZeros[64 * 1024] = {};
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof kZeros));
    if (!Write(kZeros, step)) return false;
    n -= step;
  }
  return true;
}

bool ImageSink::Copy(Source& from, uint64_t offset, uint64_t n, CopyTick tick, void* tickContext) {
  buffer_.resize(kChunk);
  uint64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, kChunk));
    int err = 0;
    const int64_t got = from.ReadAt(buffer_.data(), want, offset + done, &err);
    if (got < 0) return Fail(SinkFailure::Read, err, std::string());
    if (got == 0) {
      failure_.copied = done;
      return Fail(SinkFailure::SourceShort, 0, std::string());
    }
    if (!Write(buffer_.data(), static_cast<size_t>(got))) return false;
    done += static_cast<uint64_t>(got);
    if (tick != nullptr) tick(tickContext, static_cast<uint64_t>(got));
  }
  return true;
}

bool ImageSink::Finish(std::vector<std::string>* written) {
  if (failure_.step != SinkFailure::None || !Complete()) return false;
  // Every part is flushed when it is closed, before any rename: no name
  // ever stands for a part that a crash could leave partly written.
  if (!ClosePart()) return false;
  std::vector<std::string> names;
  if (temps_.size() == 1) names.push_back(outPath_);
  for (size_t k = 0; temps_.size() > 1 && k < temps_.size(); ++k)
    names.push_back(SplitPartPath(outPath_, k + 1));
  for (size_t k = 0; k < temps_.size(); ++k) {
    if (int err = HostRename(temps_[k], names[k]); err != 0) {
      // Parts renamed already are removed again: never a set of old and new.
      for (size_t j = 0; j < k; ++j) HostRemove(names[j]);
      failure_.target = names[k];
      return Fail(SinkFailure::Rename, err, temps_[k]);
    }
    // From here on a failure removes the new part, and so does an
    // interruption until the whole set stands: never new parts beside old.
    if (names.size() > 1) HostTrackTemp(names[k]);
    HostUntrackTemp(temps_[k]);
    temps_[k] = names[k];
  }
  // A split image takes the place of an earlier one of the same name
  // whole: parts of it beyond this one's last are removed.
  if (names.size() > 1) {
    for (uint64_t k = names.size() + 1;; ++k) {
      const std::string stale = SplitPartPath(outPath_, k);
      if (HostKindOf(stale) != HostKind::File || HostRemove(stale) != 0) break;
    }
  }
  for (const std::string& name : names) HostUntrackTemp(name);
  temps_.clear();
  if (written != nullptr) *written = std::move(names);
  return true;
}

namespace {

// A plain image: the bytes as they are, cut into parts on sector boundaries.
class PlainSink : public ImageSink {
 public:
  PlainSink(const std::string& outPath, const SinkOptions& options) : ImageSink(outPath, options) {
    if (options.splitBytes != 0) partLimit_ = options.splitBytes / kSectorSize * kSectorSize;
  }

  bool Copy(Source& from, uint64_t offset, uint64_t n, CopyTick tick, void* tickContext) override {
    if (failure_.step != SinkFailure::None) return false;
    uint64_t done = 0;
    while (done < n) {
      if (!Room()) return false;
      const uint64_t want = std::min(n - done, partLimit_ - inPart_);
      const CopyResult r =
          SourceCopy(from, offset + done, part_.Get(), want, buffer_, false, tick, tickContext);
      inPart_ += r.copied;
      done += r.copied;
      if (r.readError != 0) return Fail(SinkFailure::Read, r.readError, std::string());
      if (r.writeError != 0) return Fail(SinkFailure::Write, r.writeError, temps_.back());
      if (r.copied < want) {
        failure_.copied = done;
        return Fail(SinkFailure::SourceShort, 0, std::string());
      }
    }
    return true;
  }

 protected:
  bool Put(const uint8_t* data, size_t n) override {
    while (n > 0) {
      if (!Room()) return false;
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, partLimit_ - inPart_));
      if (int err = HostWrite(part_.Get(), data, step); err != 0)
        return Fail(SinkFailure::Write, err, temps_.back());
      inPart_ += step;
      data += step;
      n -= step;
    }
    return true;
  }

  bool Complete() override { return temps_.empty() ? StartPart() : true; }

 private:
  // Makes sure the part in hand has room, starting the next one if not.
  bool Room() {
    if (!temps_.empty() && inPart_ < partLimit_) return true;
    inPart_ = 0;
    return StartPart();
  }

  uint64_t partLimit_ = UINT64_MAX;
  uint64_t inPart_ = 0;
};

}  // namespace

std::unique_ptr<ImageSink> MakeImageSink(const std::string& outPath, const SinkOptions& options) {
  if (options.format == OutputFormat::Cci) return MakeCciSink(outPath, options);
  return std::unique_ptr<ImageSink>(new PlainSink(outPath, options));
}

}  // namespace xd
