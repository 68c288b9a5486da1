// The C interface (xdimage/xdimage_c.h), on the layers the tools use: the
// one open and its verdict (open.h), the walk (reader.h), --info's facts,
// --check, --digest and the writer. Every entry point catches what the C++
// below it may throw and turns it into a status; every failure leaves its
// message per thread and on the image.
#define XDIMAGE_C_BUILDING 1
#include "xdimage/xdimage_c.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "digest.h"
#include "examine.h"
#include "format.h"
#include "open.h"
#include "pack_text.h"
#include "reader.h"
#include "scan.h"
#include "source/source.h"
#include "writer.h"
#include "xbe.h"
#include "xdimage/version.h"

#ifdef _WIN32
// The host layer's errors on Windows are the system's codes; the ones the
// C interface names as POSIX numbers.
namespace {
// Codes without a line of their own become EIO, so an error is not turned into 0, which would read
// as no error.
int PosixFromWindows(int code) {
  switch (code) {
    case 2: case 3: case 15: case 161: return ENOENT;           // FILE/PATH_NOT_FOUND, INVALID_DRIVE, BAD_PATHNAME
    case 5: case 32: case 33: case 19: return EACCES;          // ACCESS_DENIED, SHARING/LOCK_VIOLATION, WRITE_PROTECT
    case 8: case 14: return ENOMEM;                             // NOT_ENOUGH_MEMORY, OUTOFMEMORY
    case 80: case 183: return EEXIST;                           // FILE_EXISTS, ALREADY_EXISTS
    case 39: case 112: return ENOSPC;                           // HANDLE_DISK_FULL, DISK_FULL
    case 87: case 123: return EINVAL;                           // INVALID_PARAMETER, INVALID_NAME
    case 267: return ENOTDIR;                                   // DIRECTORY
    case 206: return ENAMETOOLONG;                              // FILENAME_EXCED_RANGE
    case 145: return ENOTEMPTY;                                 // DIR_NOT_EMPTY
    default: return EIO;
  }
}
}  // namespace
#endif

struct xdimage_image {
  // Recursive because calls nest on one thread: xdimage_extract holds it for the whole run and
  // ExtractFile takes it again. It guards the image's reading state, the cached facts and the
  // walks.
  std::recursive_mutex mu;
  xd::Image image;
  xd::VolumeDescriptor vd;
  std::string name;
  std::string errmsg;
  // Set once facts and the strings below are complete. xdimage_get_info hands out pointers into
  // them, so they must not be rebuilt while the image is open.
  bool haveInfo = false;
  xd::InfoFacts facts;
  std::string kind, container, createdText, idText, idHex, regionsText;
  std::atomic<int> walks{0};
};

// Points back to its image and reads through it, so the image must stay open until the walk is
// freed. `path` holds the bytes that the last entry handed out points to.
struct xdimage_walk {
  xdimage_image* owner = nullptr;
  xd::Walker walker;
  std::string path;
};

namespace {

struct ThreadError {
  std::string message;
  int posix = 0;
  std::string found;  // the path of the last find on this thread
};
// One per thread, so a failure on another thread cannot change the text that a caller is about to
// read.
thread_local ThreadError tError;

// A host error (or xd::kErrCorrupt) as a status.
xdimage_status StatusOfError(int err) {
  if (err == 0) return XDIMAGE_OK;
  if (err == xd::kErrCorrupt) return XDIMAGE_E_CORRUPT;
  if (err == ENOMEM) return XDIMAGE_E_NOMEM;
  return XDIMAGE_E_OS;
}

int PosixOf(int err) {
  if (err <= 0) return 0;
#ifdef _WIN32
  // The library's own code sets a few POSIX numbers (ENOMEM, EINVAL,
  // EISDIR); the host's are the system's codes, which start far above.
  if (err == ENOMEM || err == EINVAL || err == EISDIR || err == ENOENT || err == ECANCELED) return err;
  return PosixFromWindows(err);
#else
  return err;
#endif
}

// The one place where a failure is recorded, on the thread and, if there is one, on the image. It
// returns its status, so callers can write `return Fail(...)`. The message is copied and may
// throw, which Guard allows for.
xdimage_status Fail(xdimage_image* image, xdimage_status s, const std::string& message, int hostErr = 0) {
  tError.message = message;
  tError.posix = s == XDIMAGE_E_OS ? PosixOf(hostErr) : 0;
  // An OS failure has a number in any case: without a usable one, xdimage_errno gives EIO and not
  // 0.
  if (s == XDIMAGE_E_OS && tError.posix == 0) tError.posix = EIO;
  if (image != nullptr) image->errmsg = message;
  return s;
}

xdimage_status FailErr(xdimage_image* image, int err, const std::string& message) {
  return Fail(image, StatusOfError(err), message, err);
}

// Success leaves the last message and number as they are, so xdimage_errmsg and xdimage_errno mean
// something just after a call that failed.
xdimage_status Ok(xdimage_image* image) {
  (void)image;
  return XDIMAGE_OK;
}

// Runs f, turning whatever it throws into a status.
template <class F>
xdimage_status Guard(xdimage_image* image, F&& f) noexcept {
  // No exception may pass into a C caller. Building the message takes memory and can throw as
  // well, so each Fail in a handler has its own try; if that fails too, the status goes back
  // without a new message.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    try {
      return Fail(image, XDIMAGE_E_NOMEM, "out of memory");
    } catch (...) {
      return XDIMAGE_E_NOMEM;
    }
  } catch (const std::exception& e) {
    try {
      return Fail(image, XDIMAGE_E_INVALID, std::string("internal error: ") + e.what());
    } catch (...) {
      return XDIMAGE_E_INVALID;
    }
  } catch (...) {
    return XDIMAGE_E_INVALID;
  }
}

// A struct of the caller's holds at least the fields up to `field`.
#define XD_HAS(ptr, field) \
  ((ptr)->struct_size >= offsetof(std::remove_reference_t<decltype(*(ptr))>, field) + sizeof((ptr)->field))

// Stores a pointer into `path` and no copy, so the string must outlive the call: callers pass
// walk->path or tError.found, not a temporary.
void FillEntry(xdimage_entry* e, const std::string& path, bool dir, uint64_t size, uint32_t sector) {
  // struct_size was checked to hold every field of this version.
  e->path = path.c_str();
  e->path_len = path.size();
  e->is_dir = dir ? 1 : 0;
  e->size = size;
  e->sector = sector;
}

// struct_size must be set by the caller before an entry is passed in. The entry is refused when
// its struct ends before `sector`, as FillEntry would write past it.
bool EntryStructOk(const xdimage_entry* e) { return e != nullptr && XD_HAS(e, sector); }

