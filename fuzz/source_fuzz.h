// What the source fuzz targets (fuzz_cci, fuzz_cso, fuzz_parts) do with a
// source once its files are written: open it, read every byte of it in
// several ways, check it, and abort on anything that does not add up.
//
//   - reads must not depend on their size, alignment or order: every sector
//     read on its own, then pieces across sectors, then the copy a run makes,
//     must agree byte for byte, and fail exactly where a sector fails;
//   - every sector that cannot be read has a finding of its own in Check;
//   - when the caller knows the bytes (a plain split set), they are those.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ahead.h"
#include "source/source.h"

namespace xdfuzz {

[[noreturn]] inline void Die(const char* what, const std::string& detail) {
  const int err = errno;
  std::fprintf(stderr, "source fuzz: %s: %s%s%s\n", what, detail.c_str(), err ? ": " : "",
               err ? std::strerror(err) : "");
  std::abort();
}

inline void WriteAll(int fd, const uint8_t* data, size_t size, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (w <= 0) Die("cannot write", path);
    done += static_cast<size_t>(w);
  }
}

// Reads longer than this are not asked for: an image of a few megabytes
// is enough to meet every path, and keeps each input fast.
constexpr uint64_t kReadCap = 2 << 20;
constexpr uint64_t kSector = 2048;

