// xdpack: the command line, the tree to be packed (read from a directory on
// disk, or from the walk of another image), the lines it prints and the exit
// status. The image itself is laid out and written by writer.cpp.
#include "pack/xdpack.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "common/cli.h"
#include "format.h"
#include "common/console.h"
#include "host/host.h"
#include "common/progress.h"
#include "pack/pack_input.h"
#include "open.h"
#include "pack_text.h"
#include "reader.h"
#include "writer.h"
#include "pack/data_tap.h"
#include "pack/pack_many.h"

#ifndef XD_VERSION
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

enum OptionId {
  kHelp, kVersion, kQuiet, kNoProgress, kFormat, kSplit, kKeepLayout, kLevel, kJobs,
  kTarget, kInPlace, kRecursive, kForce, kSkipExisting, kVerify, kReplace
};

// Each row gives the long name, the short letter (0 for none), whether the option takes a value,
// and the id TakeOptions switches on. The extra true on "split" lets its value be left out, which
// TakeOptions then sees as an empty string.
const std::vector<OptionSpec> kOptions = {
    {"help", 'h', false, kHelp},
    {"version", 'V', false, kVersion},
    {"quiet", 'q', false, kQuiet},
    {"no-progress", 0, false, kNoProgress},
    {"format", 0, true, kFormat},
    {"split", 0, true, kSplit, true},
    {"keep-layout", 0, false, kKeepLayout},
    {"level", 0, true, kLevel},
    {"jobs", 'j', true, kJobs},
    {"target-directory", 't', true, kTarget},
    {"in-place", 0, false, kInPlace},
    {"recursive", 'r', false, kRecursive},
    {"force", 0, false, kForce},
    {"skip-existing", 0, false, kSkipExisting},
    {"verify", 0, false, kVerify},
    {"replace", 0, false, kReplace},
};

void PrintHelp() {
  HostPrint(
      "Usage: xdpack [OPTION]... SRC_DIR IMAGE\n"
      "  or:  xdpack [OPTION]... IMAGE_IN IMAGE_OUT\n"
      "  or:  xdpack [OPTION]... -t DIR SOURCE...\n"
      "  or:  xdpack [OPTION]... --in-place SOURCE...\n"
      "Writes a bare Xbox DVD filesystem (XDVDFS) image of the directory tree below\n"
      "SRC_DIR, or of the tree an image holds (a bare image or a full-disc dump,\n"
      "XGD1, XGD2 or XGD3), trimmed to its last used sector.\n"
      "\n"
      "      --format=FORMAT iso: a plain image; cci: a CCI, each sector compressed\n"
      "                      with LZ4 HC (default: cci when IMAGE ends in .cci,\n"
      "                      iso otherwise)\n"
      "      --split[=BYTES] no file larger than BYTES (default 4290732032, under the\n"
      "                      4 GiB a FATX disk holds): parts NAME.1.EXT, NAME.2.EXT,\n"
      "                      ... for IMAGE NAME.EXT; an image that fits in one part is\n"
      "                      written as IMAGE itself\n"
      "      --keep-layout   (IMAGE_IN only) keep every sector the filesystem uses\n"
      "                      where it lies, zeros in every other, instead of laying\n"
      "                      the tree out anew; a full-disc dump's video partition\n"
      "                      is left out\n"
      "      --level=N       LZ4 HC level for cci, 1 (fastest) to 12 (smallest, the\n"
      "                      default)\n"
      "  -j, --jobs=N        compress on N threads (default: one a core); the bytes\n"
      "                      written are the same for every N\n"
      "  -t, --target-directory=DIR  write each SOURCE (an image, a split set by any\n"
      "                      of its parts, or a directory) as DIR/NAME.EXT: NAME its\n"
      "                      name without container suffixes, EXT from --format\n"
      "                      (default iso)\n"
      "      --in-place      write each output beside its source\n"
      "  -r, --recursive     search a directory SOURCE for images; each output keeps\n"
      "                      its path below SOURCE\n"
      "      --force         write over an existing output\n"
      "      --skip-existing count an existing output as done\n"
      "      --verify        read each output back; its content digest must match\n"
      "                      the source's (taken as the source is read)\n"
      "      --replace       --verify, then remove the source (every part); an\n"
      "                      output that would be its source is renamed over it\n"
      "  -q, --quiet         no \"Adding\" lines; failures are still printed\n"
      "      --no-progress   no progress line on standard error (it is shown only\n"
      "                      when standard error is a terminal)\n"
      "  -h, --help          this text\n"
      "  -V, --version       the version\n"
      "\n"
      "IMAGE_IN may be a plain image, a full-disc dump, a split set (NAME.1.EXT), a\n"
      "CCI or a CSO. The image is written to temporary files beside IMAGE and renamed\n"
      "into place only once it is complete and flushed: a failed or interrupted run\n"
      "leaves no image behind.\n"
      "Symbolic links and special files are left out and reported. The image's\n"
      "creation time is SOURCE_DATE_EPOCH when set, else the input image's for a\n"
      "rewrite, else the current time.\n"
      "\n"
      "Options may stand anywhere; '--' ends them.\n"
      "\n"
      "With -t or --in-place, one line per source as it ends, then a summary; a\n"
      "source is removed only once its output is verified and flushed.\n"
      "\n"
      "Exit status: 0 when the image holds everything, 1 when anything was left\n"
      "out or no image could be written (with -t or --in-place: when any source\n"
      "failed), 2 for a usage error.\n");
}