// Missing options, a struct too small for the field, 0 and unknown numbers all mean Readable.
xd::Acceptance AcceptanceOf(const xdimage_open_options* o) {
  if (o == nullptr || !XD_HAS(o, acceptance)) return xd::Acceptance::Readable;
  switch (o->acceptance) {
    case 1: return xd::Acceptance::Signed;
    case 2: return xd::Acceptance::Examined;
    default: return xd::Acceptance::Readable;
  }
}

// Takes the verdict on a file just opened: the image, or the failure.
xdimage_status Judged(std::unique_ptr<xdimage_image> img, const xd::Verdict& v, xdimage_image** out) {
  if (!v.taken) {
    if (v.error != 0) {
      // The open's line names the file; the host's words say why.
      std::string message = v.failure;
      const std::string why = xd::SourceErrorText(v.error);
      // The reason is added just when the line does not hold it yet, or the message would say it
      // twice.
      if (!v.failureSaysWhy && message.find(why) == std::string::npos) message += ": " + why;
      return FailErr(nullptr, v.error, message);
    }
    return Fail(nullptr, XDIMAGE_E_NOT_IMAGE, v.failure);
  }
  *out = img.release();
  return XDIMAGE_OK;
}

// Bytes of an image that come through the caller's callback.
class CallbackReader : public xd::PartReader {
 public:
  explicit CallbackReader(const xdimage_reader& r) : r_(r) {}
  // The reader sits in a shared pointer, so close runs once, when the last holder lets go. That
  // covers a refused image as well as xdimage_close.
  ~CallbackReader() override {
    if (r_.close != nullptr) r_.close(r_.context);
  }
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override {
    size_t got = 0;
    // Any value but 0 is a failure. Positive ones are kept as the error number; a negative one has
    // no number to give and becomes EIO.
    const int e = r_.read(r_.context, offset, buf, n, &got);
    if (e != 0) {
      *err = e > 0 ? e : EIO;
      return -1;
    }
    // A count above what was asked for is cut to n, so the layers above do not take bytes beyond
    // buf for data.
    return static_cast<int64_t>(std::min(got, n));
  }

 private:
  xdimage_reader r_;
};

}  // namespace

