// The browser build's way into the library: the calls web/worker.js makes,
// each returning JSON text (the objects the command line's --json prints) or
// an error message. One image is open at a time in a worker.
#include <emscripten.h>
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "digest.h"
#include "json.h"
#include <nlohmann/json.hpp>
#include "examine.h"
#include "open.h"
#include "format.h"
#include "reader.h"
#include "xdimage/xdimage.h"

namespace {

struct Open {
  xd::Image image;
  xd::VolumeDescriptor vd;
  std::string name;
  bool open = false;
};
Open current;
std::string lastError;

void Close() {
  if (current.open) xd::CloseImage(current.image);
  current.image = xd::Image();
  current.open = false;
}

xd::Walker StartedWalk() {
  xd::Walker w;
  w.image = &current.image;
  current.image.treeUnitsVisited = 0;
  if (current.vd.rootSector != 0 && current.vd.rootSize != 0)
    xd::WalkTable(w, current.image, uint64_t{current.vd.rootSector} * xd::kSectorSize, current.vd.rootSize, "");
  return w;
}

// The bytes of the worker's File `part` (FileReaderSync over a slice): the
// bytes read, or -1 when the browser could not read them.
EM_JS(double, xd_web_read, (int part, double offset, void* buf, double n),
      { return globalThis.xdReadPart(part, offset, HEAPU8.subarray(buf, buf + n)); });

// One of the image's files, read through the worker: offsets are doubles on
// the way, exact far beyond any disc.
class WebPart : public xd::PartReader {
 public:
  explicit WebPart(int index) : index_(index) {}
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override {
    const double got = xd_web_read(index_, static_cast<double>(offset), buf, static_cast<double>(n));
    if (got < 0) {
      *err = EIO;
      return -1;
    }
    return static_cast<int64_t>(got);
  }
  int index() const { return index_; }

 private:
  int index_;
};

// Opens the image kept in the worker's Files (names and sizes: an array of
// {name, size}, a split set's parts in any order); "" or xdunpack's line for
// an image it cannot read.
std::string OpenImage(emscripten::val files) {
  Close();
  const unsigned count = files["length"].as<unsigned>();
  std::vector<xd::SourcePart> parts(count);
  for (unsigned i = 0; i < count; ++i) {
    parts[i].path = files[i]["name"].as<std::string>();
    parts[i].size = static_cast<uint64_t>(files[i]["size"].as<double>());
    parts[i].reader = std::make_shared<WebPart>(static_cast<int>(i));
  }
  // A split set is named by its first part, as the C interface names it.
  const std::string name = xd::PartsName(parts);
  const xd::Verdict v =
      xd::OpenPartsAndJudge(std::move(parts), name, xd::Acceptance::Readable, current.image, current.vd);
  if (!v.taken) {
    Close();
    return v.failure;
  }
  current.name = current.image.source->Parts()[0].path;
  current.open = true;
  return "";
}

std::string Info() {
  if (!current.open) return "";
  return xd::JsonText(xd::InfoJson(xd::GatherInfo(current.image, current.vd, current.name)));
}

// --list --json's objects as one JSON array; a walk's problems as
// {"type":"problem","message":...} with the fields of --list --json's
// "damaged" object.
std::string Entries() {
  if (!current.open) return "[]";
  std::string out = "[";
  xd::Walker w = StartedWalk();
  xd::WalkItem item;
  while (xd::NextItem(w, item)) {
    item.path = xd::ShownPath(item.path);
    if (out.size() > 1) out += ',';
    switch (item.event) {
      case xd::WalkEvent::EmptyDir:
        if (item.entered) {
          if (out.back() == ',') out.pop_back();
          continue;
        }
        [[fallthrough]];
      case xd::WalkEvent::File:
      case xd::WalkEvent::Directory: {
        const bool dir = item.event != xd::WalkEvent::File;
        std::string path = item.path;
        if (dir && !path.empty() && path.back() == '/') path.pop_back();
        out += xd::JsonText(xd::ListEntryJson(path, dir, item.ent.size, item.ent.sector, "", ""));
        break;
      }
      default:
        out += xd::JsonText(xd::WalkProblemJson(item, "problem", xd::Chomp(xd::WalkProblemText(item))));
        break;
    }
  }
  return out + "]";
}

std::string Check() {
  if (!current.open) return "[]";
  std::string out = "[";
  xd::CheckImage(current.image, current.vd, current.name, [&](const xd::CheckLine& line) {
    if (out.size() > 1) out += ',';
    out += xd::JsonText(xd::CheckLineJson(line));
  });
  return out + "]";
}

// --digest's value: the hex, or "" with lastError set to why the tree
// could not be read whole.
std::string Digest() {
  if (!current.open) return lastError = "no image is open", "";
  std::vector<uint8_t> buffer;
  std::string why;
  const std::string hex = xd::TreeDigest(
      current.image, current.vd,
      [&](const xd::DirEnt& ent) { return xd::HashFileData(current.image, ent, xd::HashAlg::Sha256, buffer); },
      [&](const std::string& lines) { why += lines; });
  if (hex.empty()) lastError = xd::Chomp(why + "No digest of " + current.name + ": its tree could not be read whole");
  return hex;
}

// The entry at path as {"type","size","sector"}, or "" with lastError set.
std::string Find(const std::string& path) {
  if (!current.open) return lastError = "no image is open", "";
  const std::vector<std::string> parts = xd::SplitImagePath(path);
  if (parts.empty())
    return xd::JsonText(xd::ListEntryJson("", true, current.vd.rootSize, current.vd.rootSector, "", ""));
  xd::DirEnt ent;
  uint64_t entryOffset = 0;
  std::string parentPath;
  size_t failedAt = 0;
  const xd::LookupResult r =
      xd::LookUpPath(current.image, current.vd, parts, ent, entryOffset, parentPath, failedAt);
  if (r == xd::LookupResult::Found)
    return xd::JsonText(xd::ListEntryJson(xd::ShownPath(parentPath + xd::OutputName(ent.name)),
                                          xd::IsDirectory(ent), ent.size, ent.sector, "", ""));
  lastError = xd::LookupFailureText(r, path);
  return "";
}

// Reads n bytes of a file's data (sector, size) from offset into the
// module's memory at buf: the bytes read (short only at the end of what the
// image holds), or -1 with lastError set.
double ReadFile(const std::string& path, double sector, double size, double offset, size_t buf, double n) {
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= size) return 0;
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), static_cast<uint64_t>(size) - at);
  int err = 0;
  const int64_t r = xd::ReadImage(current.image, reinterpret_cast<void*>(buf), static_cast<size_t>(want),
                                  current.image.base + static_cast<uint64_t>(sector) * xd::kSectorSize + at, &err);
  if (r < 0) {
    lastError = "ERROR reading the image for " + path + ": " + xd::SourceErrorText(err);
    return -1;
  }
  return static_cast<double>(r);
}

