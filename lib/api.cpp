// The library's way in (xdimage/xdimage.h), on the layers the tools use.
#include "xdimage/xdimage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "examine.h"
#include "format.h"
#include "open.h"
#include "pack_text.h"
#include "reader.h"
#include "scan.h"
#include "sink.h"
#include "source/source.h"
#include "writer.h"
#include "xbe.h"

namespace xd {

// Words one problem found by LayOut. `other` is used for SameName alone, where both paths must be
// named; every other kind starts with `path`. p.value is a byte count and is printed for
// FileTooLarge and TableTooLarge.
std::string PackProblemText(const PackProblem& p, const std::string& path, const std::string& other) {
  switch (p.kind) {
    case PackProblemKind::NameEmpty: return path + ": its name is empty";
    case PackProblemKind::NameTooLong: return path + ": its name is longer than 255 bytes";
    case PackProblemKind::NameSeparator:
      return path + ": its name holds '\\' or '/', which readers take for a separator";
    case PackProblemKind::NameZero: return path + ": its name holds a zero byte";
    case PackProblemKind::NameDot: return path + ": its name is \".\" or \"..\"";
    case PackProblemKind::SameName:
      return other + " and " + path + ": names in one directory must differ once upper-cased";
    case PackProblemKind::FileTooLarge:
      return path + ": " + std::to_string(p.value) + " bytes; an image holds files of less than 4 GiB";
    case PackProblemKind::TableTooLarge:
      return path + ": its table would take " + std::to_string(p.value) +
             " bytes, and links reach only entries in its first 256 KiB";
    case PackProblemKind::ImageTooLarge:
      return path + ": the image would pass the 8 TiB that 32-bit sector numbers reach";
  }
  return path;
}

// Turns entry indices into paths for the overload above. p.other is looked up just for SameName;
// for the other kinds it is not read, so it need not hold a valid index.
std::string PackProblemText(const PackTree& tree, const PackProblem& p) {
  return PackProblemText(p, PackPath(tree, p.entry, '/'),
                         p.kind == PackProblemKind::SameName ? PackPath(tree, p.other, '/') : std::string());
}

// Names the step at which the writing stopped, with the system's reason after it. When o.error is
// 0 there is no system error and `why` stays empty; SourceShort and TooLarge tell their reason
// without it. entry and entrySize matter for the Open, Read and SourceShort steps.
std::string PackOutcomeText(const PackOutcome& o, const std::string& out, const std::string& entry,
                            uint64_t entrySize) {
  const std::string why = o.error != 0 ? SourceErrorText(o.error) : std::string();
  switch (o.step) {
    case PackStep::Done: return std::string();
    case PackStep::CreateTemp: return "creating a temporary file beside " + out + ": " + why;
    case PackStep::Write: return "writing " + o.tempPath + ": " + why;
    case PackStep::Open: return "opening " + entry + ": " + why;
    case PackStep::Read: return "reading " + entry + ": " + why;
    case PackStep::SourceShort:
      return "reading " + entry + ": it ended after " + std::to_string(o.copied) + " of " +
             std::to_string(entrySize) + " bytes";
    case PackStep::Sync: return "flushing " + o.tempPath + " to stable storage: " + why;
    case PackStep::Rename: return "renaming " + o.tempPath + " to " + o.target + ": " + why;
    case PackStep::TooLarge: return "writing " + out + ": a CCI file holds less than 8 GiB";
  }
  return why;
}

std::string PackOutcomeText(const PackTree& tree, const PackOutcome& o, const std::string& out) {
  // Index 0 is the root, so an outcome with entry 0 names no file. The bounds test must come
  // before tree.entries is indexed below.
  const bool named = o.entry != 0 && o.entry < tree.entries.size();
  return PackOutcomeText(o, out, named ? PackPath(tree, o.entry, '/') : std::string(),
                         named ? tree.entries[o.entry].size : 0);
}

}  // namespace xd