extern "C" {

const char* xdimage_status_name(xdimage_status status) {
  switch (status) {
    case XDIMAGE_OK: return "XDIMAGE_OK";
    case XDIMAGE_DONE: return "XDIMAGE_DONE";
    case XDIMAGE_E_INVALID: return "XDIMAGE_E_INVALID";
    case XDIMAGE_E_NOMEM: return "XDIMAGE_E_NOMEM";
    case XDIMAGE_E_OS: return "XDIMAGE_E_OS";
    case XDIMAGE_E_NOT_IMAGE: return "XDIMAGE_E_NOT_IMAGE";
    case XDIMAGE_E_CORRUPT: return "XDIMAGE_E_CORRUPT";
    case XDIMAGE_E_NOT_FOUND: return "XDIMAGE_E_NOT_FOUND";
    case XDIMAGE_E_IS_DIR: return "XDIMAGE_E_IS_DIR";
    case XDIMAGE_E_CANCELLED: return "XDIMAGE_E_CANCELLED";
    case XDIMAGE_E_REFUSED: return "XDIMAGE_E_REFUSED";
  }
  return "unknown";
}

// The pointer is into this thread's string and holds until the next failure on the same thread.
const char* xdimage_errmsg(void) { return tError.message.c_str(); }
int xdimage_errno(void) { return tError.posix; }
const char* xdimage_version(void) { return XDIMAGE_VERSION; }

// The zeros choose the defaults, and struct_size tells the library which fields the caller's
// struct has. A struct with struct_size left 0 is treated as having none of them.
void xdimage_open_options_init(xdimage_open_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
}

void xdimage_reader_init(xdimage_reader* reader) {
  if (reader == nullptr) return;
  std::memset(reader, 0, sizeof *reader);
  reader->struct_size = sizeof *reader;
}

xdimage_status xdimage_open(const char* path, const xdimage_open_options* options, xdimage_image** out) {
  // Cleared ahead of the checks, so the caller never finds an old pointer there after a failure.
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_open: no path or no place for the image");
  return Guard(nullptr, [&] {
    auto img = std::make_unique<xdimage_image>();
    img->name = path;
    const xd::Verdict v = xd::OpenAndJudge(img->name, AcceptanceOf(options), img->image, img->vd);
    return Judged(std::move(img), v, out);
  });
}

xdimage_status xdimage_open_parts(const char* const* paths, size_t count, const xdimage_open_options* options,
                                  xdimage_image** out) {
  if (out != nullptr) *out = nullptr;
  if (paths == nullptr || count == 0 || out == nullptr)
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_open_parts: no parts or no place for the image");
  // All parts are looked at before the first is opened, so a NULL late in the list costs no opened
  // files.
  for (size_t i = 0; i < count; ++i)
    if (paths[i] == nullptr) return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_open_parts: a part is NULL");
  return Guard(nullptr, [&] {
    auto img = std::make_unique<xdimage_image>();
    std::vector<xd::SourcePart> parts;
    for (size_t i = 0; i < count; ++i) {
      xd::SourcePart part;
      if (int err = xd::OpenPart(paths[i], part); err != 0)
        return FailErr(nullptr, err, std::string("Error opening ") + paths[i] + ": " + xd::SourceErrorText(err));
      parts.push_back(std::move(part));
    }
    // The set is named by its first part, wherever that came in the list.
    img->name = xd::PartsName(parts);
    // The name must be taken from the parts before this call, which moves them away.
    const xd::Verdict v =
        xd::OpenPartsAndJudge(std::move(parts), img->name, AcceptanceOf(options), img->image, img->vd);
    return Judged(std::move(img), v, out);
  });
}

// Takes over the reader's context with the call, whatever comes of it: close is called on the
// failure paths as well, so the caller must not close it again.
xdimage_status xdimage_open_reader(const xdimage_reader* reader, const xdimage_open_options* options,
                                   xdimage_image** out) {
  if (out != nullptr) *out = nullptr;
  if (reader == nullptr || !XD_HAS(reader, name) || reader->read == nullptr || out == nullptr) {
    if (reader != nullptr && reader->struct_size >= offsetof(xdimage_reader, context) + sizeof(void*) &&
        reader->close != nullptr)
      reader->close(reader->context);
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_open_reader: no reader, or one without a read function");
  }
  std::shared_ptr<CallbackReader> cb;
  try {
    cb = std::make_shared<CallbackReader>(*reader);
  } catch (...) {
    // No CallbackReader exists when make_shared throws, so nobody else will call close. From here
    // on its destructor does, and a second call by hand would close twice.
    if (reader->close != nullptr) reader->close(reader->context);
    return Fail(nullptr, XDIMAGE_E_NOMEM, "out of memory");
  }
  return Guard(nullptr, [&] {
    auto img = std::make_unique<xdimage_image>();
    img->name = reader->name != nullptr ? reader->name : "image";
    xd::SourcePart part;
    part.path = img->name;
    part.size = reader->size;
    part.reader = std::move(cb);
    std::vector<xd::SourcePart> parts;
    parts.push_back(std::move(part));
    const xd::Verdict v =
        xd::OpenPartsAndJudge(std::move(parts), img->name, AcceptanceOf(options), img->image, img->vd);
    return Judged(std::move(img), v, out);
  });
}

// Frees the image and the strings that entries of xdimage_get_info point to. Walks must be freed
// before, since xdimage_walk_free still writes to the image.
void xdimage_close(xdimage_image* image) {
  if (image == nullptr) return;
  try {
    delete image;
  } catch (...) {
  }
}

// Holds the last failure on this image from whichever thread; the pointer is good until the next
// one replaces it.
const char* xdimage_image_errmsg(xdimage_image* image) {
  if (image == nullptr) return "";
  return image->errmsg.c_str();
}

// ---- info ----------------------------------------------------------------------

xdimage_status xdimage_get_info(xdimage_image* image, xdimage_info* info) {
  if (image == nullptr || info == nullptr || !XD_HAS(info, title_version))
    return Fail(image, XDIMAGE_E_INVALID, "xdimage_get_info: no image, or an info struct too small");
  return Guard(image, [&] {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    // Done once per image, as the facts call for a pass over it. If something throws half way,
    // haveInfo is still false and the next call starts again.
    if (!image->haveInfo) {
      image->facts = xd::GatherInfo(image->image, image->vd, image->name);
      const xd::InfoFacts& f = image->facts;
      image->kind = xd::ImageKindName(f.kind);
      image->container = xd::ContainerKindName(f.container ? f.containerKind : xd::ContainerKind::Plain);
      image->createdText = f.fileTime == 0 ? "" : xd::FileTimeText(f.fileTime);
      if (f.title.ok) {
        image->idText = xd::TitleIdText(f.title.title.id);
        image->idHex = xd::TitleIdHex(f.title.title.id);
        image->regionsText = xd::RegionsText(f.title.title.regions);
      }
      image->haveInfo = true;
    }
    const xd::InfoFacts& f = image->facts;
    const size_t size = info->struct_size;
    // Clears everything after struct_size, which must be the first field. The length is the
    // smaller of the two sizes, so a larger struct from a newer caller keeps its extra fields
    // untouched. The check at the top keeps the subtraction from going below 0.
    std::memset(reinterpret_cast<char*>(info) + sizeof(size_t), 0, std::min(size, sizeof *info) - sizeof(size_t));
    info->kind = image->kind.c_str();
    info->container = image->container.c_str();
    // A plain image has no parts of its own to count and is told as one.
    info->parts = f.container ? f.parts : 1;
    info->stored_bytes = f.stored;
    info->image_bytes = f.fileSize;
    info->filesystem_offset = f.base;
    info->root_sector = f.hasRoot ? f.rootSector : image->vd.rootSector;
    info->root_size = f.hasRoot ? f.rootSize : image->vd.rootSize;
    info->created = f.fileTime;
    // fileTime counts 100-nanosecond steps from 1601; dividing by 10,000,000 gives seconds, and
    // 11,644,473,600 of them lie before 1970. So 116444736010000000 becomes 11,644,473,601 seconds
    // and then 1. A time that is not set stays 0 instead of turning into a negative date.
    info->created_unix = f.fileTime == 0 ? 0 : static_cast<int64_t>(f.fileTime / 10000000) - INT64_C(11644473600);
    info->created_text = image->createdText.c_str();
    info->files = f.files;
    info->directories = f.dirs;
    info->data_bytes = f.bytes;
    info->missing_part = f.missingPart.c_str();
    info->title_known = f.title.ok ? 1 : 0;
    info->title_reason = f.title.reason.c_str();
    info->title_name = f.title.ok ? f.title.title.name.c_str() : "";
    info->title_id = f.title.ok ? f.title.title.id : 0;
    info->title_id_text = image->idText.c_str();
    info->title_id_hex = image->idHex.c_str();
    info->title_regions = f.title.ok ? f.title.title.regions : 0;
    info->title_regions_text = image->regionsText.c_str();
    info->title_disc = f.title.ok ? f.title.title.disc : 0;
    info->title_version = f.title.ok ? f.title.title.version : 0;
    return Ok(image);
  });
}

// ---- walking and finding ---------------------------------------------------------

xdimage_status xdimage_walk_start(xdimage_image* image, xdimage_walk** out) {
  // Several walks may be open on one image, each with its own Walker. The count of visited units
  // is the image's, and starting a walk sets it back for all of them.
  if (out != nullptr) *out = nullptr;
  if (image == nullptr || out == nullptr) return Fail(image, XDIMAGE_E_INVALID, "xdimage_walk_start: no image");
  return Guard(image, [&] {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    auto w = std::make_unique<xdimage_walk>();
    w->owner = image;
    w->walker.image = &image->image;
    image->image.treeUnitsVisited = 0;
    const xd::VolumeDescriptor& vd = image->vd;
    if (vd.rootSector != 0 && vd.rootSize != 0)
      xd::WalkTable(w->walker, image->image, uint64_t{vd.rootSector} * xd::kSectorSize, vd.rootSize, "");
    ++image->walks;
    *out = w.release();
    return Ok(image);
  });
}

// Returns OK with an entry, DONE at the end, or an error for a damaged spot. An error does not end
// the walk: the walker is past that item, and another call gives the next one.
xdimage_status xdimage_walk_next(xdimage_walk* walk, xdimage_entry* entry) {
  if (walk == nullptr || !EntryStructOk(entry))
    return Fail(walk != nullptr ? walk->owner : nullptr, XDIMAGE_E_INVALID,
                "xdimage_walk_next: no walk, or an entry struct too small");
  xdimage_image* image = walk->owner;
  return Guard(image, [&] {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    xd::WalkItem item;
    // The loop is there for directories that hold only padding: `continue` inside the switch goes
    // back to it and fetches the next item instead of naming the directory twice.
    while (true) {
      if (!xd::NextItem(walk->walker, item)) return XDIMAGE_DONE;
      switch (item.event) {
        case xd::WalkEvent::EmptyDir:
          // A directory whose table holds only padding was handed out already.
          if (item.entered) continue;
          [[fallthrough]];
        case xd::WalkEvent::File:
        case xd::WalkEvent::Directory:
          // The entry's path points into this string, so it holds until the next call on this walk
          // or until the walk is freed.
          walk->path = xd::SlashedPath(item.path);
          FillEntry(entry, walk->path, xd::IsDirectory(item.ent), item.ent.size, item.ent.sector);
          return XDIMAGE_OK;
        default: {
          item.path = xd::ShownPath(item.path);
          const std::string message = xd::TrimNewlines(xd::WalkProblemText(item));
          if (item.event == xd::WalkEvent::TableError && item.error != xd::kErrCorrupt)
            return FailErr(image, item.error, message);
          return Fail(image, XDIMAGE_E_CORRUPT, message);
        }
      }
    }
  });
}

// Writes to the owner before the walk is deleted, so the image must still be open.
void xdimage_walk_free(xdimage_walk* walk) {
  if (walk == nullptr) return;
  --walk->owner->walks;
  delete walk;
}

// The path comes with its length and need not end in a zero. The entry's own path lies in this
// thread's tError.found and changes with the next find on the thread, even one on another image.
xdimage_status xdimage_find(xdimage_image* image, const char* path, size_t path_len, xdimage_entry* entry) {
  if (image == nullptr || (path == nullptr && path_len != 0) || !EntryStructOk(entry))
    return Fail(image, XDIMAGE_E_INVALID, "xdimage_find: no image, no path, or an entry struct too small");
  return Guard(image, [&] {
    const std::string wanted(path == nullptr ? "" : path, path_len);
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    const std::vector<std::string> parts = xd::SplitImagePath(wanted);
    if (parts.empty()) {
      tError.found = "/";
      FillEntry(entry, tError.found, true, image->vd.rootSize, image->vd.rootSector);
      return Ok(image);
    }
    xd::DirEnt ent;
    uint64_t entryOffset = 0;
    std::string parentPath;
    size_t failedAt = 0;
    const xd::LookupResult r =
        xd::LookUpPath(image->image, image->vd, parts, ent, entryOffset, parentPath, failedAt);
    switch (r) {
      case xd::LookupResult::Found:
        tError.found = xd::SlashedPath(parentPath + xd::OutputName(ent.name));
        FillEntry(entry, tError.found, xd::IsDirectory(ent), ent.size, ent.sector);
        return Ok(image);
      case xd::LookupResult::Unsafe:
        return Fail(image, XDIMAGE_E_CORRUPT, "the path " + wanted + " leads out of the image's tree");
      default:
        if (image->image.readError != 0 && image->image.readError != xd::kErrCorrupt) {
          const int err = image->image.readError;
          // Cleared once told, or a later lookup that just misses would be reported as this read
          // error.
          image->image.readError = 0;
          return FailErr(image, err, "looking up " + wanted + ": " + xd::SourceErrorText(err));
        }
        return Fail(image, XDIMAGE_E_NOT_FOUND, "not found in the image: " + wanted);
    }
  });
}

// Uses path, is_dir, size and sector of the entry, so an entry kept from a walk or a find works
// here as long as its path is still valid. An offset at or past the end is OK with *got 0.
xdimage_status xdimage_read(xdimage_image* image, const xdimage_entry* file, uint64_t offset, void* buf, size_t n,
                            size_t* got) {
  if (got != nullptr) *got = 0;
  if (image == nullptr || !EntryStructOk(file) || (buf == nullptr && n != 0))
    return Fail(image, XDIMAGE_E_INVALID, "xdimage_read: no image, no entry or no buffer");
  return Guard(image, [&] {
    const std::string name = file->path != nullptr ? std::string(file->path, file->path_len) : std::string("file");
    if (file->is_dir) return Fail(image, XDIMAGE_E_IS_DIR, name + " is a directory");
    if (offset >= file->size) return Ok(image);
    const uint64_t want = std::min<uint64_t>(n, file->size - offset);
    const uint64_t start = uint64_t{file->sector} * xd::kSectorSize + offset;
    // In pieces, so that other threads reading the image get their turns.
    constexpr uint64_t kPiece = uint64_t{16} << 20;
    uint64_t done = 0;
    while (done < want) {
      // With 40 MiB wanted the pieces are 16, 16 and 8 MiB. The lock is taken and let go for each,
      // so another thread may move the image's reading state in between; nothing but `done` is
      // carried over.
      const size_t piece = static_cast<size_t>(std::min(kPiece, want - done));
      int err = 0;
      int64_t r;
      {
        std::lock_guard<std::recursive_mutex> lock(image->mu);
        r = xd::ReadImage(image->image, static_cast<char*>(buf) + done, piece, image->image.base + start + done,
                          &err);
      }
      if (r < 0)
        return FailErr(image, err,
                       "reading " + name + " at byte " + std::to_string(offset + done) + ": " + xd::SourceErrorText(err));
      done += static_cast<uint64_t>(r);
      // Brought up to date after each piece, so when a later one fails the caller knows how much
      // of buf is filled.
      if (got != nullptr) *got = static_cast<size_t>(done);
      if (static_cast<size_t>(r) < piece)
        return Fail(image, XDIMAGE_E_CORRUPT, "the data of " + name + " is cut short by the end of the image");
    }
    return Ok(image);
  });
}

}  // extern "C"