int UsageError(const std::string& what) { return xd::UsageError("xdpack", what); }

// ---- messages --------------------------------------------------------------------------

void ReportProblem(const PackRunState& s, const PackProblem& p) {
  // p.other is looked up as a second entry only for a SameName problem; every other kind gets an
  // empty path in its place.
  const std::string other = p.kind == PackProblemKind::SameName ? SourcePath(s, p.other) : std::string();
  HostPrint("Refusing %s\n", PackProblemText(p, SourcePath(s, p.entry), other).c_str());
}

void ReportOutcome(const PackRunState& s, const PackOutcome& o, const std::string& imagePath) {
  if (o.step == PackStep::Done) return;
  // Entry 0 stands for no particular entry: the text is then built with an empty path and size 0
  // rather than with whatever the tree holds first.
  const bool named = o.entry != 0;
  std::string text = PackOutcomeText(o, imagePath, named ? SourcePath(s, o.entry) : std::string(),
                                     named ? s.tree.entries[o.entry].size : 0);
  if (o.step == PackStep::TooLarge) text += "; --split cuts the image into parts";
  HostPrint("ERROR %s\n", text.c_str());
}

int NoImage() {
  HostPrint("\nNo image written.\n");
  return 1;
}

// The creation time from SOURCE_DATE_EPOCH (seconds since 1970), so that a
// build can be repeated byte for byte. False when it is set but not a number.
bool SourceDateEpoch(bool& set, uint64_t& fileTime) {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  // A variable that is set but empty counts as unset, so the caller falls back to the clock
  // instead of ending in a usage error.
  set = text != nullptr && *text != '\0';
  if (!set) return true;
  char* end = nullptr;
  const long long seconds = std::strtoll(text, &end, 10);
  // strtoll skips leading blanks and accepts a sign, so the first character is tested as well:
  // "12x" fails at the end pointer, " 12" and "-12" at the digit test.
  if (*end != '\0' || *text < '0' || *text > '9') return false;
  fileTime = FileTimeFromUnix(seconds);
  return true;
}

// The creation time of the images: SOURCE_DATE_EPOCH's, or now. False
// when SOURCE_DATE_EPOCH is set but not a number.
bool CreationTime(PackSettings& o) {
  if (!SourceDateEpoch(o.epochSet, o.fileTime)) return false;
  // epochSet stays false here, and that is how PackImage later knows that a rewrite keeps its
  // input's creation time instead of this one.
  if (!o.epochSet) o.fileTime = FileTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
  return true;
}

}  // namespace

