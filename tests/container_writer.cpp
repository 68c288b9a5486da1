/*
 * Packs a disc image into CCI or CSO files, or cuts it into plain parts, and patches or reads
 * single fields of existing files. WriteCci and WriteCso work alike: Input delivers a sector and
 * says whether it is zero, a codec is chosen, the sector is compressed, and Pending gathers the
 * blocks into large writes while the index grows in memory. Headers are written last, when the
 * positions are known. Options can replace a sector's block by given bytes, and Layout reports
 * where blocks and parts landed. WriteSplit copies only the data the file system reports, so holes
 * stay holes.
 */
#include "container_writer.h"

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace xdcont {

namespace {

// errno is added whenever it is not zero, so callers clear it before opening a file; otherwise an
// older error would end up in the message.
bool Fail(std::string* err, const std::string& what) {
  if (err != nullptr) *err = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
  return false;
}

void Le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An LZ4 length of `n` beyond the 15 its nibble holds: 255s, then the rest.
void MoreLength(std::string& out, uint64_t n) {
  // The closing byte is written even when it is 0, because a reader goes on until it meets a byte
  // below 255: 255 becomes FF 00, and 0 becomes 00.
  for (; n >= 255; n -= 255) out += static_cast<char>(0xFF);
  out += static_cast<char>(n);
}

// One sequence: literals, then a match of matchLength bytes at `offset` back
// (matchLength 0: the last sequence, literals only).
void Sequence(std::string& out, const std::string& literals, uint64_t matchLength, uint16_t offset) {
  const uint64_t lit = literals.size();
  // LZ4 matches are at least 4 bytes long and stored less 4, so matchLength must be 0 or 4 and up.
  // 20 literals with a match of 10 give the token F6, then the extra length byte 05, the literals
  // and the offset.
  const uint64_t ml = matchLength == 0 ? 0 : matchLength - 4;
  out += static_cast<char>((lit >= 15 ? 15 : lit) << 4 | (ml >= 15 ? 15 : ml));
  if (lit >= 15) MoreLength(out, lit - 15);
  out += literals;
  if (matchLength == 0) return;
  Le(out, offset, 2);
  if (ml >= 15) MoreLength(out, ml - 15);
}

// Owns the descriptor and closes it at the end of its scope. A copy would close the same
// descriptor twice, so it is handed on by reference, and Stream sizes its vector before opening
// anything.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAt(int fd, const std::string& bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    // A short write is carried on from where it stopped; 0 counts as a failure, so the loop cannot
    // spin without progress.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Bytes written one after the other, gathered into large writes.
struct Pending {
  std::function<bool(const std::string&, uint64_t)> write;
  std::string buf;
  uint64_t start = 0;
  bool Put(const std::string& bytes, uint64_t pos) {
    const uint64_t end = start + buf.size();
    // A gap shorter than a sector is filled with zeros, such as three bytes between an end at 37
    // and a block at 40. A longer gap, a step backwards or a full buffer flushes and starts afresh
    // at pos; bytes skipped that way in a new file read as zeros. The size is tested before
    // appending, so the buffer can pass a megabyte by one piece.
    if (pos >= end && pos - end < kSector && buf.size() < (1 << 20)) {
      buf.append(static_cast<size_t>(pos - end), '\0');  // a gap of alignment
    } else {
      if (!Flush()) return false;
      start = pos;
    }
    buf += bytes;
    return true;
  }
  bool Flush() {
    // start moves on even when the write fails, so a caller must give up on false rather than try
    // again.
    const bool ok = buf.empty() || write(buf, start);
    start += buf.size();
    buf.clear();
    return ok;
  }
};

bool IsZero(const std::string& data) {
  static const char zeros[kSector] = {};
  for (size_t at = 0; at < data.size(); at += kSector)
    if (std::memcmp(data.data() + at, zeros, std::min<size_t>(kSector, data.size() - at)) != 0) return false;
  return true;
}

// The image being packed, read a sector at a time (zeros past its end)
// through a window of a megabyte. Its holes (a full-disc dump is mostly
// one) are told by the file system and not read.
struct Input {
  File file;
  uint64_t size = 0;
  std::string window;
  uint64_t windowStart = 0;
  uint64_t known = 0;  // [.., known) is classified: a hole or data
  bool hole = false;
  bool Open(const std::string& path, std::string* err) {
    errno = 0;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return Fail(err, "cannot open " + path);
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t Sectors() const { return (size + kSector - 1) / kSector; }
  // The data from `at` on: where it starts (size: none) and where it ends.
  void Data(uint64_t at, uint64_t& from, uint64_t& to) const {
    // The seek fails when no data follows, which leaves from at size: the rest is a hole. A file
    // system that keeps no holes reports the whole file as data.
    const off_t d = ::lseek(file.fd, static_cast<off_t>(at), SEEK_DATA);
    from = d < 0 ? size : std::min(size, static_cast<uint64_t>(d));
    const off_t h = from < size ? ::lseek(file.fd, static_cast<off_t>(from), SEEK_HOLE) : -1;
    to = h < 0 ? size : std::min(size, static_cast<uint64_t>(h));
  }
  bool Sector(uint64_t s, std::string& out, bool& zero) {
    const uint64_t at = s * kSector;
    // One answer serves each sector until known is reached. Sectors must therefore be asked for in
    // rising order: an earlier one would get the class of the current stretch.
    if (at >= known) {
      uint64_t from = 0, to = 0;
      Data(at, from, to);
      hole = from > at;
      // known moves past at even when no extent comes back, so the same offset is not classified
      // again.
      known = hole ? from : std::max(to, at + 1);
    }
    // Only a sector wholly inside the hole may skip the read. If the hole ends at 3000, the sector
    // at 2048 also holds data and is read below.
    if (hole && at + kSector <= known) {
      out.assign(kSector, '\0');
      zero = true;
      return true;
    }
    if (at < windowStart || at + kSector > windowStart + window.size()) {
      windowStart = at;
      // Limited to what is left of the file, so a read of 0 bytes means the file became shorter
      // and is an error.
      window.assign(static_cast<size_t>(std::min<uint64_t>(size - at, 1 << 20)), '\0');
      size_t done = 0;
      while (done < window.size()) {
        const ssize_t r = ::pread(file.fd, window.data() + done, window.size() - done,
                                  static_cast<off_t>(at + done));
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      }
      // Fills up the last sector. An image of 5000 bytes gives a third sector of 904 bytes of data
      // and 1144 zeros.
      window.resize((window.size() + kSector - 1) / kSector * kSector, '\0');
    }
    out.assign(window, static_cast<size_t>(at - windowStart), kSector);
    zero = IsZero(out);
    return true;
  }
};

// Zero sectors, a full-disc dump's most, are compressed once per codec.
std::string Compress(Codec codec, const std::string& data, bool zero,
                     std::map<Codec, std::string>& zeros) {
  // One entry per codec is enough: every zero sector has the same length and bytes, so its
  // compressed form is the same too.
  if (zero && zeros.count(codec) != 0) return zeros[codec];
  std::string out = data;
  switch (codec) {
    case Codec::Literal: out = LiteralLz4(data); break;
    case Codec::Runs: out = RunsLz4(data); break;
    case Codec::Library: out = LibraryLz4(data); break;
    // WriteCso calls this before it tests for Stored, and then gets the sector back unchanged.
    case Codec::Stored: break;
  }
  if (zero) zeros[codec] = out;
  return out;
}

Codec CodecOf(const Options& opt, uint64_t sector, const std::string& data) {
  return opt.codec ? opt.codec(sector, data) : Mixed(sector, data);
}

// Rounds up to a multiple of 2^shift: with shift 2, 37 becomes 40 and 40 stays.
uint64_t AlignUp(uint64_t v, unsigned shift) {
  const uint64_t unit = uint64_t{1} << shift;
  return (v + unit - 1) / unit * unit;
}

// The stream of a CSO, cut into files at the given offsets.
struct Stream {
  std::string first;
  // Byte offsets in the joined stream, in rising order; file k holds the bytes from the cut before
  // it up to its own.
  std::vector<uint64_t> cuts;
  std::vector<File> files;
  bool Open(std::string* err) {
    files.resize(cuts.size() + 1);
    for (size_t k = 0; k < files.size(); ++k) {
      const std::string path = cuts.empty() ? first : PartPath(first, k + 1);
      errno = 0;
      files[k].fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (files[k].fd < 0) return Fail(err, "cannot create " + path);
    }
    return true;
  }
  bool Write(const std::string& bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
      const uint64_t pos = at + done;
      size_t k = 0;
      while (k < cuts.size() && cuts[k] <= pos) ++k;
      const uint64_t start = k == 0 ? 0 : cuts[k - 1];
      const uint64_t end = k < cuts.size() ? cuts[k] : UINT64_MAX;
      // A write that crosses a cut is divided. With a cut at 100, ten bytes at 95 put five into
      // the first file at 95 and five into the second at 0. A byte exactly on a cut belongs to the
      // later file.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, end - pos));
      if (!WriteAt(files[k].fd, bytes.substr(done, take), pos - start)) return false;
      done += take;
    }
    return true;
  }
};

}  // namespace

Codec Mixed(uint64_t sector, const std::string& data) {
  if (IsZero(data)) return Codec::Library;
  // Any four neighbouring sectors that are not zero use all four codecs.
  switch (sector % 4) {
    case 0: return Codec::Stored;
    case 1: return Codec::Literal;
    case 2: return Codec::Runs;
    default: return Codec::Library;
  }
}

std::string PartPath(const std::string& first, uint64_t k) {
  const size_t dot = first.rfind('.');
  // Game.1.iso with k = 3 gives Game.3.iso; a name without that .1. before its extension gets the
  // number at its end, as in out.cci.2. The test of dot < 2 keeps the two lookups inside the
  // string.
  if (dot == std::string::npos || dot < 2 || first[dot - 1] != '1' || first[dot - 2] != '.')
    return first + "." + std::to_string(k);
  return first.substr(0, dot - 1) + std::to_string(k) + first.substr(dot);
}

std::string LiteralLz4(const std::string& data) {
  std::string out;
  // One sequence without a match makes the data longer: a sector of 2,048 bytes takes a token, 8
  // length bytes and the literals, 2,057 in all.
  Sequence(out, data, 0, 0);
  return out;
}

// Runs of 8 or more equal bytes become matches at offset 1, keeping the rules
// every LZ4 block keeps: the last 5 bytes are literals, and no match starts
// in the last 12.
std::string RunsLz4(const std::string& data) {
  const uint64_t n = data.size();
  std::string out;
  uint64_t literalStart = 0, i = 0;
  while (i < n) {
    uint64_t j = i + 1;
    while (j < n && data[j] == data[i]) ++j;
    // The run's first byte is a literal; the match copies the rest.
    const uint64_t matchStart = i + 1;
    uint64_t matchEnd = j;
    if (n >= 5 && matchEnd > n - 5) matchEnd = n - 5;
    // The match needs 4 bytes after the cut at n - 5. For 2,048 equal bytes it covers 1 to 2043,
    // 2,042 bytes in length, and the last 5 go out as literals.
    if (j - i >= 8 && n >= 12 && matchStart <= n - 12 && matchEnd >= matchStart + 4) {
      Sequence(out, data.substr(literalStart, matchStart - literalStart), matchEnd - matchStart, 1);
      // After a shortened match the scan resumes inside the same run. The 5 bytes left there are
      // too few for another match, so the loop ends.
      literalStart = i = matchEnd;
    } else {
      // literalStart stays put, so short runs gather into the literals of the next sequence.
      i = j;
    }
  }
  Sequence(out, data.substr(literalStart), 0, 0);
  return out;
}

std::string LibraryLz4(const std::string& data) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  // With room for LZ4_compressBound bytes, the output cannot run out of space; a failure would
  // come back as an empty string.
  const int n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()),
                                     static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