// ---- extracting ---------------------------------------------------------------------

namespace {

// What one xdimage_extract carries from item to item. The totals are known before the first write;
// files, bytes and failures grow as it goes. `buffer` is reused for the copies of all files.
struct ExtractRun {
  xdimage_image* image = nullptr;
  const xdimage_extract_options* o = nullptr;
  std::string root;  // dest with the separator after it
  uint64_t files = 0, filesTotal = 0, bytes = 0, bytesTotal = 0, failures = 0;
  std::string buffer;

  // True to go on. Without options or a progress function the run cannot be cancelled; otherwise
  // any value but 0 from the caller stops it.
  bool Progress() {
    return o == nullptr || o->progress == nullptr ||
           o->progress(o->context, files, filesTotal, bytes, bytesTotal) == 0;
  }
  // For trouble with one item that leaves the others possible: it is counted and told, and the run
  // goes on. Errors that end the run go through Fail instead.
  void Failure(const std::string& path, const std::string& message) {
    ++failures;
    if (o != nullptr && o->failure != nullptr) o->failure(o->context, path.data(), path.size(), message.c_str());
  }
};

int LastHostError() {
#ifdef _WIN32
  return EIO;
#else
  return errno != 0 ? errno : EIO;
#endif
}

// Makes a directory and those above it, below (and including) `from`
// bytes of path that exist or are made already.
int MakeDirs(const std::string& path, size_t rootLength) {
  if (xd::HostIsDir(path, rootLength)) return 0;
  // Collects where each longer prefix ends, so that parents are made first: "/a/b" gives "/a" and
  // then "/a/b". Starting at 1 leaves out a leading separator, and doubled separators count once.
  std::vector<size_t> ends;
  for (size_t i = 1; i < path.size(); ++i)
    if (xd::IsSep(path[i]) && !xd::IsSep(path[i - 1])) ends.push_back(i);
  ends.push_back(path.size());
  for (size_t end : ends) {
    const std::string dir = path.substr(0, end);
    // A bare drive such as "C:" cannot be made and is passed over.
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) continue;
    const xd::MakeDirResult r = xd::HostMakeDir(dir, std::min(rootLength, dir.size()));
    if (r == xd::MakeDirResult::Ok) continue;
    // A name that exists is fine if it is a directory. HostIsDir runs for Exists alone, so for
    // other results errno below is still the one left by HostMakeDir.
    if (r == xd::MakeDirResult::Exists && xd::HostIsDir(dir, std::min(rootLength, dir.size()))) continue;
    const int err = LastHostError();
    return r == xd::MakeDirResult::Exists ? EEXIST : err;
  }
  return 0;
}