// Exercises the source at path. `truth`, when given, is every byte the
// source must hold (for a source that turns out plain or split).
inline void Exercise(const std::string& path, const std::string* truth) {
  std::unique_ptr<xd::Source> src;
  const xd::OpenResult opened = xd::OpenSource(path, src);
  if (!opened.Ok()) {
    if (opened.error == 0 && opened.reason.empty()) Die("a failed open says nothing", path);
    return;
  }
  const bool plain = src->kind == xd::ContainerKind::Plain || src->kind == xd::ContainerKind::Split;
  if (truth != nullptr && plain && (src->size != truth->size())) Die("plain size differs", path);
  const uint64_t size = std::min(src->size, kReadCap);
  const uint64_t sectors = (size + kSector - 1) / kSector;

  // Each sector on its own.
  std::string bytes(static_cast<size_t>(size), '\0');
  std::vector<bool> bad(static_cast<size_t>(sectors), false);
  for (uint64_t s = 0; s < sectors; ++s) {
    const uint64_t at = s * kSector;
    const size_t n = static_cast<size_t>(std::min(kSector, size - at));
    int err = 0;
    const int64_t got = src->ReadAt(bytes.data() + at, n, at, &err);
    if (got < 0) {
      if (err == 0) Die("a failed read gives no error", path);
      bad[static_cast<size_t>(s)] = true;
    } else if (static_cast<size_t>(got) != n) {
      Die("a read inside the image comes up short", path);
    }
  }
  if (truth != nullptr && plain && std::memcmp(bytes.data(), truth->data(), bytes.size()) != 0)
    Die("plain bytes differ", path);
  auto anyBad = [&](uint64_t from, uint64_t to) {  // sectors holding bytes [from, to)
    for (uint64_t s = from / kSector; s * kSector < to; ++s)
      if (bad[static_cast<size_t>(s)]) return true;
    return false;
  };

  // Pieces across sectors, at odd places, then in one large read each.
  std::string piece;
  xd::BlockSource* const blocks = dynamic_cast<xd::BlockSource*>(src.get());
  xd::RawWindow window;  // the caller's own, kept from piece to piece
  for (const uint64_t step : {uint64_t{1500}, uint64_t{700000}}) {
    for (uint64_t at = step == 1500 ? 777 % (size + 1) : 0; at < size; at += step) {
      const size_t n = static_cast<size_t>(std::min(step, size - at));
      piece.assign(n, '\0');
      int err = 0;
      const int64_t got = src->ReadAt(piece.data(), n, at, &err);
      if ((got < 0) != anyBad(at, at + n)) Die("a read fails unlike its sectors", path);
      if (got >= 0 && (static_cast<size_t>(got) != n || piece != bytes.substr(at, n)))
        Die("a read across sectors differs from its sectors", path);
      // The same bytes decoded through a window of the caller's own.
      if (blocks != nullptr) {
        uint64_t failed = xd::kNoSector;
        piece.assign(n, '\0');
        const int e = blocks->DecodeRange(window, reinterpret_cast<uint8_t*>(piece.data()), n, at, &failed);
        uint64_t firstBad = at / kSector;
        while (firstBad * kSector < at + n && !bad[static_cast<size_t>(firstBad)]) ++firstBad;
        if ((e != 0) != anyBad(at, at + n) || (e != 0 && failed != firstBad))
          Die("a decoded range fails unlike its sectors", path);
        if (e == 0 && piece != bytes.substr(at, n)) Die("a decoded range differs from its sectors", path);
      }
    }
  }

  // A copy into a memory file, one thread's or (for a container) decoded
  // ahead on others however short, and the bytes it wrote.
  std::string buffer;
  uint64_t failedAhead = xd::kNoSector;
  auto copyOut = [&](bool ahead, std::string& written) {
    const int out = ::memfd_create("xdunpack-fuzz-copy", MFD_CLOEXEC);
    if (out < 0) Die("cannot create", "memfd");
    const xd::CopyResult c =
        ahead && blocks != nullptr
            ? xd::CopyDecodingAhead(*blocks, 0, out, size, buffer, false, nullptr, nullptr, &failedAhead)
            : xd::SourceCopy(*src, 0, out, size, buffer, false);
    written.assign(static_cast<size_t>(c.copied), '\0');
    if (c.copied > 0 && ::pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size()))
      Die("cannot read back", "the copy");
    ::close(out);
    return c;
  };

  // The copy a run makes: the bytes up to the first sector that fails.
  std::string copied;
  const xd::CopyResult copy = copyOut(false, copied);
  uint64_t whole = 0;
  while (whole < sectors && !bad[static_cast<size_t>(whole)]) ++whole;
  const uint64_t good = std::min(size, whole * kSector);
  if (copy.writeError != 0 || copy.copied > good || (copy.copied < good && copy.readError == 0) ||
      (good < size && copy.readError == 0))
    Die("the copy does not end where the reads do", path);
  // A container's copy keeps every sector before the first that fails.
  if (blocks != nullptr && copy.copied != good) Die("the copy stops short of the first bad sector", path);
  if (copied != bytes.substr(0, copied.size())) Die("the copy differs from the reads", path);

  // The same copy decoded ahead: the same bytes, ending at the same place,
  // naming the first sector that fails.
  src->failedSector = xd::kNoSector;
  std::string copied2;
  const xd::CopyResult copy2 = copyOut(true, copied2);
  if (copy2.copied != copy.copied || copy2.readError != copy.readError || copy2.writeError != 0)
    Die("the copy decoded ahead ends elsewhere", path);
  if (copied2 != copied) Die("the copy decoded ahead differs", path);
  if (blocks != nullptr && whole < sectors && copy2.readError == xd::kErrCorrupt && failedAhead != whole)
    Die("the copy decoded ahead names another sector", path + " sector " + std::to_string(failedAhead));

  // Every sector that failed has a finding of its own.
  std::set<uint64_t> found;
  std::string text;
  xd::CheckSource(*src, [&](const xd::SourceFinding& f) {
    if (f.part.empty() || f.what.empty()) Die("a finding without a part or a text", path);
    text = f.part + ": " + f.what;
    if (f.sector != xd::kNoSector) found.insert(f.sector);
  });
  for (uint64_t s = 0; s < sectors; ++s)
    if (bad[static_cast<size_t>(s)] && found.count(s) == 0)
      Die("a sector fails to read and Check says nothing of it", path + " sector " + std::to_string(s));
}

}  // namespace xdfuzz