RawBlock CciBlock(const std::string& lz4, int padCount) {
  // The count byte is part of the aligned length: 10 bytes of LZ4 make 11, so one zero byte
  // follows.
  const size_t pad = (4 - (1 + lz4.size()) % 4) % 4;
  RawBlock b;
  // A padCount of 0 or more is written as it is, while the zeros added below still follow the
  // computed pad, so the two can be made to disagree.
  b.bytes += static_cast<char>(padCount >= 0 ? padCount : static_cast<int>(pad));
  b.bytes += lz4;
  b.bytes.append(pad, '\0');
  return b;
}

bool WriteCci(const std::string& image, const std::string& out, const Options& opt, Layout* layout,
              std::string* err) {
  Input in;
  if (!in.Open(image, err)) return false;
  if (in.size % kSector != 0) return Fail(err, image + " is not a whole number of sectors");
  Layout local;
  Layout& lay = layout != nullptr ? *layout : local;
  lay = Layout{};
  // Cuts are sector numbers here, not byte offsets as in WriteCso and WriteSplit. They must rise
  // and stay within the image, or part.sectors would wrap. A cut at 100 in an image of 150 sectors
  // gives parts of 100 and 50.
  std::vector<uint64_t> bounds = opt.cuts;
  bounds.insert(bounds.begin(), 0);
  bounds.push_back(in.Sectors());
  std::map<Codec, std::string> zeros;
  std::string data;
  bool zero = false;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    PartLayout part;
    part.path = opt.cuts.empty() ? out : PartPath(out, k + 1);
    part.firstSector = bounds[k];
    part.sectors = bounds[k + 1] - bounds[k];
    File f;
    errno = 0;
    f.fd = ::open(part.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) return Fail(err, "cannot create " + part.path);
    std::string index;
    uint64_t pos = kCciHeader;
    // Starting behind the header leaves its bytes free until the index offset is known. The lambda
    // refers to f, which outlives pending because it is declared first.
    Pending pending{[&f](const std::string& b, uint64_t at) { return WriteAt(f.fd, b, at); }, {}, pos};
    for (uint64_t s = bounds[k]; s < bounds[k + 1]; ++s) {
      if (!in.Sector(s, data, zero)) return Fail(err, "cannot read " + image);
      RawBlock block;
      // Keyed by the sector's number in the whole image, not in its part. The given bytes and flag
      // are taken unchecked.
      if (auto it = opt.replace.find(s); it != opt.replace.end()) {
        block = it->second;
      } else if (const Codec c = CodecOf(opt, s, data); c == Codec::Stored) {
        block = RawBlock{data, false};
      } else {
        block = CciBlock(Compress(c, data, zero, zeros));
      }
      pos = AlignUp(pos, opt.cciShift);
      // Positions count from the start of the block's own part, while both lists run on over all
      // parts.
      lay.blockPos.push_back(pos);
      lay.compressed.push_back(block.compressed);
      // The shift loses nothing, since pos was just aligned to it. With shift 2, a compressed
      // block at 32 is entered as 8 with the flag set.
      Le(index, (pos >> opt.cciShift) | (block.compressed ? kCompressed : 0), 4);
      if (!pending.Put(block.bytes, pos)) return Fail(err, "cannot write " + part.path);
      pos += block.bytes.size();
    }
    pos = AlignUp(pos, opt.cciShift);
    // The extra entry gives the last block an end, as each block ends, padding aside, where the
    // next entry points. It is also the index's own offset.
    Le(index, pos >> opt.cciShift, 4);
    part.indexOffset = pos;
    std::string header = "CCIM";
    Le(header, kCciHeader, 4);
    Le(header, part.sectors * kSector, 8);
    Le(header, pos, 8);
    Le(header, kSector, 4);
    header += '\1';
    header += static_cast<char>(opt.cciShift);
    Le(header, 0, 2);
    // The order is index, flush, then header, which fills the space left at the front and is
    // written straight to the file, past the buffer.
    if (!pending.Put(index, pos) || !pending.Flush() || !WriteAt(f.fd, header, 0))
      return Fail(err, "cannot write " + part.path);
    part.size = pos + index.size();
    lay.parts.push_back(part);
  }
  return true;
}

