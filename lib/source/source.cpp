// Plain files and split sets of plain parts, telling the kinds apart, and
// the copy every source offers.
#include "source/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ahead.h"
#include "blocks.h"
#include "format.h"

namespace xd {

std::string SourceErrorText(int err) {
  if (err == kErrCorrupt) return "a sector of the container does not decode";
  return HostErrorText(err);
}

const char* ContainerKindName(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Plain: return "plain file";
    case ContainerKind::Split: return "split image";
    case ContainerKind::Cci: return "CCI";
    case ContainerKind::Cso: return "CSO";
  }
  return "?";
}

uint64_t Source::Stored() const {
  uint64_t total = 0;
  for (const SourcePart& p : Parts()) total += p.size;
  return total;
}

int64_t SourcePart::ReadAt(void* buf, size_t n, uint64_t offset, int* err) const {
  if (reader) {
    int e = 0;
    const int64_t got = reader->ReadAt(buf, n, offset, &e);
    if (got < 0 && err != nullptr) *err = e != 0 ? e : EIO;
    return got < 0 ? -1 : std::min<int64_t>(got, static_cast<int64_t>(n));
  }
  return HostReadAt(fd.Get(), buf, n, offset, err);
}

// ---- a chain of parts ----------------------------------------------------------

void PartChain::Add(SourcePart part) {
  starts_.push_back(size_);
  size_ += part.size;
  parts_.push_back(std::move(part));
}

uint64_t PartChain::Locate(uint64_t offset, HostHandle& h, uint64_t& partOffset,
                           size_t* index) const {
  if (offset >= size_) return 0;
  // The last part starting at or before offset (parts of no bytes are passed over).
  const size_t i =
      static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  h = parts_[i].reader ? kNoHandle : parts_[i].fd.Get();
  partOffset = offset - starts_[i];
  if (index != nullptr) *index = i;
  return parts_[i].size - partOffset;
}

int64_t PartChain::ReadAt(void* buf, size_t n, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < n) {
    HostHandle h = kNoHandle;
    uint64_t at = 0;
    size_t i = 0;
    const uint64_t run = Locate(offset + done, h, at, &i);
    if (run == 0) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(run, n - done));
    const int64_t got = parts_[i].ReadAt(static_cast<uint8_t*>(buf) + done, want, at, err);
    if (got < 0) return -1;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;  // the part shrank under us
  }
  return static_cast<int64_t>(done);
}

int OpenPart(const std::string& path, SourcePart& part, size_t rootLength) {
  part.path = path;
  return HostOpenImage(path, part.fd, part.size, part.id, rootLength);
}

bool SplitName(const std::string& path, std::string& prefix, std::string& suffix) {
  uint64_t k = 0;
  return SplitPartName(path, prefix, suffix, k) && k == 1;
}

bool SplitPartName(const std::string& path, std::string& prefix, std::string& suffix, uint64_t& k) {
  size_t name = path.size();
  while (name > 0 && !IsSep(path[name - 1])) --name;
  const size_t lastDot = path.rfind('.');
  if (lastDot == std::string::npos || lastDot < name || lastDot + 1 == path.size()) return false;
  size_t digits = lastDot;
  while (digits > name && path[digits - 1] >= '0' && path[digits - 1] <= '9') --digits;
  // NAME (at least one byte), a dot, the number, the dot before EXT.
  if (digits == lastDot || digits < name + 2 || path[digits - 1] != '.') return false;
  if (path[digits] == '0' || lastDot - digits > 18) return false;
  k = std::stoull(path.substr(digits, lastDot - digits));
  prefix = path.substr(0, digits);
  suffix = path.substr(lastDot);
  return true;
}

int OpenFurtherParts(const std::string& prefix, const std::string& suffix,
                     std::vector<SourcePart>& parts, std::string* failed) {
  for (uint64_t k = parts.size() + 1;; ++k) {
    const std::string path = prefix + std::to_string(k) + suffix;
    if (HostKindOf(path) == HostKind::Missing) return 0;
    SourcePart part;
    if (int err = OpenPart(path, part); err != 0) {
      if (failed != nullptr) *failed = path;
      return err;
    }
    parts.push_back(std::move(part));
  }
}

std::string MissingPart(const std::string& prefix, const std::string& suffix, uint64_t count) {
  // A set whose numbers stop, with a part a little further on: a part is missing.
  for (uint64_t k = count + 2; k <= count + 8; ++k)
    if (HostKindOf(prefix + std::to_string(k) + suffix) != HostKind::Missing)
      return prefix + std::to_string(count + 1) + suffix;
  return std::string();
}