// Writes one file of the image at `out`. Returns the status of the whole
// run: OK when the file was written or its failure told; an error that
// ends the run otherwise.
xdimage_status ExtractFile(ExtractRun& run, const xd::WalkItem& item, const std::string& out) {
  xdimage_image* image = run.image;
  const std::string shown = xd::SlashedPath(item.path);
  xd::Fd fd;
  // The image's ids go along so that an output path that is the image itself is found out before
  // it is overwritten. That is one item's failure; any other trouble in creating a file ends the
  // run.
  const xd::CreateResult cr = xd::HostCreateFile(out, run.root.size(), image->image.ids, fd);
  if (cr != xd::CreateResult::Ok) {
    if (cr == xd::CreateResult::IsImage) {
      run.Failure(shown, out + " is the image being read: not written");
      return XDIMAGE_OK;
    }
    const int err = LastHostError();
    return FailErr(image, err, "creating " + out + ": " + xd::SourceErrorText(err));
  }
  const uint64_t size = item.ent.size;
  const uint64_t start = image->image.base + uint64_t{item.ent.sector} * xd::kSectorSize;
  constexpr uint64_t kPiece = uint64_t{32} << 20;
  uint64_t done = 0;
  // Closes before it removes, since Windows does not in general remove a file that is open. No
  // half-written file stays behind under the item's name.
  auto dropFile = [&] {
    fd.Reset();
    xd::HostRemove(out);
  };
  while (done < size) {
    const uint64_t piece = std::min(kPiece, size - done);
    xd::CopyResult c;
    {
      std::lock_guard<std::recursive_mutex> lock(image->mu);
      c = xd::SourceCopy(*image->image.source, start + done, fd.Get(), piece, run.buffer, false);
    }
    done += c.copied;
    run.bytes += c.copied;
    // The two kinds of error part here. When writing fails, the next file would most likely fare
    // no better, and the run ends; when reading fails, just this file is lost and the rest may
    // still be good.
    if (c.writeError != 0) {
      dropFile();
      return FailErr(image, c.writeError, "writing " + out + ": " + xd::SourceErrorText(c.writeError));
    }
    if (c.readError != 0) {
      dropFile();
      run.Failure(shown, "reading the image for " + shown + " at byte " + std::to_string(done) + ": " +
                             xd::SourceErrorText(c.readError));
      return XDIMAGE_OK;
    }
    // Fewer bytes without an error mean that the image has ended.
    if (c.copied < piece) {
      dropFile();
      run.Failure(shown, "the data of " + shown + " is cut short by the end of the image: " + std::to_string(done) +
                             " of " + std::to_string(size) + " bytes");
      return XDIMAGE_OK;
    }
    // Asked between pieces only: 70 MiB go as 32, 32 and 6, with calls after the first two. After
    // the last piece the caller in xdimage_extract asks, once `files` counts this one.
    if (done < size && !run.Progress()) {
      dropFile();
      return Fail(image, XDIMAGE_E_CANCELLED, "the extraction was cancelled");
    }
  }
  // Closing can bring up a write error the system had held back, so a file counts as written just
  // when this succeeds.
  if (int err = fd.Reset(); err != 0) {
    xd::HostRemove(out);
    return FailErr(image, err, "writing " + out + ": " + xd::SourceErrorText(err));
  }
  ++run.files;
  return XDIMAGE_OK;
}

// True when each name of the path below the root can be made on this host.
bool HostHolds(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t sep = start;
    while (sep < path.size() && !xd::IsSep(path[sep])) ++sep;
    if (sep > start && !xd::HostNameAllowed(path.substr(start, sep - start))) return false;
    start = sep + 1;
  }
  return true;
}

}  // namespace