namespace xdimage {

const char* Version() { return XDIMAGE_VERSION; }

namespace {

// A failure may come without a system error, such as a Verdict refused with error 0. It is given
// kCorrupt here, so that no failure goes out with code 0.
Status Fail(int code, std::string message) { return Status{code == 0 ? kCorrupt : code, std::move(message)}; }

// Shared by Next and Find, so an entry looks the same whichever way it was reached. size and
// sector are passed on as the directory holds them; Read later places and bounds its data by these
// two.
Entry MakeEntry(const xd::DirEnt& ent, const std::string& path) {
  Entry e;
  e.path = xd::SlashedPath(path);
  e.directory = xd::IsDirectory(ent);
  e.size = ent.size;
  e.sector = ent.sector;
  return e;
}

}  // namespace

// The walker keeps a pointer to `image` beside it, so an Impl must stay at one address while a
// walk is on. It lives on the heap for that: moving an Image hands over the pointer and leaves the
// Impl where it is.
struct Image::Impl {
  xd::Image image;
  xd::VolumeDescriptor vd;
  std::string path;
  xd::Walker walker;
};

Image::Image() = default;
Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;

bool Image::IsOpen() const { return impl_ != nullptr; }

// Lets go of the image held before anything else, so a failed Open leaves the object closed and
// not on its old image. The new Impl stays in a local until the verdict is in; impl_ is set for an
// accepted file alone, which is what IsOpen tells. A walk is started at once, so Next can follow
// directly.
Status Image::Open(const std::string& path) {
  impl_.reset();
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
  if (!impl) return Fail(ENOMEM, "out of memory");
  impl->path = path;
  const xd::Verdict v = xd::OpenAndJudge(path, xd::Acceptance::Readable, impl->image, impl->vd);
  if (!v.taken) return Fail(v.error, v.failure);
  impl_ = std::move(impl);
  StartWalk();
  return Status();
}

// Gathers the facts anew on each call. With no image open it returns a default ImageInfo. When the
// title could not be read, t.reason is set and the other title fields keep their defaults, so a
// caller must look at t.known first.
ImageInfo Image::Info() {
  ImageInfo info;
  if (!impl_) return info;
  const xd::InfoFacts f = xd::GatherInfo(impl_->image, impl_->vd, impl_->path);
  info.kind = xd::ImageKindName(f.kind);
  info.container = xd::ContainerKindName(f.containerKind);
  info.parts = f.parts;
  info.storedBytes = f.stored;
  info.imageBytes = f.fileSize;
  info.filesystemOffset = f.base;
  info.rootSector = f.rootSector;
  info.rootSize = f.rootSize;
  info.created = f.fileTime;
  info.createdText = f.fileTime == 0 ? "not set" : xd::FileTimeText(f.fileTime);
  Title& t = info.title;
  t.known = f.title.ok;
  t.reason = f.title.reason;
  if (t.known) {
    t.name = f.title.title.name;
    t.id = f.title.title.id;
    t.idText = xd::TitleIdText(t.id);
    t.idHex = xd::TitleIdHex(t.id);
    t.regions = f.title.title.regions;
    t.regionsText = xd::RegionsText(t.regions);
    t.disc = f.title.title.disc;
    t.version = f.title.title.version;
  }
  return info;
}

// Puts the walk back to the root table; a walk under way is dropped, since an Image has one
// walker.
void Image::StartWalk() {
  if (!impl_) return;
  impl_->walker = xd::Walker();
  impl_->walker.image = &impl_->image;
  // This count is kept on the image and not in the walker, so a fresh walker alone would go on
  // from what earlier walks had added.
  impl_->image.treeUnitsVisited = 0;
  const xd::VolumeDescriptor& vd = impl_->vd;
  // With either field 0 there is no root table to read, and the walker is left without one. The
  // sector is widened before the product: with 2048-byte sectors, sector 3,000,000 lies at byte
  // 6,144,000,000, which 32 bits cannot hold.
  if (vd.rootSector != 0 && vd.rootSize != 0)
    xd::WalkTable(impl_->walker, impl_->image, uint64_t{vd.rootSector} * xd::kSectorSize, vd.rootSize, "");
}

// Gives one item per call: true with an entry or a problem, false when the walk is over or no
// image is open. A problem does not end the walk; the caller may call again for the items after
// it.
bool Image::Next(WalkStep& step) {
  if (!impl_) return false;
  xd::WalkItem item;
  if (!xd::NextItem(impl_->walker, item)) return false;
  // Cleared first, or a problem flag and message from the caller's last step would stay on beside
  // a good entry.
  step = WalkStep();
  switch (item.event) {
    case xd::WalkEvent::File:
    case xd::WalkEvent::Directory:
      step.entry = MakeEntry(item.ent, item.path);
      return true;
    case xd::WalkEvent::EmptyDir:
      // A directory whose table holds only padding was handed out as a
      // Directory already.
      if (item.entered) return Next(step);
      step.entry = MakeEntry(item.ent, item.path);
      return true;
    default:
      item.path = xd::ShownPath(item.path);
      step.problem = true;
      step.message = xd::TrimNewlines(xd::WalkProblemText(item));
      return true;
  }
}

Status Image::Find(const std::string& path, Entry& entry) {
  if (!impl_) return Fail(EBADF, "no image is open");
  const std::vector<std::string> parts = xd::SplitImagePath(path);
  // A path without names means the root. No directory entry describes the root, so its Entry is
  // made from the volume descriptor.
  if (parts.empty()) {
    entry = Entry{"/", true, impl_->vd.rootSize, impl_->vd.rootSector};
    return Status();
  }
  xd::DirEnt ent;
  uint64_t entryOffset = 0;
  std::string parentPath;
  size_t failedAt = 0;
  const xd::LookupResult r =
      xd::LookUpPath(impl_->image, impl_->vd, parts, ent, entryOffset, parentPath, failedAt);
  if (r == xd::LookupResult::Found) {
    // The two are joined without a separator, so this counts on parentPath ending in one, or being
    // empty for an entry in the root.
    entry = MakeEntry(ent, parentPath + xd::OutputName(ent.name));
    return Status();
  }
  if (r == xd::LookupResult::Unsafe) return Fail(kCorrupt, "unsafe path " + path);
  return Fail(ENOENT, "not found in the image: " + path);
}

// Reads up to n bytes of a file from `offset` on. Reading at or past the end is a success with
// *got 0, so a caller can loop until nothing comes.
Status Image::Read(const Entry& file, uint64_t offset, void* buf, size_t n, size_t* got) {
  if (got != nullptr) *got = 0;
  if (!impl_) return Fail(EBADF, "no image is open");
  if (file.directory) return Fail(EISDIR, file.path + " is a directory");
  if (offset >= file.size) return Status();
  // Cut to what the file still has: with a size of 5000, offset 4096 and n 4096, want is 904. The
  // test above keeps the subtraction from wrapping round.
  const uint64_t want = std::min<uint64_t>(n, file.size - offset);
  const uint64_t at = uint64_t{file.sector} * xd::kSectorSize + offset;
  int err = 0;
  const int64_t r = xd::ReadImage(impl_->image, buf, static_cast<size_t>(want),
                                  impl_->image.base + at, &err);
  if (r < 0)
    return Fail(err, "reading " + file.path + " at byte " + std::to_string(offset) + ": " +
                         xd::SourceErrorText(err));
  // Set before the test for a short read, so a caller told kCorrupt still learns how many bytes at
  // the front of buf are good.
  if (got != nullptr) *got = static_cast<size_t>(r);
  if (static_cast<uint64_t>(r) < want)
    return Fail(kCorrupt, "the data of " + file.path + " is cut short by the end of the image");
  return Status();
}

// Counts findings and hands them to `finding`, which may be empty when just the count is wanted.
// The Status tells whether the check ran; damage shows in the count alone.
Status Image::Check(const std::function<void(const Finding&)>& finding, uint64_t* count) {
  if (!impl_) return Fail(EBADF, "no image is open");
  uint64_t n = 0;
  const int status = xd::CheckImage(impl_->image, impl_->vd, impl_->path, [&](const xd::CheckLine& line) {
    if (line.kind == xd::CheckLine::Kind::Summary) return;
    if (line.kind == xd::CheckLine::Kind::NotShown) {
      // One such line stands for many findings held back: 100 lines shown and one NotShown with
      // count 23 make 123. The callback is not told of them.
      n += line.count;
      return;
    }
    ++n;
    if (finding) finding(Finding{line.where, line.byte, line.what});
  });
  if (count != nullptr) *count = n;
  (void)status;
  return Status();
}

// ---- writing ---------------------------------------------------------------------

namespace {

xd::SinkOptions SinkFrom(const WriteOptions& o) {
  xd::SinkOptions s;
  s.format = o.cci ? xd::OutputFormat::Cci : xd::OutputFormat::Iso;
  s.splitBytes = o.splitBytes;
  // Values out of range are moved to the nearest end: level 0 becomes 1 and 20 becomes 12. Below,
  // 0 threads become 1.
  s.level = std::clamp(o.level, 1, 12);
  s.threads = std::max(1u, o.threads);
  return s;
}

// The last step of both writers below. The tree is laid out before the output is touched, so a
// tree that cannot become an image is refused with nothing written. Just the first problem is
// told.
Status WriteTree(xd::PackTree& tree, const std::string& out, const WriteOptions& options,
                 const xd::PackSource& source) {
  xd::PackLayout layout;
  const std::vector<xd::PackProblem> problems = xd::LayOut(tree, layout);
  if (!problems.empty()) return Fail(kCorrupt, xd::PackProblemText(tree, problems.front()));
  const xd::PackOutcome o =
      xd::WritePackedImage(out, tree, layout, options.created, source, SinkFrom(options));
  if (o.step != xd::PackStep::Done) return Fail(o.error, xd::PackOutcomeText(tree, o, out));
  return Status();
}

// A file's bytes as a caller's function hands them out.
class CallbackSource : public xd::Source {
 public:
  // Keeps a reference and no copy, so the caller's entry must outlive the source. WriteImage meets
  // this, as its entries stay put until it returns.
  CallbackSource(const NewEntry& e) : entry_(e) { size = e.size; }
  int64_t ReadAt(void* buf, size_t n, uint64_t offset, int* err) override {
    if (offset >= size) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    // There is no way to report a short read here: the caller's function must fill all n bytes or
    // fail, since n is returned as the count below.
    Status s = entry_.read(offset, buf, n);
    if (!s.ok()) {
      *err = s.code;
      return -1;
    }
    return static_cast<int64_t>(n);
  }
  const std::vector<xd::SourcePart>& Parts() const override { return parts_; }