namespace {

// A decimal count with nothing after it.
bool ParseCount(const std::string& text, uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so stoull cannot throw for a value out of range. Signs, blanks and empty
  // text are refused here too.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoull(text);
  return true;
}

bool EndsWithCci(const std::string& path) {
  // Without this test size() - 4 would wrap around for a shorter path and substr would throw. The
  // comparison ignores ASCII case, so "game.Cci" matches.
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = UpperAscii(c);
  return ext == ".CCI";
}

// Reads the options into s; an empty string, or what is wrong with them.
std::string TakeOptions(const ParsedArgs& args, PackRunState& s, bool& noProgress,
                        bool& formatGiven, BatchOptions& batch) {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is unknown. The default is set
  // before the loop so that --jobs can replace it.
  s.sink.threads = cores == 0 ? 1 : cores;
  for (const ParsedOption& p : args.options) {
    uint64_t n = 0;
    switch (p.id) {
      case kQuiet: s.quiet = true; break;
      case kNoProgress: noProgress = true; break;
      case kKeepLayout: s.keepLayout = true; break;
      case kTarget: batch.target = p.value; batch.targetGiven = true; break;
      case kInPlace: batch.inPlace = true; break;
      case kRecursive: batch.recursive = true; break;
      case kForce: batch.force = true; break;
      case kSkipExisting: batch.skipExisting = true; break;
      case kVerify: batch.verify = true; break;
      case kReplace: batch.replace = batch.verify = true; break;
      case kFormat:
        if (p.value == "iso") s.sink.format = OutputFormat::Iso;
        else if (p.value == "cci") s.sink.format = OutputFormat::Cci;
        else return "invalid format '" + p.value + "': iso or cci";
        // Tells PackRun that the format was chosen outright, so that --format=iso holds even when
        // IMAGE ends in .cci.
        formatGiven = true;
        break;
      case kSplit:
        // An empty value is --split given alone. Otherwise ParseCount has to run before the
        // comparison, because it is what fills n.
        if (p.value.empty()) n = kDefaultSplitBytes;
        else if (!ParseCount(p.value, n) || n < kMinSplitBytes)
          return "invalid part size '" + p.value + "': a number of bytes, at least " +
                 std::to_string(kMinSplitBytes);
        s.sink.splitBytes = n;
        break;
      case kLevel:
        if (!ParseCount(p.value, n) || n < 1 || n > 12)
          return "invalid level '" + p.value + "': 1 to 12";
        s.sink.level = static_cast<int>(n);
        break;
      case kJobs:
        if (!ParseCount(p.value, n) || n < 1 || n > 1024)
          return "invalid number of jobs '" + p.value + "': 1 to 1024";
        s.sink.threads = static_cast<unsigned>(n);
        break;
    }
  }
  return std::string();
}

// The files at IMAGE and at the names of its parts that exist now.
void CollectOutputIds(PackRunState& s, const std::string& imagePath) {
  // k = 0 is IMAGE itself, which may be absent while its parts exist, so only a missing part ends
  // the search. With parts 1, 2 and 4 on disk the loop stops at 3 and part 4 is not collected.
  for (uint64_t k = 0;; ++k) {
    const std::string path = k == 0 ? imagePath : SplitPartPath(imagePath, k);
    Fd f;
    HostFileId id;
    if (HostOpenRead(path, f, &id) == 0) s.outputIds.push_back(id);
    else if (k > 0) break;
  }
}

// Opens IMAGE_IN and finds its filesystem; false (reported) when it has none.
bool OpenInput(PackRunState& s, const std::string& input, const std::string& imagePath,
               VolumeDescriptor& vd) {
  // A rewrite takes only an image whose descriptor carries its signature.
  const Verdict v = OpenAndJudge(input, Acceptance::Signed, s.image, vd);
  if (!v.missingPart.empty()) HostPrint("%s\n", v.missingPart.c_str());
  // The parts are checked even when the image was not taken, so a run that would write over its
  // own input is refused for that reason, without the other failure being printed as well. Files
  // are matched by their ids, not by the spelling of their paths.
  if (s.image.source) {
    for (const SourcePart& part : s.image.source->Parts()) {
      if (IsOutput(s, part.id)) {
        // Named as typed for IMAGE: the output that would replace a part of the input.
        HostPrint("Refusing to write the image over its own input %s\n", imagePath.c_str());
        return false;
      }
    }
  }
  if (!v.taken) HostPrint("%s\n", v.failure.c_str());
  return v.taken;
}

// The closing line: what was written, and where.
void PrintWritten(const PackRunState& s, const std::string& imagePath, const PackOutcome& outcome,
                  uint64_t files, uint64_t dirs, uint64_t bytes) {
  std::string where = imagePath;
  // A split image is named by its first and last part, for example "a.1.iso to a.3.iso (3 parts)";
  // a single file goes by IMAGE.
  if (outcome.written.size() > 1)
    where = outcome.written.front() + " to " + outcome.written.back() + " (" +
            std::to_string(outcome.written.size()) + " parts)";
  std::string stored;
  if (s.sink.format == OutputFormat::Cci) {
    // The bytes passed in are the image's length before compression, so the compressed total is
    // summed from the sizes of the written files on disk.
    uint64_t total = 0;
    for (const std::string& part : outcome.written) {
      uint64_t size = 0;
      HostKindOf(part, &size);
      total += size;
    }
    stored = ", compressed to " + std::to_string(total);
  }
  HostPrint("\nWrote %s: %llu files, %llu directories, %llu bytes%s\n", where.c_str(),
            static_cast<unsigned long long>(files), static_cast<unsigned long long>(dirs),
            static_cast<unsigned long long>(bytes), stored.c_str());
}

void Tick(void* context, uint64_t bytes) {
  // The context is the PackRunState that DataFrom and WriteKept hand over with this callback. Each
  // count goes to this image's progress and, when a caller has set outerTick, to that caller's as
  // well.
  PackRunState& s = *static_cast<PackRunState*>(context);
  ProgressAdvance(s.progress, bytes);
  if (s.outerTick != nullptr) s.outerTick(s.outerContext, bytes);
}

// --keep-layout: the input's own sectors, where they lie.
// How a write that ran ended: reported when it stopped short, else what it
// wrote.
PackImageResult Ended(PackRunState& s, PackImageResult r, const std::string& imagePath, uint64_t files,
                      uint64_t dirs, uint64_t sectors) {
  // r.end is left as it came, which is NoImage for both callers, so a write that stopped short can
  // never be taken for a finished image.
  if (r.outcome.step != PackStep::Done) {
    ReportOutcome(s, r.outcome, imagePath);
    return r;
  }
  r.end = PackImageResult::Written;
  r.files = files;
  r.dirs = dirs;
  r.bytes = sectors * kSectorSize;
  return r;
}

PackImageResult WriteKept(PackRunState& s, const PackSettings& o, const VolumeDescriptor& vd,
                          const std::string& imagePath) {
  PackImageResult r;
  // The used sectors are gathered from the input's filesystem and copied from the source at their
  // old places, so neither s.tree nor LayOut has a part in this path. The creation time PackImage
  // works out is not passed on either.
  const KeptLayout k = GatherKeptLayout(s, vd);
  // The progress line needs all three: no --quiet, no --no-progress, and a standard error that is
  // a terminal.
  ProgressStart(s.progress, !s.quiet && !o.noProgress && HostErrorIsTerminal(), k.bytes);
  r.outcome = WriteKeptLayout(imagePath, k.used, *s.image.source, s.image.base, s.sink, Tick, &s);
  ProgressEnd(s.progress);
  return Ended(s, r, imagePath, k.files, k.dirs, k.sectors);
}

PackImageResult Usage(const std::string& what) {
  PackImageResult r;
  // The message is carried back instead of printed, so that PackRun can end through UsageError as
  // it does for a bad option.
  r.end = PackImageResult::Usage;
  r.usage = what;
  return r;
}

// Reads what is to be packed into s.tree: the tree below a directory, or
// the walk of an image. False (reported) when there is nothing to pack.
bool ReadInput(PackRunState& s, const std::string& input, const std::string& imagePath) {
  s.tree = NewPackTree();
  if (!s.rewrite) {
    s.srcRoot = input;
    // The root always ends in a separator. DataFrom passes its length to OpenPlainFile as the
    // length of the root part of each path, and that length includes the separator.
    if (!IsSep(s.srcRoot.back())) s.srcRoot += kSep;
    ScanDirectory(s);
    return true;
  }
  // For an image this only opens it and fills s.vd; the tree stays empty until PackImage calls
  // WalkInput.
  return OpenInput(s, input, imagePath, s.vd);
}

// Where each file's data comes from, as the writer asks for it.
PackSource DataFrom(PackRunState& s) {
  PackSource source;
  // The lambda holds s by reference, so s must outlive the PackSource. The writer gets 0 for
  // success or an error code, and on success reads the entry's bytes from `from`, starting at
  // `offset`.
  source.open = [&s](uint32_t i, Source*& from, uint64_t& offset) -> int {
    const PackEntry& e = s.tree.entries[i];
    const std::string path = SourcePath(s, i);
    if (!s.quiet) HostPrint("Adding %s\n", path.c_str());
    // Directories and empty files get their "Adding" line but no source: `from` and `offset` are
    // left untouched, as there is nothing to read.
    if (e.dir || e.size == 0) return 0;
    if (s.rewrite) {
      // File data in a rewrite is read in place from the input image. e.source counts from the
      // start of the filesystem, so the base is added to skip what precedes it in a full-disc
      // dump.
      from = s.image.source.get();
      offset = s.image.base + e.source;
    } else {
      // Only one file of a directory tree is held open here at a time. Opening the next one ends
      // the life of the pointer given out before, so the writer must be done with a file before it
      // asks for another.
      s.source.reset();
      if (int err = OpenPlainFile(path, s.source, s.srcRoot.size()); err != 0) return err;
      from = s.source.get();
      offset = 0;
    }
    // This comes last so that the tap wraps whichever source was chosen above and sees the same
    // bytes the image is written from.
    if (s.tap != nullptr) from = TapData(*s.tap, i, *from, offset, e.size);
    return 0;
  };
  source.tick = Tick;
  source.tickContext = &s;
  return source;
}

}  // namespace