extern "C" {

void xdimage_extract_options_init(xdimage_extract_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
}

xdimage_status xdimage_extract(xdimage_image* image, const char* dest, const xdimage_extract_options* options,
                               xdimage_extract_result* result) {
  // Cleared ahead of the other checks, so counts from an earlier run do not stay after a call that
  // is refused.
  if (result != nullptr && XD_HAS(result, failures)) {
    result->files = result->bytes = result->failures = 0;
  }
  if (image == nullptr || dest == nullptr || *dest == '\0' || (options != nullptr && !XD_HAS(options, context)) ||
      (result != nullptr && !XD_HAS(result, failures)))
    return Fail(image, XDIMAGE_E_INVALID, "xdimage_extract: no image, no destination, or a struct too small");
  if (options != nullptr && options->only_count != 0 && options->only == nullptr)
    return Fail(image, XDIMAGE_E_INVALID, "xdimage_extract: only_count without paths");
  return Guard(image, [&]() -> xdimage_status {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    ExtractRun run;
    run.image = image;
    run.o = options;
    run.root = dest;
    if (!xd::IsSep(run.root.back())) run.root += xd::kSep;
    // Every item first: the totals, and the `only` paths found before
    // anything is written.
    std::vector<xd::WalkItem> items;
    std::vector<std::string> parents;  // per `only` path: the directories above it
    // Problems are kept among the items too; they are told later, in their place in the order. An
    // `only` path given twice is collected twice and counts twice in the totals.
    auto collect = [&](xd::Walker& w) {
      xd::WalkItem item;
      while (xd::NextItem(w, item)) {
        if (item.event == xd::WalkEvent::File) {
          ++run.filesTotal;
          run.bytesTotal += item.ent.size;
        }
        items.push_back(std::move(item));
      }
    };
    image->image.treeUnitsVisited = 0;
    if (options == nullptr || options->only_count == 0) {
      xd::Walker w;
      w.image = &image->image;
      if (image->vd.rootSector != 0 && image->vd.rootSize != 0)
        xd::WalkTable(w, image->image, uint64_t{image->vd.rootSector} * xd::kSectorSize, image->vd.rootSize, "");
      collect(w);
    } else {
      for (size_t i = 0; i < options->only_count; ++i) {
        const char* p = options->only[i];
        if (p == nullptr) return Fail(image, XDIMAGE_E_INVALID, "xdimage_extract: an `only` path is NULL");
        const std::vector<std::string> parts = xd::SplitImagePath(p);
        xd::Walker w;
        w.image = &image->image;
        // A path without names asks for the whole tree, from the root table.
        if (parts.empty()) {
          if (image->vd.rootSector != 0 && image->vd.rootSize != 0)
            xd::WalkTable(w, image->image, uint64_t{image->vd.rootSector} * xd::kSectorSize, image->vd.rootSize,
                          "");
          collect(w);
          continue;
        }
        xd::DirEnt ent;
        uint64_t entryOffset = 0;
        std::string parentPath;
        size_t failedAt = 0;
        const xd::LookupResult r =
            xd::LookUpPath(image->image, image->vd, parts, ent, entryOffset, parentPath, failedAt);
        if (r == xd::LookupResult::Unsafe)
          return Fail(image, XDIMAGE_E_CORRUPT, std::string("the path ") + p + " leads out of the image's tree");
        if (r != xd::LookupResult::Found) return Fail(image, XDIMAGE_E_NOT_FOUND, std::string("not found in the image: ") + p);
        // The directories above a chosen entry are not among its items, so they are remembered and
        // made before the files.
        if (!parentPath.empty()) parents.push_back(parentPath);
        xd::WalkEntry(w, image->image, ent, entryOffset, parentPath);
        collect(w);
      }
    }
    // Comes after all `only` paths were found, so a mistyped one leaves no directories behind.
    if (int err = MakeDirs(run.root, run.root.size()); err != 0)
      return FailErr(image, err, "making the directory " + std::string(dest) + ": " + xd::SourceErrorText(err));
    for (const std::string& p : parents)
      if (int err = MakeDirs(run.root + p, run.root.size()); err != 0)
        return FailErr(image, err, "making the directory " + run.root + p + ": " + xd::SourceErrorText(err));
    if (!run.Progress()) return Fail(image, XDIMAGE_E_CANCELLED, "the extraction was cancelled");
    for (xd::WalkItem& item : items) {
      switch (item.event) {
        case xd::WalkEvent::File: {
          if (!HostHolds(item.path)) {
            run.Failure(xd::SlashedPath(item.path), xd::ShownPath(item.path) + ": a name this system cannot hold, not written");
            break;
          }
          if (xdimage_status s = ExtractFile(run, item, run.root + item.path); s != XDIMAGE_OK) return s;
          if (!run.Progress()) return Fail(image, XDIMAGE_E_CANCELLED, "the extraction was cancelled");
          break;
        }
        case xd::WalkEvent::Directory:
        case xd::WalkEvent::EmptyDir: {
          if (!HostHolds(item.path)) {
            run.Failure(xd::SlashedPath(item.path), xd::ShownPath(item.path) + ": a name this system cannot hold, not made");
            break;
          }
          // Separators at the end are taken off before the directory is made, but not beyond the
          // root the caller gave.
          std::string dir = run.root + item.path;
          while (dir.size() > run.root.size() && xd::IsSep(dir.back())) dir.pop_back();
          const xd::MakeDirResult r = xd::HostMakeDir(dir, run.root.size());
          if (r == xd::MakeDirResult::Ok || (r == xd::MakeDirResult::Exists && xd::HostIsDir(dir, run.root.size())))
            break;
          const int err = r == xd::MakeDirResult::Exists ? EEXIST : LastHostError();
          run.Failure(xd::SlashedPath(item.path), "making the directory " + dir + ": " + xd::SourceErrorText(err));
          break;
        }
        default: {
          // The path for the caller must be taken first: the next line replaces item.path with the
          // form for messages, from which WalkProblemText builds its line.
          const std::string path = xd::SlashedPath(item.path);
          item.path = xd::ShownPath(item.path);
          run.Failure(path, xd::TrimNewlines(xd::WalkProblemText(item)));
          break;
        }
      }
    }
    if (result != nullptr) {
      result->files = run.files;
      result->bytes = run.bytes;
      result->failures = run.failures;
    }
    return Ok(image);
  });
}

// ---- check and digest ----------------------------------------------------------------

xdimage_status xdimage_check(xdimage_image* image, xdimage_finding_fn finding, void* context, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (image == nullptr) return Fail(image, XDIMAGE_E_INVALID, "xdimage_check: no image");
  return Guard(image, [&] {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    uint64_t n = 0;
    bool stopped = false;
    xd::CheckImage(image->image, image->vd, image->name, [&](const xd::CheckLine& line) {
      if (line.kind == xd::CheckLine::Kind::Summary) return;
      xdimage_finding f;
      f.struct_size = sizeof f;
      f.where = line.where.c_str();
      f.where_len = line.where.size();
      f.what = line.what.c_str();
      f.byte = line.byte;
      f.sector = line.sector;
      f.count = 0;
      std::string what;
      // One line for findings that were held back. They are added to the total, so 100 told and
      // one line with count 23 give 123, and unlike in the C++ interface the caller is told of
      // them.
      if (line.kind == xd::CheckLine::Kind::NotShown) {
        n += line.count;
        f.kind = XDIMAGE_FINDING_NOT_SHOWN;
        f.count = line.count;
        what = std::to_string(line.count) + " more findings in this " +
               (std::strcmp(line.about, "table") == 0 ? std::string("table") : std::string(line.about)) +
               ", not shown";
        f.what = what.c_str();
      } else {
        ++n;
        // A finding that is both `missing` and about the container is told as a missing part, as
        // that test comes first.
        f.kind = line.missing ? XDIMAGE_FINDING_MISSING_PART
                 : line.container ? XDIMAGE_FINDING_PART
                                  : XDIMAGE_FINDING;
      }
      // Stopping silences the callback alone: the check runs to its end and goes on counting, so
      // *count is whole even when the status is CANCELLED.
      if (!stopped && finding != nullptr && finding(context, &f) != 0) stopped = true;
    });
    if (count != nullptr) *count = n;
    if (stopped) return Fail(image, XDIMAGE_E_CANCELLED, "the check was cancelled");
    return Ok(image);
  });
}

// Leaves an empty string in hex on every failure, so a caller that passes over the status has no
// stale digest. hex must have room for 64 digits and the zero after them.
xdimage_status xdimage_digest(xdimage_image* image, char hex[XDIMAGE_DIGEST_HEX_SIZE]) {
  if (hex != nullptr) hex[0] = '\0';
  if (image == nullptr || hex == nullptr) return Fail(image, XDIMAGE_E_INVALID, "xdimage_digest: no image or no buffer");
  return Guard(image, [&] {
    std::lock_guard<std::recursive_mutex> lock(image->mu);
    std::vector<uint8_t> buffer;
    std::string problems;
    int readError = 0;
    auto read = [&](const xd::DirEnt& ent) {
      xd::DataDigest d = xd::HashFileData(image->image, ent, xd::HashAlg::Sha256, buffer);
      // Keeps the first error of the system and leaves out corrupt data, so the status below can
      // tell a failing disk from a damaged image.
      if (d.error != 0 && d.error != xd::kErrCorrupt && readError == 0) readError = d.error;
      return d;
    };
    const std::string digest = xd::TreeDigest(image->image, image->vd, read,
                                              [&](const std::string& lines) { problems += lines; });
    // A whole digest is 64 digits; another length means that the tree could not be read to its
    // end. Nothing partial is copied out.
    if (digest.size() != 64) {
      std::string why = xd::TrimNewlines(problems);
      if (why.empty()) why = "the digest could not be computed";
      const std::string message = "No digest of " + image->name + ": its tree could not be read whole\n" + why;
      if (readError != 0) return FailErr(image, readError, message);
      return Fail(image, XDIMAGE_E_CORRUPT, message);
    }
    std::memcpy(hex, digest.c_str(), 65);
    return Ok(image);
  });
}

}  // extern "C"