 private:
  const NewEntry& entry_;
  std::vector<xd::SourcePart> parts_;
};

// The path of a new entry below the root, with the '/' it starts or ends
// with taken off; each name between the '/' must be one the reader takes as
// it is (FaultOfName). A path of no names is refused as an empty name.
Status EntryPath(const NewEntry& e, std::string& path) {
  path = e.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Goes name by name, the last one included: "/a//b/" is trimmed to "a//b" and gives "a", then an
  // empty name, which is refused. The loop leaves once a name ends at the end of the path.
  size_t start = 0;
  while (true) {
    const size_t sep = std::min(path.find('/', start), path.size());
    const xd::NameFault fault = xd::FaultOfName(path.substr(start, sep - start));
    if (fault != xd::NameFault::None)  // a separator here is a backslash
      return Fail(kCorrupt, "the entry " + xd::QuotedName(e.path) + ": " + xd::NameFaultText(fault));
    if (sep == path.size()) return Status();
    start = sep + 1;
  }
}

}  // namespace

Status WriteImageFromDirectory(const std::string& dir, const std::string& out,
                               const WriteOptions& options,
                               const std::function<void(const std::string&)>& skipped) {
  std::string root = dir;
  if (root.empty() || !xd::IsSep(root.back())) root += xd::kSep;
  xd::PackTree tree = xd::NewPackTree();
  // Keeps the first directory that could not be listed. The pack is given up for it before
  // anything is written, as the image would otherwise lack that directory's files.
  Status listFailed;
  xd::ScanTree(root, tree, [&](const xd::ScanNote& n) {
    if (n.kind == xd::ScanNote::ListFailed && listFailed.ok())
      listFailed = Fail(n.error, "reading the directory " + n.path + ": " + xd::SourceErrorText(n.error));
    else if (skipped)
      skipped(n.path);
  });
  if (!listFailed.ok()) return listFailed;
  // Owns the file being read while the writer uses the bare pointer in `from`, so it must live
  // until WriteTree returns. One file is open at a time: opening the next closes this one.
  std::unique_ptr<xd::Source> file;
  xd::PackSource source;
  source.open = [&](uint32_t i, xd::Source*& from, uint64_t& offset) -> int {
    const xd::PackEntry& e = tree.entries[i];
    if (e.dir || e.size == 0) return 0;
    file.reset();
    if (int err = xd::OpenPlainFile(root + xd::PackPath(tree, i, xd::kSep), file); err != 0) return err;
    from = file.get();
    offset = 0;
    return 0;
  };
  return WriteTree(tree, out, options, source);
}

// Builds the tree from a list in which directories need not be named or come first. A path given
// twice is not looked for here; WriteTree refuses what LayOut reports.
Status WriteImage(const std::vector<NewEntry>& entries, const std::string& out,
                  const WriteOptions& options) {
  xd::PackTree tree = xd::NewPackTree();
  std::map<std::string, uint32_t> dirs{{"", 0}};
  // The directory at a path, made along with those above it.
  auto dirAt = [&](const std::string& path) {
    // Goes down from the root with each longer prefix as the key: "a/b" looks up "a", then "a/b",
    // and adds those not there yet under the last one found. The same directory is thus made once,
    // however many files name it.
    uint32_t d = 0;
    size_t start = 0;
    while (start < path.size()) {
      size_t sep = path.find('/', start);
      if (sep == std::string::npos) sep = path.size();
      const std::string sofar = path.substr(0, sep);
      if (sep > start) {
        auto it = dirs.find(sofar);
        if (it == dirs.end()) it = dirs.emplace(sofar, xd::AddPackEntry(tree, d, path.substr(start, sep - start), true)).first;
        d = it->second;
      }
      start = sep + 1;
    }
    return d;
  };
  std::vector<const NewEntry*> byIndex(1, nullptr);
  for (const NewEntry& e : entries) {
    std::string path;
    if (Status s = EntryPath(e, path); !s.ok()) return s;
    if (e.directory) {
      dirAt(path);
      continue;
    }
    const size_t slash = path.rfind('/');
    const uint32_t parent = slash == std::string::npos ? 0 : dirAt(path.substr(0, slash));
    const uint32_t i = xd::AddPackEntry(tree, parent, path.substr(slash == std::string::npos ? 0 : slash + 1),
                                        false, e.size);
    // Slots of directories added in between stay null. This counts on AddPackEntry giving rising
    // indices: a lower one would cut off slots filled before.
    byIndex.resize(i + 1, nullptr);
    byIndex[i] = &e;
  }
  std::unique_ptr<CallbackSource> file;
  xd::PackSource source;
  source.open = [&](uint32_t i, xd::Source*& from, uint64_t& offset) -> int {
    const xd::PackEntry& e = tree.entries[i];
    if (e.dir || e.size == 0) return 0;
    // An entry with bytes but no read function fails here, when its turn comes, and not when the
    // list is taken in.
    if (i >= byIndex.size() || byIndex[i] == nullptr || !byIndex[i]->read) return EINVAL;
    file = std::make_unique<CallbackSource>(*byIndex[i]);
    from = file.get();
    offset = 0;
    return 0;
  };
  return WriteTree(tree, out, options, source);
}

}  // namespace xdimage