PackImageResult PackImage(PackRunState& s, const PackSettings& o, const std::string& input,
                          const std::string& imagePath) {
  // Whatever is not a directory is treated as an image, a path that does not exist included;
  // OpenInput then reports the failure.
  s.rewrite = !HostIsDir(input, input.size());
  if (s.keepLayout && !s.rewrite) return Usage("--keep-layout takes an image, not a directory");
  PackImageResult r;
  if (HostIsDir(imagePath, imagePath.size())) {
    HostPrint("Refusing to write the image over the directory %s\n", imagePath.c_str());
    return r;
  }
  // This must come before ReadInput, because OpenInput compares the input's parts with these ids
  // to refuse writing over them.
  CollectOutputIds(s, imagePath);
  if (!ReadInput(s, input, imagePath)) return r;
  // A rewrite keeps the image's own creation time: the same input gives
  // the same bytes on every run.
  const uint64_t fileTime = s.rewrite && !o.epochSet ? s.vd.fileTime : o.fileTime;
  if (s.rewrite && s.keepLayout) return WriteKept(s, o, s.vd, imagePath);
  // A directory was already scanned in ReadInput, while an image has only been opened, so its tree
  // is filled here. The kept layout returned above and does not need it.
  if (s.rewrite) WalkInput(s, s.vd);

  PackLayout layout;
  const std::vector<PackProblem> problems = LayOut(s.tree, layout);
  // One bad name refuses the whole image rather than leaving the entry out. All layout problems
  // are printed before returning, so they can be mended in one go, and nothing has been written
  // yet.
  if (!problems.empty() || s.nameRefused) {
    for (const PackProblem& p : problems) ReportProblem(s, p);
    return r;
  }
  ProgressStart(s.progress, !s.quiet && !o.noProgress && HostErrorIsTerminal(), layout.dataBytes);
  r.outcome = WritePackedImage(imagePath, s.tree, layout, fileTime, DataFrom(s), s.sink);
  ProgressEnd(s.progress);
  // Lets go of the last file opened by DataFrom, since no further open call will replace it. This
  // and TapEnd run whether or not the write succeeded; Ended looks at the outcome afterwards.
  s.source.reset();
  if (s.tap != nullptr) TapEnd(*s.tap);
  return Ended(s, r, imagePath, layout.files, layout.dirs, layout.sectors);
}