// ---- writing ----------------------------------------------------------------------------

struct xdimage_writer {
  struct File {
    xdimage_data_fn data;
    void* context;
  };
  xd::PackTree tree = xd::NewPackTree();
  // Maps each path added so far, files included, to its index in the tree. Having files here lets
  // AddEntry refuse a path that goes through a file or is there already.
  std::map<std::string, uint32_t> dirs{{"", 0}};
  // Keyed by the index in the tree. The context is kept as a bare pointer and must stay valid
  // until the last write from this writer.
  std::map<uint32_t, File> files;
};

namespace {

// A file's bytes as the caller's callback hands them out.
class DataSource : public xd::Source {
 public:
  // Hands `n` to the base as the size; ReadAt cuts requests to it, so the caller's function is not
  // asked for bytes past the end it announced.
  DataSource(xdimage_data_fn fn, void* context, uint64_t n) : fn_(fn), context_(context) { size = n; }
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override {
    if (offset >= size) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    // The function reports no count: 0 means that all n bytes are in buf.
    const int e = fn_(context_, offset, buf, n);
    if (e != 0) {
      *err = e > 0 ? e : EIO;
      return -1;
    }
    return static_cast<int64_t>(n);
  }
  const std::vector<xd::SourcePart>& Parts() const override { return parts_; }

 private:
  xdimage_data_fn fn_;
  void* context_;
  std::vector<xd::SourcePart> parts_;
};

struct WriteRun {
  const xdimage_write_options* o = nullptr;
  uint64_t files = 0, filesTotal = 0, bytes = 0, bytesTotal = 0;
  bool cancelled = false;
  std::thread::id thread = std::this_thread::get_id();

  bool Progress() {
    // Once cancelled it stays so, and the caller's function is not called again.
    if (cancelled) return false;
    if (o != nullptr && o->progress != nullptr &&
        o->progress(o->context, files, filesTotal, bytes, bytesTotal) != 0)
      cancelled = true;
    return !cancelled;
  }
  static void Tick(void* context, uint64_t n) {
    auto* run = static_cast<WriteRun*>(context);
    run->bytes += n;
  }
};

// Shared by the directory and the entry writer; `open` is where they differ. It lays the tree out,
// sets the options, wraps `open` to report progress and turns the outcome into a status. Failures
// go to the thread, as no image is involved.
xdimage_status WriteTree(xd::PackTree& tree, const std::string& out, const xdimage_write_options* o,
                         const std::function<int(uint32_t, xd::Source*&, uint64_t&)>& open) {
  xd::PackLayout layout;
  const std::vector<xd::PackProblem> problems = xd::LayOut(tree, layout);
  if (!problems.empty()) return Fail(nullptr, XDIMAGE_E_REFUSED, xd::PackProblemText(tree, problems.front()));
  xd::SinkOptions sink;
  // The image is dated now unless the caller sets has_created; a flag is needed because a
  // created_unix of 0 is a valid time, 1970.
  uint64_t fileTime = xd::FileTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
  if (o != nullptr) {
    sink.format = o->format == XDIMAGE_FORMAT_CCI ? xd::OutputFormat::Cci : xd::OutputFormat::Iso;
    sink.splitBytes = o->split_bytes;
    // 0 means not chosen and gives 12. Other values are moved into the range: -3 becomes 1 and 20
    // becomes 12.
    sink.level = std::clamp(o->level == 0 ? 12 : o->level, 1, 12);
    sink.threads = std::max(1u, o->threads);
    if (o->has_created) fileTime = xd::FileTimeFromUnix(o->created_unix);
  }
  WriteRun run;
  run.o = o;
  run.filesTotal = layout.files;
  run.bytesTotal = layout.dataBytes;
  xd::PackSource source;
  source.open = [&](uint32_t i, xd::Source*& from, uint64_t& offset) -> int {
    // A cancel reaches the writer as a failed open. `files` grows after the question, so the
    // caller is told of the files opened before this one.
    if (!tree.entries[i].dir && !run.Progress()) return ECANCELED;
    const int err = open(i, from, offset);
    if (!tree.entries[i].dir) ++run.files;
    return err;
  };
  // Tick adds to `bytes` and asks nothing; the new sum is passed on with the next call of
  // Progress.
  source.tick = &WriteRun::Tick;
  source.tickContext = &run;
  if (!run.Progress()) return Fail(nullptr, XDIMAGE_E_CANCELLED, "the writing was cancelled");
  const xd::PackOutcome outcome = xd::WritePackedImage(out, tree, layout, fileTime, source, sink);
  // Must come before the look at the outcome: there, a cancel is just an open that failed with
  // ECANCELED and would go out as an error of the system.
  if (run.cancelled) return Fail(nullptr, XDIMAGE_E_CANCELLED, "the writing was cancelled: nothing was written");
  if (outcome.step != xd::PackStep::Done) {
    const std::string message = xd::PackOutcomeText(tree, outcome, out);
    if (outcome.error == 0) return Fail(nullptr, XDIMAGE_E_CORRUPT, message);
    return FailErr(nullptr, outcome.error, message);
  }
  if (!run.Progress()) {
    // Written already: what is done stays done.
    run.cancelled = false;
  }
  // Told after all is done, one call for each file written, which may be several when the output
  // is split.
  if (o != nullptr && o->written != nullptr)
    for (const std::string& w : outcome.written) o->written(o->context, w.c_str());
  return XDIMAGE_OK;
}

bool WriteOptionsOk(const xdimage_write_options* o) { return o == nullptr || XD_HAS(o, context); }

}  // namespace