namespace {

// A plain file, or the parts of a split set read one after the other.
class ChainSource : public Source {
 public:
  explicit ChainSource(PartChain chain) : chain_(std::move(chain)) {
    size = chain_.Size();
    kind = chain_.Parts().size() > 1 ? ContainerKind::Split : ContainerKind::Plain;
  }
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override {
    return chain_.ReadAt(buf, n, offset, err);
  }
  uint64_t Direct(uint64_t offset, HostHandle& h, uint64_t& fileOffset) override {
    const uint64_t run = chain_.Locate(offset, h, fileOffset);
    return h == kNoHandle ? 0 : run;
  }
  uint64_t Place(uint64_t offset, size_t& part, uint64_t& partOffset) override {
    HostHandle h = kNoHandle;
    return chain_.Locate(offset, h, partOffset, &part);
  }
  const std::vector<SourcePart>& Parts() const override { return chain_.Parts(); }

 private:
  PartChain chain_;
};

enum class Magic { None, Cci, Cso };

// What the first bytes of a file make it. Returns 0 or a read error.
int ReadMagic(const SourcePart& part, Magic& magic) {
  uint8_t head[4] = {};
  int err = 0;
  const int64_t got = part.ReadAt(head, sizeof head, 0, &err);
  if (got < 0) return err != 0 ? err : EIO;
  magic = Magic::None;
  if (got == 4 && std::memcmp(head, "CCIM", 4) == 0) magic = Magic::Cci;
  if (got == 4 && std::memcmp(head, "CISO", 4) == 0) magic = Magic::Cso;
  return 0;
}

}  // namespace

namespace {

// An image of these parts, in order: what the first one's bytes make it.
OpenResult FromParts(std::vector<SourcePart> parts, const std::string& missing,
                     std::unique_ptr<Source>& out) {
  OpenResult r;
  Magic magic = Magic::None;
  if ((r.error = ReadMagic(parts[0], magic)) != 0) {
    r.path = parts[0].path;
    return r;
  }
  if (magic == Magic::Cci) {
    r = OpenCci(std::move(parts), out);
  } else if (magic == Magic::Cso) {
    r = OpenCso(std::move(parts), out);
  } else {
    PartChain chain;
    for (SourcePart& p : parts) chain.Add(std::move(p));
    out = std::make_unique<ChainSource>(std::move(chain));
  }
  if (r.Ok()) out->missingPart = missing;
  return r;
}

}  // namespace

OpenResult OpenSource(const std::string& path, std::unique_ptr<Source>& out) {
  OpenResult r;
  std::vector<SourcePart> parts(1);
  if ((r.error = OpenPart(path, parts[0])) != 0) {
    r.path = path;
    return r;
  }
  std::string prefix, suffix, missing;
  if (SplitName(path, prefix, suffix)) {
    if ((r.error = OpenFurtherParts(prefix, suffix, parts, &r.path)) != 0) return r;
    missing = MissingPart(prefix, suffix, parts.size());
  }
  return FromParts(std::move(parts), missing, out);
}

OpenResult OpenSourceParts(std::vector<SourcePart> parts, std::unique_ptr<Source>& out) {
  OpenResult r;
  if (parts.empty()) {
    r.error = ENOENT;
    return r;
  }
  if (parts.size() == 1) return FromParts(std::move(parts), std::string(), out);
  // Every part must be NAME.K.EXT of one set; they are read in K's order.
  std::string prefix, suffix;
  std::vector<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p, s;
    uint64_t k = 0;
    if (!SplitPartName(parts[i].path, p, s, k) || (i > 0 && (p != prefix || s != suffix))) {
      r.path = parts[i].path;
      r.reason = "not a part of the split set " + parts[0].path;
      return r;
    }
    prefix = p, suffix = s;
    order.emplace_back(k, i);
  }
  std::sort(order.begin(), order.end());
  std::vector<SourcePart> sorted;
  std::string missing;
  for (const auto& [k, i] : order) {
    if (k == sorted.size()) {  // the same number twice
      r.path = parts[i].path;
      r.reason = "given twice";
      return r;
    }
    if (k != sorted.size() + 1) {
      // A gap: the set is read up to it, as on disk; without part 1 there is no set.
      missing = prefix + std::to_string(sorted.size() + 1) + suffix;
      break;
    }
    sorted.push_back(std::move(parts[i]));
  }
  if (sorted.empty()) {
    r.path = missing;
    r.error = ENOENT;
    r.firstPartMissing = true;
    return r;
  }
  return FromParts(std::move(sorted), missing, out);
}