int PackRun(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    PrintPackUsage();
    return 0;
  }
  const ParsedArgs args = ParseArgs(std::vector<std::string>(argv.begin() + 1, argv.end()), kOptions);
  if (!args.error.empty()) return UsageError(args.error);
  // Help and version are looked for before any value is checked, so "--level=99 --help" still
  // prints the help. When both are given, the one that stands first wins.
  for (const ParsedOption& p : args.options) {
    if (p.id == kHelp) {
      PrintHelp();
      return 0;
    }
    if (p.id == kVersion) {
      HostPrint("xdpack %s\n", XD_VERSION);
      return 0;
    }
  }
  PackRunState s;
  PackSettings o;
  bool formatGiven = false;
  BatchOptions batch;
  if (std::string bad = TakeOptions(args, s, o.noProgress, formatGiven, batch); !bad.empty())
    return UsageError(bad);
  // The options were read into s, which serves one image. A batch is given only o, so what its
  // images share is copied over first.
  o.sink = s.sink;
  o.quiet = s.quiet;
  o.keepLayout = s.keepLayout;
  if (batch.Many()) {
    if (std::string bad = CheckBatchOptions(batch, o, args.operands); !bad.empty())
      return UsageError(bad);
    // The clock is read once for the whole batch, so images made from directories in one run all
    // carry the same creation time.
    if (!CreationTime(o)) return UsageError("SOURCE_DATE_EPOCH is not a number of seconds");
    return PackMany(o, batch, args.operands);
  }
  if (std::string bad = batch.SingleConflict(); !bad.empty()) return UsageError(bad);
  if (args.operands.empty()) return UsageError("no SRC_DIR or IMAGE_IN given");
  if (args.operands.size() < 2) return UsageError("no IMAGE to write given");
  if (args.operands.size() > 2) return UsageError("unexpected argument '" + args.operands[2] + "'");
  if (!CreationTime(o)) return UsageError("SOURCE_DATE_EPOCH is not a number of seconds");

  const std::string& input = args.operands[0];
  const std::string& imagePath = args.operands[1];
  // This changes s.sink after it was copied to o. That is enough because PackImage writes with
  // s.sink; o.sink keeps the earlier format.
  if (!formatGiven && EndsWithCci(imagePath)) s.sink.format = OutputFormat::Cci;
  const PackImageResult r = PackImage(s, o, input, imagePath);
  if (r.end == PackImageResult::Usage) return UsageError(r.usage);
  if (r.end == PackImageResult::NoImage) return NoImage();
  PrintWritten(s, imagePath, r.outcome, r.files, r.dirs, r.bytes);
  // An image can be written and the status still be 1: s.failed records entries that were left out
  // on the way.
  return s.failed ? 1 : 0;
}

}  // namespace xd