extern "C" {

void xdimage_write_options_init(xdimage_write_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
  options->level = 12;
  options->threads = 1;
}

// Packs a directory of the host. Its kind is looked at first, so that a missing path and a path to
// a file give ENOENT and ENOTDIR. Files are opened one at a time while the image is written.
xdimage_status xdimage_pack_directory(const char* dir, const char* out, const xdimage_write_options* options) {
  if (dir == nullptr || out == nullptr || *dir == '\0' || *out == '\0' || !WriteOptionsOk(options))
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_pack_directory: no directory, no output, or options too small");
  return Guard(nullptr, [&]() -> xdimage_status {
    std::string root = dir;
    if (!xd::IsSep(root.back())) root += xd::kSep;
    if (!xd::HostIsDir(root, xd::kTypedPath)) {
      const xd::HostKind k = xd::HostKindOf(dir);
      if (k == xd::HostKind::Missing) return Fail(nullptr, XDIMAGE_E_OS, std::string("no such directory: ") + dir, ENOENT);
      return Fail(nullptr, XDIMAGE_E_OS, std::string("not a directory: ") + dir, ENOTDIR);
    }
    xd::PackTree tree = xd::NewPackTree();
    int listError = 0;
    std::string listPath;
    xd::ScanTree(root, tree, [&](const xd::ScanNote& n) {
      // The first directory that could not be listed is kept and ends the call below, before the
      // output is begun; other notes of the scan are passed over.
      if (n.kind == xd::ScanNote::ListFailed && listError == 0) {
        listError = n.error;
        listPath = n.path;
      }
    });
    if (listError != 0)
      return FailErr(nullptr, listError, "reading the directory " + listPath + ": " + xd::SourceErrorText(listError));
    std::unique_ptr<xd::Source> file;
    return WriteTree(tree, out, options, [&](uint32_t i, xd::Source*& from, uint64_t& offset) -> int {
      const xd::PackEntry& e = tree.entries[i];
      // Directories and empty files have no bytes to read, so `from` is left as it is and 0 is
      // returned.
      if (e.dir || e.size == 0) return 0;
      file.reset();
      if (int err = xd::OpenPlainFile(root + xd::PackPath(tree, i, xd::kSep), file, root.size()); err != 0)
        return err;
      from = file.get();
      offset = 0;
      return 0;
    });
  });
}

xdimage_status xdimage_writer_new(xdimage_writer** out) {
  if (out == nullptr) return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_writer_new: no place for the writer");
  *out = nullptr;
  return Guard(nullptr, [&] {
    *out = new xdimage_writer;
    return XDIMAGE_OK;
  });
}

void xdimage_writer_free(xdimage_writer* writer) { delete writer; }

}  // extern "C"

namespace {

// The names of a new entry's path ('/' at its ends taken off), each one the
// reader takes as it is; the directories above it made in the tree.
xdimage_status AddEntry(xdimage_writer* w, const char* path, size_t len, bool dir, uint64_t size,
                        xdimage_data_fn data, void* context) {
  std::string p(path, len);
  const std::string given = p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::vector<std::string> names;
  size_t start = 0;
  // An empty name is a fault too, so "a//b" and a path of slashes alone are refused.
  while (true) {
    const size_t sep = std::min(p.find('/', start), p.size());
    std::string name = p.substr(start, sep - start);
    const xd::NameFault fault = xd::FaultOfName(name);
    if (fault != xd::NameFault::None)
      return Fail(nullptr, XDIMAGE_E_REFUSED, "the entry " + xd::QuotedName(given) + ": " + xd::NameFaultText(fault));
    names.push_back(std::move(name));
    if (sep == p.size()) break;
    start = sep + 1;
  }
  uint32_t parent = 0;
  std::string sofar;
  // A new directory is made by the loop below, last name included; for a file the loop stops at
  // its parent. "a/b/c" thus makes two directories as a file and three as a directory.
  const size_t dirNames = dir ? names.size() : names.size() - 1;
  for (size_t i = 0; i < dirNames; ++i) {
    sofar += (i ? "/" : "") + names[i];
    auto it = w->dirs.find(sofar);
    if (it == w->dirs.end()) it = w->dirs.emplace(sofar, xd::AddPackEntry(w->tree, parent, names[i], true)).first;
    // Also catches a directory added under the name of a file. Adding a directory that exists is
    // no fault and changes nothing.
    if (!w->tree.entries[it->second].dir)
      return Fail(nullptr, XDIMAGE_E_REFUSED, "the entry " + xd::QuotedName(given) + ": " + sofar + " is a file");
    parent = it->second;
  }
  if (dir) return XDIMAGE_OK;
  const std::string full = sofar.empty() ? names.back() : sofar + "/" + names.back();
  // Compares the paths letter by letter. Names that differ in case alone pass here and are left to
  // LayOut when the image is written.
  if (w->dirs.count(full) != 0)
    return Fail(nullptr, XDIMAGE_E_REFUSED, "the entry " + xd::QuotedName(given) + ": added already");
  const uint32_t i = xd::AddPackEntry(w->tree, parent, names.back(), false, size);
  w->dirs.emplace(full, i);
  w->files[i] = xdimage_writer::File{data, context};
  return XDIMAGE_OK;
}

}  // namespace

extern "C" {

xdimage_status xdimage_writer_add_dir(xdimage_writer* writer, const char* path, size_t path_len) {
  if (writer == nullptr || (path == nullptr && path_len != 0))
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_writer_add_dir: no writer or no path");
  return Guard(nullptr, [&] { return AddEntry(writer, path == nullptr ? "" : path, path_len, true, 0, nullptr, nullptr); });
}

// The function is not called now but during xdimage_writer_write, and must then give exactly
// `size` bytes. It may be null for an empty file.
xdimage_status xdimage_writer_add_file(xdimage_writer* writer, const char* path, size_t path_len, uint64_t size,
                                       xdimage_data_fn data, void* context) {
  if (writer == nullptr || (path == nullptr && path_len != 0) || (data == nullptr && size != 0))
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_writer_add_file: no writer, no path, or no data function");
  return Guard(nullptr, [&] { return AddEntry(writer, path == nullptr ? "" : path, path_len, false, size, data, context); });
}

xdimage_status xdimage_writer_write(xdimage_writer* writer, const char* out, const xdimage_write_options* options) {
  if (writer == nullptr || out == nullptr || *out == '\0' || !WriteOptionsOk(options))
    return Fail(nullptr, XDIMAGE_E_INVALID, "xdimage_writer_write: no writer, no output, or options too small");
  return Guard(nullptr, [&] {
    // LayOut sorts children in place; the writer keeps its own tree for
    // another write.
    xd::PackTree tree = writer->tree;
    std::unique_ptr<DataSource> file;
    return WriteTree(tree, out, options, [&](uint32_t i, xd::Source*& from, uint64_t& offset) -> int {
      const xd::PackEntry& e = tree.entries[i];
      if (e.dir || e.size == 0) return 0;
      // Indices in the copied tree are those of the writer's own, so the map still fits. The data
      // functions are called again for each write, so they must be able to start over.
      auto it = writer->files.find(i);
      if (it == writer->files.end() || it->second.data == nullptr) return EINVAL;
      file = std::make_unique<DataSource>(it->second.data, it->second.context, e.size);
      from = file.get();
      offset = 0;
      return 0;
    });
  });
}

}  // extern "C"