std::string PartsName(const std::vector<SourcePart>& parts) {
  if (parts.empty()) return std::string();
  std::string prefix, suffix;
  uint64_t k = 0;
  if (parts.size() > 1 && SplitPartName(parts[0].path, prefix, suffix, k)) return prefix + "1" + suffix;
  return parts[0].path;
}

int OpenPlainFile(const std::string& path, std::unique_ptr<Source>& out, size_t rootLength) {
  SourcePart part;
  if (int err = OpenPart(path, part, rootLength); err != 0) return err;
  PartChain chain;
  chain.Add(std::move(part));
  out = std::make_unique<ChainSource>(std::move(chain));
  return 0;
}

namespace {

// "the set NAME.1.EXT … NAME.k.EXT is read up to it": the parts before the gap.
std::string ReadUpTo(const Source& source) {
  const std::vector<SourcePart>& parts = source.Parts();
  std::string set = parts.front().path;
  if (parts.size() > 1) set += " \xE2\x80\xA6 " + parts.back().path;  // U+2026, in UTF-8
  return "the set " + set + " is read up to it";
}

}  // namespace

std::string MissingPartLine(const Source& source) {
  if (source.missingPart.empty()) return std::string();
  return source.missingPart + " is missing: " + ReadUpTo(source);
}

void CheckSource(Source& source, const FindingSink& sink) {
  if (!source.missingPart.empty())
    sink({source.missingPart, kNoSector, "missing: " + ReadUpTo(source), true});
  source.Check(sink);
}

CopyResult SourceCopyAside(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                           std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext,
                           uint64_t* failedSector) {
  BlockSource* blocks = dynamic_cast<BlockSource*>(&source);
#ifndef __EMSCRIPTEN__  // the browser build has no threads: it decodes as it copies
  if (blocks != nullptr && count > kDecodeChunk)
    return CopyDecodingAhead(*blocks, offset, out, count, buffer, paceWriteback, tick, tickContext,
                             failedSector);
#endif
  CopyResult r;
  bool fresh = true;
  while (r.copied < count) {
    const uint64_t at = offset + r.copied;
    const uint64_t left = count - r.copied;
    HostHandle h = kNoHandle;
    uint64_t fileOffset = 0;
    if (const uint64_t run = source.Direct(at, h, fileOffset); run > 0) {
      const uint64_t want = std::min(run, left);
      const CopyResult part =
          HostCopy(h, fileOffset, out, want, buffer, paceWriteback, tick, tickContext);
      r.copied += part.copied;
      r.readError = part.readError;
      r.writeError = part.writeError;
      if (part.readError != 0 || part.writeError != 0 || part.copied < want) return r;
      continue;
    }
    if (at >= source.size) return r;
    // Decoded bytes wait where the kernel can copy them from (HostStaging);
    // the memory and the raw window stay with the thread for its next copies.
    thread_local HostStaging staging(kDecodeChunk);
    thread_local RawWindow window;
    if (std::exchange(fresh, false)) window.chain = nullptr;  // it may hold another source's bytes
    const size_t want = static_cast<size_t>(std::min<uint64_t>({left, kDecodeChunk, source.size - at}));
    size_t got = 0;
    if (blocks != nullptr) {
      r.readError = blocks->DecodeRange(window, staging.Data(), want, at, failedSector);
      // The sectors before one that failed are decoded: they still go out.
      got = r.readError == 0 ? want : static_cast<size_t>(GoodBytes(at, want, *failedSector));
    } else {
      // A source of plain parts holds no state of its own for a read.
      int err = 0;
      const int64_t n = source.ReadAt(staging.Data(), want, at, &err);
      if (n < 0) {
        r.readError = err != 0 ? err : EIO;
        return r;
      }
      if (n == 0) return r;
      got = static_cast<size_t>(n);
    }
    if (got > 0) {
      if (int werr = staging.WriteOut(out, 0, got); werr != 0) {
        r.writeError = werr;
        return r;
      }
      r.copied += got;
      if (tick != nullptr) tick(tickContext, got);
    }
    if (r.readError != 0) return r;
  }
  return r;
}

CopyResult SourceCopy(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                      std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext) {
  uint64_t failed = kNoSector;
  const CopyResult r =
      SourceCopyAside(source, offset, out, count, buffer, paceWriteback, tick, tickContext, &failed);
  if (failed != kNoSector) source.failedSector = failed;
  return r;
}

}  // namespace xd