bool WriteCso(const std::string& image, const std::string& out, const Options& opt, Layout* layout,
              std::string* err) {
  Input in;
  if (!in.Open(image, err)) return false;
  Layout local;
  Layout& lay = layout != nullptr ? *layout : local;
  lay = Layout{};
  Stream stream;
  stream.first = out;
  stream.cuts = opt.cuts;
  if (!stream.Open(err)) return false;
  const uint64_t sectors = in.Sectors();
  std::string index;
  // The CSO index stands ahead of the blocks. Its length follows from the sector count alone, so
  // the blocks can be written first and the index afterwards.
  uint64_t pos = AlignUp(kCsoHeader + (sectors + 1) * 4, opt.csoShift);
  Pending pending{[&stream](const std::string& b, uint64_t at) { return stream.Write(b, at); }, {}, pos};
  std::map<Codec, std::string> zeros;
  std::string data;
  bool zero = false;
  for (uint64_t s = 0; s < sectors; ++s) {
    if (!in.Sector(s, data, zero)) return Fail(err, "cannot read " + image);
    RawBlock block;
    if (auto it = opt.replace.find(s); it != opt.replace.end()) {
      block = it->second;
    } else {
      Codec c = CodecOf(opt, s, data);
      // Literals alone come out longer than a sector and would end up stored by the length test
      // below, so Runs takes their place.
      if (c == Codec::Literal) c = Codec::Runs;
      const std::string lz4 = Compress(c, data, zero, zeros);
      block = RawBlock{data, false};
      if (c != Codec::Stored) {
        std::string framed;
        // The length is taken before the padding is added, so it tells the LZ4 data from the zeros
        // behind it.
        if (opt.framing == Framing::LengthWord) Le(framed, lz4.size(), 4);
        framed += lz4;
        framed.resize(AlignUp(framed.size(), opt.csoShift), '\0');
        // A block as long as a sector reads as stored: keep the sector as it is.
        if (framed.size() < kSector) block = RawBlock{framed, true};
      }
    }
    lay.blockPos.push_back(pos);
    lay.compressed.push_back(block.compressed);
    Le(index, (pos >> opt.csoShift) | (block.compressed ? kCompressed : 0), 4);
    if (!pending.Put(block.bytes, pos)) return Fail(err, "cannot write " + out);
    // Aligned after each block, so pos is ready for the next entry and, after the last sector, for
    // the closing one.
    pos = AlignUp(pos + block.bytes.size(), opt.csoShift);
  }
  Le(index, pos >> opt.csoShift, 4);
  // blockPos thus has one entry more than compressed, the stream's end; WriteCci adds no such
  // entry.
  lay.blockPos.push_back(pos);
  std::string head = "CISO";
  Le(head, kCsoHeader, 4);
  // The exact byte size, not rounded up: an image of 5000 bytes records 5000 although three
  // sectors are packed.
  Le(head, in.size, 8);
  Le(head, kSector, 4);
  head += static_cast<char>(opt.csoVersion);
  head += static_cast<char>(opt.csoShift);
  Le(head, 0, 2);
  if (!pending.Flush() || !stream.Write(head + index, 0)) return Fail(err, "cannot write " + out);
  // The stream ends at the end of its last block, in whichever part that is.
  for (size_t k = 0; k < stream.files.size(); ++k) {
    const uint64_t start = k == 0 ? 0 : stream.cuts[k - 1];
    const uint64_t end = k < stream.cuts.size() ? stream.cuts[k] : pos;
    // Refuses a cut beyond the last block, and cuts that repeat or fall back, which would leave a
    // part empty or of negative length.
    if (end > pos || start >= end) return Fail(err, "a cut lies past the stream's end");
    // This can also lengthen a file: alignment after the last block is counted in pos but was
    // never written.
    if (::ftruncate(stream.files[k].fd, static_cast<off_t>(end - start)) != 0)
      return Fail(err, "cannot size " + out);
    lay.parts.push_back(PartLayout{stream.cuts.empty() ? out : PartPath(out, k + 1), end - start,
                                   start, 0, 0, 0});
  }
  return true;
}