// Where the bytes of a file's data (sector, size) from offset on lie as
// they are in one of the worker's Files (a plain image, a split set's
// part): [file index, offset in that File, bytes there], at most n, so that
// the worker can read them itself in large asynchronous reads; [] where
// they must be decoded or cannot be had (then readFile reads them, and says
// why it cannot).
emscripten::val Direct(double sector, double size, double offset, double n) {
  emscripten::val out = emscripten::val::array();
  const uint64_t at = static_cast<uint64_t>(offset);
  if (!current.open || !current.image.source || at >= size) return out;
  size_t part = 0;
  uint64_t fileOffset = 0;
  const uint64_t run = current.image.source->Place(
      current.image.base + static_cast<uint64_t>(sector) * xd::kSectorSize + at, part, fileOffset);
  const uint64_t want = std::min({run, static_cast<uint64_t>(n), static_cast<uint64_t>(size) - at});
  if (want == 0) return out;
  const auto* web = dynamic_cast<const WebPart*>(current.image.source->Parts()[part].reader.get());
  if (web == nullptr) return out;
  out.call<void>("push", web->index());
  out.call<void>("push", static_cast<double>(fileOffset));
  out.call<void>("push", static_cast<double>(want));
  return out;
}

std::string LastError() { return lastError; }

// The bytes of file `index` of a pack, from the worker's File objects
// (FileReaderSync over a slice): 0, or an error number.
EM_JS(int, xd_pack_read, (int index, double offset, void* buf, size_t n),
      { return globalThis.xdPackRead(index, offset, HEAPU8.subarray(buf, buf + n)); });

// Writes an image of the entries (a JSON array of {path, size, dir}) at
// out, a CCI when cci; created is seconds since 1970. "" or the library's
// message.
std::string Pack(const std::string& entriesJson, const std::string& out, bool cci, double created) {
  const nlohmann::json list = nlohmann::json::parse(entriesJson, nullptr, false);
  if (!list.is_array()) return "the list of files to pack is not a JSON array";
  std::vector<xdimage::NewEntry> entries;
  for (size_t i = 0; i < list.size(); ++i) {
    xdimage::NewEntry e;
    e.path = list[i].value("path", "");
    e.directory = list[i].value("dir", false);
    e.size = list[i].value("size", uint64_t{0});
    const int index = static_cast<int>(i);
    e.read = [index](uint64_t offset, void* buf, size_t n) {
      const int err = xd_pack_read(index, static_cast<double>(offset), buf, n);
      return err == 0 ? xdimage::Status() : xdimage::Status{err, "reading a file to pack failed"};
    };
    entries.push_back(std::move(e));
  }
  xdimage::WriteOptions options;
  options.cci = cci;
  options.created = xd::FileTimeFromUnix(static_cast<int64_t>(created));
  const xdimage::Status s = xdimage::WriteImage(entries, out, options);
  return s.ok() ? "" : s.message;
}

}  // namespace

EMSCRIPTEN_BINDINGS(xdimage) {
  emscripten::function("openImage", &OpenImage);
  emscripten::function("closeImage", &Close);
  emscripten::function("info", &Info);
  emscripten::function("entries", &Entries);
  emscripten::function("check", &Check);
  emscripten::function("digest", &Digest);
  emscripten::function("find", &Find);
  emscripten::function("readFile", &ReadFile);
  emscripten::function("direct", &Direct);
  emscripten::function("lastError", &LastError);
  emscripten::function("pack", &Pack);
}
