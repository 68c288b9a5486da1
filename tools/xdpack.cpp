// xdpack: the command line, the tree to be packed (read from a directory on
// disk, or from the walk of another image), the lines it prints and the exit
// status. The image itself is laid out and written by writer.cpp.
#include "xdpack.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

#include "cli.h"
#include "format.h"
#include "host.h"
#include "progress.h"
#include "reader.h"
#include "writer.h"

#ifndef XD_VERSION
// Stands in when the build defines no version, so that --version still has something to print.
#define XD_VERSION "0"
#endif

namespace xd {

void PrintPackUsage() {
  HostPrint("\nxdpack - writes Xbox DVD filesystem (XDVDFS) images\n");
  HostPrint("Usage:\n");
  HostPrint("  xdpack SRC_DIR IMAGE\n");
  HostPrint("  xdpack IMAGE_IN IMAGE_OUT\n");
}

namespace {

enum OptionId { kHelp, kVersion, kQuiet, kNoProgress };

// Each row gives the long name, the short letter (0 for none), whether the option takes a value,
// and the id that PackRun switches on. A new option needs a row here, an OptionId and a case
// there.
const std::vector<OptionSpec> kOptions = {
    {"help", 'h', false, kHelp},
    {"version", 'V', false, kVersion},
    {"quiet", 'q', false, kQuiet},
    {"no-progress", 0, false, kNoProgress},
};

void PrintHelp() {
  HostPrint(
      "Usage: xdpack [OPTION]... SRC_DIR IMAGE\n"
      "  or:  xdpack [OPTION]... IMAGE_IN IMAGE_OUT\n"
      "Writes a bare Xbox DVD filesystem (XDVDFS) image of the directory tree below\n"
      "SRC_DIR, or of the tree an image holds (a bare image or a full-disc dump,\n"
      "XGD1, XGD2 or XGD3), trimmed to its last used sector.\n"
      "\n"
      "  -q, --quiet         no \"Adding\" lines; failures are still printed\n"
      "      --no-progress   no progress line on standard error (it is shown only\n"
      "                      when standard error is a terminal)\n"
      "  -h, --help          this text\n"
      "  -V, --version       the version\n"
      "\n"
      "The image is written to a temporary file beside IMAGE and renamed to IMAGE\n"
      "only once it is complete and flushed: a failed run leaves no image behind.\n"
      "Symbolic links and special files are left out and reported. The image's\n"
      "creation time is SOURCE_DATE_EPOCH when set, else the input image's for a\n"
      "rewrite, else the current time.\n"
      "\n"
      "Options may stand anywhere; '--' ends them.\n"
      "\n"
      "Exit status: 0 when the image holds everything, 1 when anything was left\n"
      "out or no image could be written, 2 for a usage error.\n");
}

// Returns 2, so that a caller can tell a mistyped command from a run that left something out or
// wrote no image, both of which end with 1.
int UsageError(const std::string& what) {
  HostPrintError("xdpack: %s\nTry 'xdpack --help' for more information.\n", what.c_str());
  return 2;
}

// What one run carries along.
struct PackRunState {
  // Entries are referred to by their index in tree.entries, and index 0 is the root. NewPackTree
  // must have filled it before a scan or a walk adds anything.
  PackTree tree;
  bool quiet = false;
  bool failed = false;  // something was left out
  Progress progress;
  // SRC_DIR as typed, ending with the separator; empty for a rewrite.
  std::string srcRoot;
  // A rewrite's input.
  bool rewrite = false;
  Image image;
  // IMAGE, when a file stands there already: its last name and identity, so
  // that a directory scan leaves it out.
  bool outputExists = false;
  // The bare name is kept beside the identity as a cheap first test: a scan opens a file to learn
  // its identity only when the names agree.
  std::string outputName;
  HostFileId outputId;
  std::unique_ptr<Source> source;  // the file being copied from, for a directory's pack
};

// Where an entry comes from, for a person: its path below SRC_DIR as the host
// joins it, or its path in IMAGE_IN with '/' between names. Directories end
// with the separator.
std::string SourcePath(const PackRunState& s, uint32_t i) {
  const PackEntry& e = s.tree.entries[i];
  // ScanDirectory lists the returned path and appends child names straight to it, so a directory's
  // path has to end with the separator. The root is exempt from the appending below because
  // srcRoot ends with one already.
  std::string path = s.rewrite ? PackPath(s.tree, i, '/') : s.srcRoot + PackPath(s.tree, i, kSep);
  if (e.dir && i != 0) path += s.rewrite ? '/' : kSep;
  if (s.rewrite && i == 0) path = "/";
  return path;
}

// Both halves are needed, since an inode number is unique only within its device.
bool SameFile(const HostFileId& a, const HostFileId& b) { return a.dev == b.dev && a.ino == b.ino; }

// ---- the tree of a directory on disk ---------------------------------------------------

void ScanDirectory(PackRunState& s) {
  // Index 0 is the root entry, which stands for SRC_DIR itself.
  std::vector<uint32_t> todo{0};
  std::vector<HostDirEntry> list;
  while (!todo.empty()) {
    const uint32_t d = todo.back();
    todo.pop_back();
    const std::string dirPath = SourcePath(s, d);
    if (int err = HostListDir(dirPath, list); err != 0) {
      HostPrint("ERROR reading the directory %s: %s\n", dirPath.c_str(), HostErrorText(err).c_str());
      s.failed = true;
      // The directory's entry was added when its parent was listed, so it stays in the tree
      // without children.
      continue;
    }
    // Reported in the order of their names, whatever order the host lists them in.
    std::sort(list.begin(), list.end(),
              [](const HostDirEntry& a, const HostDirEntry& b) { return a.name < b.name; });
    for (const HostDirEntry& e : list) {
      const std::string path = dirPath + e.name;
      switch (e.kind) {
        case HostKind::File:
          if (s.outputExists && e.name == s.outputName) {
            // The image being replaced is not packed into its successor.
            Fd f;
            HostFileId id;
            // The continue goes to the next entry of the for loop, past AddPackEntry. A file that
            // has the output's name but another identity, such as one in a subdirectory, is packed
            // as usual, and so is one that cannot be opened here. Leaving the old image out does
            // not count as a failure.
            if (HostOpenRead(path, f, &id) == 0 && SameFile(id, s.outputId)) continue;
          }
          // The size recorded here fixes the layout before any data is read; a file that turns out
          // shorter when copied ends the run as PackStep::SourceShort.
          AddPackEntry(s.tree, d, e.name, false, e.size);
          break;
        case HostKind::Directory:
          todo.push_back(AddPackEntry(s.tree, d, e.name, true));
          break;
        case HostKind::Link:
          HostPrint("Skipping symbolic link %s: links are not followed\n", path.c_str());
          s.failed = true;
          break;
        default:
          HostPrint("Skipping %s: not a regular file or directory\n", path.c_str());
          s.failed = true;
          break;
      }
    }
  }
}

// ---- the tree of an image ------------------------------------------------------------

// Puts one item of the walk into the tree. Its path is in output form: names
// that hold '\' or '/' were split there, so they become nested directories,
// the tree xdunpack would extract. Empty components and "." add nothing.
void AddWalkItem(PackRunState& s, std::unordered_map<std::string, uint32_t>& dirs,
                 const WalkItem& item) {
  const bool isFile = item.event == WalkEvent::File;
  std::vector<std::string> parts;
  size_t start = 0;
  // The test is <= so that the piece after the last separator is handled too. For "a/b" start goes
  // 0, 2, 4 and yields "a" and "b"; for "a/" it goes 0, 2, 3, and the empty second piece is
  // dropped.
  while (start <= item.path.size()) {
    size_t sep = item.path.find(kSep, start);
    if (sep == std::string::npos) sep = item.path.size();
    std::string part = item.path.substr(start, sep - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = sep + 1;
  }
  // This return also protects the subtraction below: for a file, parts.size() - 1 would wrap round
  // if parts were empty. A directory without parts is the root and adds nothing.
  if (isFile && parts.empty()) {
    HostPrint("Leaving out a file without a name in %s\n",
              item.path.empty() ? "/" : item.path.c_str());
    s.failed = true;
    return;
  }
  // Descends from the root one name at a time, creating the directories that are not there yet.
  // For the file "a/b/c" the loop handles "a" and "b", and "c" is added as a file at the end.
  uint32_t dir = 0;
  const size_t dirParts = isFile ? parts.size() - 1 : parts.size();
  for (size_t k = 0; k < dirParts; ++k) {
    // Directories are found by their exact bytes: names that differ in case
    // only are two directories, refused when laid out.
    std::string key(reinterpret_cast<const char*>(&dir), sizeof dir);
    // The key is the parent's index as raw bytes followed by the name. The index has a fixed
    // width, so two different pairs of parent and name cannot give the same key, and equal names
    // under different parents stay apart.
    key += parts[k];
    const auto found = dirs.find(key);
    if (found != dirs.end()) {
      dir = found->second;
    } else {
      dir = AddPackEntry(s.tree, dir, parts[k], true);
      dirs.emplace(std::move(key), dir);
    }
  }
  if (!isFile) return;
  uint64_t size = item.ent.size;
  const uint64_t offset = uint64_t{item.ent.sector} * kSectorSize;
  // The offset is tested first because the subtraction is unsigned and would wrap for data that
  // starts past the end. With an image of 10000 bytes, a file of 5000 bytes at offset 8192 keeps
  // 1808; at offset 12000 it keeps none.
  const uint64_t held = offset >= s.image.size ? 0 : std::min(size, s.image.size - offset);
  if (held < size) {
    const std::string path = ShownPath(item.path);
    HostPrint("Data of %s is cut short by the end of the image: %llu of %llu bytes kept\n",
              path.c_str(), static_cast<unsigned long long>(held),
              static_cast<unsigned long long>(size));
    s.failed = true;
    // The entry takes the shortened size, so the layout and the later copy ask only for bytes the
    // input has.
    size = held;
  }
  // The offset counts from the start of the filesystem, not of the input file; the open callback
  // in PackRun adds the image's base to it.
  AddPackEntry(s.tree, dir, parts.back(), false, size, offset);
}

// Feeds the walk of the input's root table into the tree. One map of known directories serves the
// whole walk, so files met at different times under one path land in the same directory entry.
void WalkInput(PackRunState& s, const VolumeDescriptor& vd) {
  if (vd.rootSector == 0 || vd.rootSize == 0) return;  // an empty root
  Walker walker;
  WalkTable(walker, s.image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, "");
  std::unordered_map<std::string, uint32_t> dirs;
  WalkItem item;
  while (NextItem(walker, item)) {
    switch (item.event) {
      case WalkEvent::File:
      // An empty directory has no file whose path would create it, so it is added by its own
      // event.
      case WalkEvent::EmptyDir:
        AddWalkItem(s, dirs, item);
        break;
      case WalkEvent::Directory:
        // Its directory comes into being through what it holds, as when
        // xdunpack extracts it: one whose every entry is refused is left out.
        break;
      // The other events are problems in the input. They are reported and the walk goes on, so the
      // rest is still packed, but the run ends with status 1.
      default:
        item.path = ShownPath(item.path);
        ReportWalkProblem(item);
        s.failed = true;
        break;
    }
  }
}

// ---- messages --------------------------------------------------------------------------

void ReportProblem(const PackRunState& s, const PackProblem& p) {
  const std::string path = SourcePath(s, p.entry);
  const char* at = path.c_str();
  switch (p.kind) {
    case PackProblemKind::NameEmpty:
      HostPrint("Refusing %s: its name is empty\n", at);
      break;
    case PackProblemKind::NameTooLong:
      HostPrint("Refusing %s: its name is longer than 255 bytes\n", at);
      break;
    case PackProblemKind::NameSeparator:
      HostPrint("Refusing %s: its name holds '\\' or '/', which readers take for a separator\n", at);
      break;
    case PackProblemKind::NameZero:
      HostPrint("Refusing %s: its name holds a zero byte\n", at);
      break;
    case PackProblemKind::SameName:
      HostPrint("Refusing %s and %s: names in one directory must differ once upper-cased\n",
                SourcePath(s, p.other).c_str(), at);
      break;
    case PackProblemKind::FileTooLarge:
      HostPrint("Refusing %s: %llu bytes; an image holds files of less than 4 GiB\n", at,
                static_cast<unsigned long long>(p.value));
      break;
    case PackProblemKind::TableTooLarge:
      HostPrint("Refusing %s: its table would take %llu bytes, and links reach only entries in "
                "its first 256 KiB\n",
                at, static_cast<unsigned long long>(p.value));
      break;
    case PackProblemKind::ImageTooLarge:
      HostPrint("Refusing %s: the image would pass the 8 TiB that 32-bit sector numbers reach\n", at);
      break;
  }
}

void ReportOutcome(const PackRunState& s, const PackOutcome& o, const std::string& imagePath) {
  // Entry 0 is the root, which has no data to open or read, so it serves here as "no source
  // entry". An error of 0 likewise leaves the reason empty, as SourceShort does not print one.
  const std::string source = o.entry != 0 ? SourcePath(s, o.entry) : std::string();
  const std::string why = o.error != 0 ? HostErrorText(o.error) : std::string();
  switch (o.step) {
    case PackStep::Done:
      break;
    case PackStep::CreateTemp:
      HostPrint("ERROR creating a temporary file beside %s: %s\n", imagePath.c_str(), why.c_str());
      break;
    case PackStep::Write:
      HostPrint("ERROR writing %s: %s\n", o.tempPath.c_str(), why.c_str());
      break;
    case PackStep::Open:
      HostPrint("ERROR opening %s: %s\n", source.c_str(), why.c_str());
      break;
    case PackStep::Read:
      HostPrint("ERROR reading %s: %s\n", source.c_str(), why.c_str());
      break;
    case PackStep::SourceShort:
      HostPrint("ERROR reading %s: it ended after %llu of %llu bytes\n", source.c_str(),
                static_cast<unsigned long long>(o.copied),
                static_cast<unsigned long long>(s.tree.entries[o.entry].size));
      break;
    case PackStep::Sync:
      HostPrint("ERROR flushing %s to stable storage: %s\n", o.tempPath.c_str(), why.c_str());
      break;
    case PackStep::Rename:
      HostPrint("ERROR renaming %s to %s: %s\n", o.tempPath.c_str(), imagePath.c_str(), why.c_str());
      break;
  }
}

int NoImage() {
  HostPrint("\nNo image written.\n");
  return 1;
}

// The creation time from SOURCE_DATE_EPOCH (seconds since 1970), so that a
// build can be repeated byte for byte. False when it is set but not a number.
bool SourceDateEpoch(bool& set, uint64_t& fileTime) {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  // A variable that is set but empty counts as not set, so the run falls back to the input's time
  // or the clock.
  set = text != nullptr && *text != '\0';
  if (!set) return true;
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  // The end test rejects "12x". The test of the first character rejects "-5", "+5" and " 5", which
  // strtoll would accept.
  if (*end != '\0' || *text < '0' || *text > '9') return false;
  fileTime = FileTimeFromUnix(seconds);
  return true;
}

}  // namespace

// Checks the arguments, builds the tree from a directory or an image, lays it out, and only then
// writes. Each stage relies on the one before: the output's identity must be known before the
// scan, and the layout must be free of problems before WritePackedImage runs. Errors found before
// writing leave through NoImage.
int PackRun(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    PrintPackUsage();
    return 0;
  }
  const ParsedArgs args = ParseArgs(std::vector<std::string>(argv.begin() + 1, argv.end()), kOptions);
  if (!args.error.empty()) return UsageError(args.error);
  PackRunState s;
  bool noProgress = false;
  for (const ParsedOption& p : args.options) {
    switch (p.id) {
      // Options are acted on in the order given, so --help or --version ends the run before the
      // operands are looked at.
      case kHelp: PrintHelp(); return 0;
      case kVersion: HostPrint("xdpack %s\n", XD_VERSION); return 0;
      case kQuiet: s.quiet = true; break;
      case kNoProgress: noProgress = true; break;
    }
  }
  if (args.operands.empty()) return UsageError("no SRC_DIR or IMAGE_IN given");
  if (args.operands.size() < 2) return UsageError("no IMAGE to write given");
  if (args.operands.size() > 2) return UsageError("unexpected argument '" + args.operands[2] + "'");
  bool epochSet = false;
  uint64_t fileTime = 0;
  if (!SourceDateEpoch(epochSet, fileTime))
    return UsageError("SOURCE_DATE_EPOCH is not a number of seconds");
  if (!epochSet) fileTime = FileTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));

  const std::string& input = args.operands[0];
  const std::string& imagePath = args.operands[1];
  if (HostIsDir(imagePath, imagePath.size())) {
    HostPrint("Refusing to write the image over the directory %s\n", imagePath.c_str());
    return NoImage();
  }
  {
    Fd existing;
    // Failing to open IMAGE is no error here: usually it does not exist yet. The identity is used
    // twice, to leave the old image out of a directory scan and to refuse a rewrite onto its own
    // input.
    s.outputExists = HostOpenRead(imagePath, existing, &s.outputId) == 0;
    // Steps back to just after the last separator: for "out/game.iso" name stops at 4, giving
    // "game.iso". Without a separator it reaches 0 and the whole path is the name.
    size_t name = imagePath.size();
    while (name > 0 && !IsSep(imagePath[name - 1])) --name;
    s.outputName = imagePath.substr(name);
  }

  s.tree = NewPackTree();
  // Whatever is not a directory is taken for an image, so a mistyped SRC_DIR is reported by the
  // failure to open it.
  s.rewrite = !HostIsDir(input, input.size());
  if (!s.rewrite) {
    s.srcRoot = input;
    if (!IsSep(s.srcRoot.back())) s.srcRoot += kSep;
    ScanDirectory(s);
  } else {
    if (OpenImage(input, s.image) != 0) {
      HostPrint("%s", OpenFailureLine(s.image, input).c_str());
      return NoImage();
    }
    // Comparing identities instead of paths also catches the same file reached by another spelling
    // or a hard link. It has to wait until OpenImage has filled in the input's identity.
    if (s.outputExists && SameFile(s.outputId, s.image.id)) {
      HostPrint("Refusing to write the image over its own input %s\n", imagePath.c_str());
      return NoImage();
    }
    VolumeDescriptor vd;
    const FindResult found = FindFilesystem(s.image, vd);
    if (found == FindResult::ReadError) {
      HostPrint("Error opening %s\n", input.c_str());
      return NoImage();
    }
    if (found == FindResult::TooShort) {
      HostPrint("%s is too short to be an XDVDFS image: it ends before its volume descriptor\n",
                input.c_str());
      return NoImage();
    }
    if (found == FindResult::Unsigned) {
      HostPrint("%s holds no XDVDFS filesystem: no volume descriptor signature found\n",
                input.c_str());
      return NoImage();
    }
    // A rewrite keeps the image's own creation time: the same input gives
    // the same bytes on every run.
    if (!epochSet) fileTime = vd.fileTime;
    WalkInput(s, vd);
  }

  PackLayout layout;
  // The problems come back as a list, so one run reports them together. Nothing has been written
  // at this point.
  const std::vector<PackProblem> problems = LayOut(s.tree, layout);
  if (!problems.empty()) {
    for (const PackProblem& p : problems) ReportProblem(s, p);
    return NoImage();
  }

  PackSource source;
  // Tells the writer where entry i's data begins, and returns 0 or the host's error. For a
  // directory or an empty file it returns before setting from or offset, as there is nothing to
  // copy.
  source.open = [&s](uint32_t i, Source*& from, uint64_t& offset) -> int {
    const PackEntry& e = s.tree.entries[i];
    const std::string path = SourcePath(s, i);
    if (!s.quiet) HostPrint("Adding %s\n", path.c_str());
    if (e.dir || e.size == 0) return 0;
    if (s.rewrite) {
      from = s.image.source.get();
      // In a full-disc dump the filesystem starts at base: with a base of 4096 and e.source 8192,
      // reading starts at byte 12288 of the input.
      offset = s.image.base + e.source;
      return 0;
    }
    // Lets go of the previous file before the next is opened, so a large tree does not hold many
    // files open. The writer gets a bare pointer; s.source keeps the ownership, and the pointer is
    // good until the next call that resets it.
    s.source.reset();
    if (int err = OpenPlainFile(path, s.source); err != 0) return err;
    from = s.source.get();
    offset = 0;
    return 0;
  };
  // The lambda captures nothing and receives the run's state through tickContext. Both this and
  // the open callback refer to s, which outlives the write.
  source.tick = [](void* context, uint64_t bytes) {
    ProgressAdvance(static_cast<PackRunState*>(context)->progress, bytes);
  };
  source.tickContext = &s;
  ProgressStart(s.progress, !s.quiet && !noProgress && HostErrorIsTerminal(), layout.dataBytes);
  const PackOutcome outcome = WritePackedImage(imagePath, s.tree, layout, fileTime, source);
  ProgressEnd(s.progress);
  s.source.reset();
  // Any other step means the image was not completed, whatever had already been copied.
  if (outcome.step != PackStep::Done) {
    ReportOutcome(s, outcome, imagePath);
    return NoImage();
  }
  HostPrint("\nWrote %s: %llu files, %llu directories, %llu bytes\n", imagePath.c_str(),
            static_cast<unsigned long long>(layout.files),
            static_cast<unsigned long long>(layout.dirs),
            static_cast<unsigned long long>(layout.sectors * kSectorSize));
  // The image stands even when the status is 1: s.failed means that something was left out or cut
  // short on the way in.
  return s.failed ? 1 : 0;
}

}  // namespace xd