bool WriteSplit(const std::string& image, const std::string& out, const std::vector<uint64_t>& cuts,
                std::string* err) {
  Input in;
  if (!in.Open(image, err)) return false;
  std::vector<uint64_t> bounds = cuts;
  bounds.insert(bounds.begin(), 0);
  bounds.push_back(in.size);
  std::string buf;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    // Equal bounds are allowed and give an empty part. An image shorter than the last cut fails
    // here too, as its size is the final bound.
    if (bounds[k + 1] < bounds[k]) return Fail(err, "cuts out of order");
    const std::string path = PartPath(out, k + 1);
    File f;
    errno = 0;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) return Fail(err, "cannot create " + path);
    // Sized before any data is copied, so stretches that are skipped read as zeros and a hole at
    // the end still counts in the length.
    if (::ftruncate(f.fd, static_cast<off_t>(bounds[k + 1] - bounds[k])) != 0)
      return Fail(err, "cannot size " + path);
    // The data copied a megabyte at a time; holes are left holes.
    for (uint64_t at = bounds[k]; at < bounds[k + 1];) {
      uint64_t from = 0, to = 0;
      in.Data(at, from, to);
      if (from >= bounds[k + 1]) break;
      // An extent may run past the cut; the part takes its share, and the next part asks again
      // from its own start.
      to = std::min(to, bounds[k + 1]);
      // Shares at with the outer loop, which then looks for the next extent from where this one
      // ended.
      for (at = from; at < to;) {
        buf.resize(static_cast<size_t>(std::min<uint64_t>(to - at, 1 << 20)));
        const ssize_t r = ::pread(in.file.fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (r <= 0) return Fail(err, "cannot read " + image);
        // After a short read only the bytes received are written, and the next read starts behind
        // them.
        buf.resize(static_cast<size_t>(r));
        if (!WriteAt(f.fd, buf, at - bounds[k])) return Fail(err, "cannot write " + path);
        at += static_cast<uint64_t>(r);
      }
    }
  }
  return true;
}

bool PatchBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  File f;
  // Without O_CREAT or O_TRUNC the file must exist already and the bytes around the patch are
  // kept. A patch past the end makes the file longer.
  f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  return f.fd >= 0 && WriteAt(f.fd, bytes, offset);
}

bool PatchU32(const std::string& path, uint64_t offset, uint32_t v) {
  std::string s;
  Le(s, v, 4);
  return PatchBytes(path, offset, s);
}

bool PatchU16(const std::string& path, uint64_t offset, uint16_t v) {
  std::string s;
  Le(s, v, 2);
  return PatchBytes(path, offset, s);
}

bool PatchU8(const std::string& path, uint64_t offset, uint8_t v) {
  return PatchBytes(path, offset, std::string(1, static_cast<char>(v)));
}

bool ReadU32(const std::string& path, uint64_t offset, uint32_t& v) {
  File f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t b[4];
  // Fewer than 4 bytes at offset is a failure, and v then keeps its old value.
  if (f.fd < 0 || ::pread(f.fd, b, 4, static_cast<off_t>(offset)) != 4) return false;
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

}  // namespace xdcont
