// xdunpack: the command line, the extraction root, the image, the walk of
// the root table (or of the parts --only names), the closing line and the
// exit status; and the other ways of reading an image: --list (with
// --hash), --info, --check, --verify, --digest, and --json for programs.
#include "unpack/xdunpack.h"

#include <algorithm>
#include <cstdint>

#include "unpack/catalogue.h"
#include "unpack/read_batch.h"
#include "common/cli.h"
#include "common/digest_out.h"
#include "common/report.h"
#include "common/console.h"
#include "host/host.h"
#include "examine.h"
#include "common/json_out.h"
#include "unpack/listing.h"
#include "open.h"
#include "unpack/output.h"
#include "reader.h"
#include "unpack/verify.h"

#ifndef XD_VERSION
#define XD_VERSION "0"
#endif

namespace xd {

void PrintUsage() {
  HostPrint("\nxdunpack - unpacks Xbox DVD filesystem (XDVDFS) images\n");
  HostPrint("Usage:\n");
  HostPrint("  xdunpack IMAGE [DEST]\n");
}

namespace {

enum OptionId {
  kHelp, kVersion, kList, kVerbose, kOnly, kQuiet, kNoProgress, kSync, kInfo, kCheck,
  kHash, kJson, kVerify, kDigest, kRecursive, kCsv
};

const std::vector<OptionSpec> kOptions = {
    {"help", 'h', false, kHelp},         {"version", 'V', false, kVersion},
    {"list", 'l', false, kList},         {"verbose", 'v', false, kVerbose},
    {"only", 0, true, kOnly},            {"quiet", 'q', false, kQuiet},
    {"no-progress", 0, false, kNoProgress}, {"sync", 0, true, kSync},
    {"info", 0, false, kInfo},           {"check", 0, false, kCheck},
    {"hash", 0, true, kHash, true},      {"json", 0, false, kJson},
    {"verify", 0, false, kVerify},       {"digest", 0, false, kDigest},
    {"recursive", 'r', false, kRecursive}, {"csv", 0, false, kCsv},
};

void PrintHelp() {
  HostPrint(
      "Usage: xdunpack [OPTION]... IMAGE [DEST]\n"
      "  or:  xdunpack --info|--check|--digest|--list [OPTION]... IMAGE|DIR...\n"
      "Unpacks an Xbox DVD filesystem (XDVDFS) image into the directory DEST\n"
      "(default: the current directory). IMAGE may be a bare image or a full-disc\n"
      "dump (XGD1, XGD2, XGD3): the filesystem is found where it starts.\n"
      "\n"
      "  -l, --list          list every entry instead of extracting: one path per\n"
      "                      line, directories ending with '/'; nothing is written\n"
      "  -v, --verbose       with --list: size in bytes and start sector before\n"
      "                      each path\n"
      "      --only=PATH     extract (or list) only the file or directory at PATH,\n"
      "                      separated by '/' or '\\', matched ignoring ASCII case;\n"
      "                      may be given more than once\n"
      "  -q, --quiet         no \"Extracting\" lines; failures are still printed\n"
      "      --no-progress   no progress line on standard error (it is shown only\n"
      "                      when standard error is a terminal)\n"
      "      --sync=MODE     when extracted data is flushed to stable storage:\n"
      "                        file  each file before it is closed (the default):\n"
      "                              a file that was listed survives a crash or\n"
      "                              power loss; the slowest, most of all for many\n"
      "                              small files\n"
      "                        end   once, at the end, before the closing line: as\n"
      "                              safe once the run has ended, much faster; a\n"
      "                              crash midway may lose any file of the run\n"
      "                        none  never: the fastest; the system writes the\n"
      "                              data out in its own time\n"
      "      --info          what the image holds, where its filesystem starts and\n"
      "                      the size of a trimmed image; nothing is written\n"
      "      --check         reads every table and entry and reports whatever is\n"
      "                      not sound; nothing is written\n"
      "      --hash[=ALG]    with --list: each file's digest, in the lines sha256sum\n"
      "                      prints (ALG: sha256, the default, sha1 or md5), so that\n"
      "                      'cd DEST && sha256sum -c LIST' checks an extraction\n"
      "      --json          with --info: one JSON object; with --list or --check:\n"
      "                      one JSON object per line\n"
      "      --verify        xdunpack --verify DEST IMAGE: compares the tree in DEST\n"
      "                      with the image, one line per difference; nothing is\n"
      "                      written\n"
      "      --digest        one SHA-256 of the tree's names and content, the same\n"
      "                      for every layout and container of the same tree\n"
      "  -r, --recursive     with --info, --check, --digest or --list: search each\n"
      "                      directory argument for images, down its whole tree\n"
      "      --csv           with --info: one CSV row per image, under a header\n"

      "  -h, --help          this text\n"
      "  -V, --version       the version\n"      "\n"
      "--info, --check, --digest and --list take several images: each one's\n"
      "output is headed '==> IMAGE <==' (--digest: one line each; --json: an\n"
      "\"image\" key); --check -q gives one line per image, then the totals.\n"
      "\n"
      "Options may stand anywhere; '--' ends them (for an IMAGE that begins\n"
      "with '-'). Without options a third argument is ignored.\n"
      "\n"
      "Exit status: 0 when everything was extracted whole (or the image is sound,\n"
      "or DEST matches it), 1 when anything could not be read, written or found\n"
      "(or differs; over many images, for any of them), 2 for a usage error.\n");
}

int UsageError(const std::string& what) { return xd::UsageError("xdunpack", what); }

struct Options {
  bool list = false, verbose = false, quiet = false, noProgress = false, info = false,
       check = false, hash = false, json = false, verify = false, digest = false,
       recursive = false, csv = false;
  HashAlg alg = HashAlg::Sha256;
  SyncMode sync = SyncMode::File;
  std::vector<std::string> only;
};

// One part of the image an --only PATH names, found.
struct Target {
  std::vector<uint64_t> chain;  // entry offsets from the root down: walk order
  DirEnt ent;
  uint64_t entryOffset = 0;
  std::string parentPath;  // below the root, ending with the separator (or empty)
  bool whole = false;      // the PATH named the root: everything
};

// The parts the --only PATHs name, in the order a full walk reaches them,
// with parts that lie inside another left out. A PATH the image does not
// hold is reported; *missing is set.
std::vector<Target> FindTargets(Image& image, const VolumeDescriptor& vd,
                                const std::vector<std::string>& paths, bool& missing) {
  std::vector<Target> targets;
  for (const std::string& path : paths) {
    const std::vector<std::string> parts = SplitImagePath(path);
    Target t;
    if (parts.empty()) {
      t.whole = true;
      targets.push_back(t);
      continue;
    }
    size_t failedAt = 0;
    const LookupResult r =
        LookUpPath(image, vd, parts, t.ent, t.entryOffset, t.parentPath, failedAt, &t.chain);
    // "dir/" names a directory: a file of that name is not it.
    const bool wantsDirectory = !path.empty() && (path.back() == '/' || path.back() == '\\');
    if (r == LookupResult::Found && !(wantsDirectory && !IsDirectory(t.ent))) {
      targets.push_back(t);
    } else {
      HostPrint("%s\n", LookupFailureText(r, path).c_str());
      missing = true;
    }
  }
  for (const Target& t : targets)
    if (t.whole) return {t};
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.chain < b.chain; });
  std::vector<Target> kept;
  for (const Target& t : targets) {
    if (!kept.empty()) {
      const auto& outer = kept.back().chain;
      if (t.chain.size() >= outer.size() && std::equal(outer.begin(), outer.end(), t.chain.begin()))
        continue;  // inside (or the same as) one kept already
    }
    kept.push_back(t);
  }
  return kept;
}

// Starts the walk of one target below root.
void StartTarget(Walker& w, Image& image, const VolumeDescriptor& vd, const Target& t,
                 const std::string& root) {
  if (t.whole) {
    if (vd.rootSector != 0 && vd.rootSize != 0)
      WalkTable(w, image, uint64_t{vd.rootSector} * kSectorSize, vd.rootSize, root);
    return;
  }
  WalkEntry(w, image, t.ent, t.entryOffset, root + t.parentPath);
}

// What a walk of the whole image (or the targets) holds: entries read from
// tables, and bytes of file data. Used for the progress line's total and to
// tell a file that holds no filesystem at all. Prints nothing.
struct Survey {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

Survey SurveyImage(Image& image, const VolumeDescriptor& vd, const std::vector<Target>& targets) {
  Survey s;
  Walker w;
  for (const Target& t : targets) {
    StartTarget(w, image, vd, t, "");
    WalkItem item;
    while (NextItem(w, item)) {
      if (item.event == WalkEvent::File) s.bytes += item.ent.size;
    }
  }
  s.entries = w.entries;
  // The walk proper starts afresh.
  image.treeUnitsVisited = 0;
  return s;
}

// What the options say together; an empty string, or the usage error.
std::string CheckCombination(const Options& o) {
  const int modes = int{o.list} + int{o.info} + int{o.check};
  if (modes > 1) return "--list, --info and --check are three different runs: give one";
  if (modes + int{o.verify} + int{o.digest} > 1)
    return "--list, --info, --check, --verify and --digest are different runs: give one";
  if ((o.info || o.check) && !o.only.empty())
    return "--only goes with extracting or --list, not with --info or --check";
  if ((o.verify || o.digest) && !o.only.empty())
    return "--only goes with extracting or --list, not with --verify or --digest";
  if (o.hash && !o.list) return "--hash goes with --list";
  if (o.hash && o.verbose && !o.json) return "--hash and --verbose make two different listings: give one";
  if (o.json && !(o.list || o.info || o.check)) return "--json goes with --list, --info or --check";
  if (o.csv && !o.info) return "--csv goes with --info";
  if (o.csv && o.json) return "--csv and --json are two different forms: give one";
  if (o.recursive && !(o.list || o.info || o.check || o.digest))
    return "--recursive goes with --list, --info, --check or --digest";
  return std::string();
}

}  // namespace

std::string ExtractionRoot(const char* dest) {
  std::string root = dest != nullptr ? dest : "";
  if (root.empty()) return std::string(".") + kSep;
  if (!IsSep(root.back())) root += kSep;
  return root;
}

namespace {

// The image open and its filesystem found, for one image's command.
struct Opened {
  RunState run;
  VolumeDescriptor vd;
  FindResult found = FindResult::ReadError;
  bool partMissing = false;  // a split set with a gap, read up to it
};

// A split set with a gap is read up to it: said once, before anything else
// (--check reports it as its first finding; --info --json and --csv in a
// key of their own).
void SayMissingPart(const Options& o, Opened& op) {
  const std::string missing = MissingPartLine(*op.run.image.source);
  op.partMissing = !missing.empty();
  if (missing.empty()) return;
  if (o.list && o.json)
    PrintMissingPartJson(op.run.image.source->missingPart, missing);
  else if (!o.check && !o.json && !o.csv)
    HostPrint("%s\n", missing.c_str());
}

// Opens the image and judges it; returns the line saying why it cannot be
// read, or nothing.
std::string OpenForReading(const Options& o, const std::string& imagePath, Opened& op) {
  // --check examines whatever file it is given; the rest read a tree.
  const Verdict v =
      OpenAndJudge(imagePath, o.check ? Acceptance::Examined : Acceptance::Readable, op.run.image, op.vd);
  if (op.run.image.source) SayMissingPart(o, op);
  op.found = v.found;
  return v.taken ? std::string() : v.failure + "\n";
}

// --info in the form the options ask for.
int InfoRun(const Options& o, Opened& op, const std::string& imagePath) {
  if (!o.json && !o.csv) return PrintInfo(op.run.image, op.vd, imagePath);
  const InfoFacts facts = GatherInfo(op.run.image, op.vd, imagePath);
  if (o.csv)
    PrintInfoCsvRow(facts);
  else
    PrintInfoJson(facts);
  return facts.readFailed ? 1 : 0;
}

// --check, its findings counted into *r; with quietCheck only counted.
int CheckRun(const Options& o, Opened& op, const std::string& imagePath, bool quietCheck,
             ImageResult& r) {
  const CheckPrinter shown = o.json ? JsonCheckPrinter() : CheckPrinter(PrintCheckLineText);
  return CheckImage(op.run.image, op.vd, imagePath, [&](const CheckLine& line) {
    if (line.kind == CheckLine::Kind::Summary) r.findings = line.count;
    if (!quietCheck) shown(line);
  });
}

// --list, or the extraction into root: the walk of the image (or of the
// parts --only names).
ImageResult WalkRun(const Options& o, Opened& op, const std::string& root) {
  ImageResult r;
  RunState& run = op.run;
  bool failed = false;
  std::vector<Target> targets;
  if (o.only.empty()) {
    targets.push_back(Target{});
    targets.back().whole = true;
  } else {
    targets = FindTargets(run.image, op.vd, o.only, failed);
  }

  const bool showProgress = !o.list && !o.quiet && !o.noProgress && HostErrorIsTerminal();
  if (showProgress) ProgressStart(run.progress, showProgress, SurveyImage(run.image, op.vd, targets).bytes);

  Walker walker;
  for (const Target& t : targets) {
    StartTarget(walker, run.image, op.vd, t, root);
    if (o.list)
      ListWalk(walker, ListOptions{o.verbose, o.json, o.hash, o.alg}, failed);
    else
      ExtractWalk(run, walker);
  }
  ProgressEnd(run.progress);

  if (!o.list && run.sync == SyncMode::End && HostIsDir(root, root.size())) {
    if (int err = HostSyncFilesystem(root, root.size()); err != 0) {
      HostPrint("ERROR flushing %s to stable storage: %s\n", root.c_str(), HostErrorText(err).c_str());
      failed = true;
    }
  }
  if (!o.list) HostPrint("\nExtraction complete.\n");
  // An extraction of a set with a gap is never whole.
  r.status = failed || run.failed || (!o.list && op.partMissing) ? 1 : 0;
  return r;
}

// One image's command (extraction into root, or --verify against
// verifyDest, included); prints its output but not why the image could not
// be read, which comes back in the result.
ImageResult RunImage(const Options& o, const std::string& imagePath, const std::string& root,
                     const std::string& verifyDest, bool quietCheck) {
  Opened op;
  op.run.sync = o.sync;
  op.run.quiet = o.quiet;
  op.run.rootLength = root.size();
  ImageResult r;
  r.failure = OpenForReading(o, imagePath, op);
  if (!r.failure.empty()) {
    r.status = 1;
    r.unreadable = true;
    return r;
  }
  if (o.info) r.status = InfoRun(o, op, imagePath);
  else if (o.check) r.status = CheckRun(o, op, imagePath, quietCheck, r);
  else if (o.verify) r.status = VerifyRun(op.run.image, op.vd, verifyDest, imagePath);
  else if (o.digest) r.status = DigestRun(op.run.image, op.vd, imagePath);
  else r = WalkRun(o, op, root);
  CloseImage(op.run.image);
  return r;
}

// The read-only commands over several images, or the trees -r searches.
int RunMany(const Options& o, const std::vector<std::string>& operands) {
  ReadBatch batch;
  if (o.digest) batch.form = BatchForm::Lines;
  else if (o.csv) batch.form = BatchForm::Csv;
  else if (o.json) batch.form = BatchForm::Json;
  else if (o.check && o.quiet) batch.form = BatchForm::Summary;
  batch.checkTotals = o.check;
  const bool quietCheck = batch.form == BatchForm::Summary;
  batch.command = [&o, quietCheck](const std::string& image) {
    return RunImage(o, image, std::string(), std::string(), quietCheck);
  };
  return RunReadBatch(CollectImages(operands, CollectOptions{o.recursive}), batch);
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    PrintUsage();
    return 0;
  }
  const ParsedArgs args = ParseArgs(std::vector<std::string>(argv.begin() + 1, argv.end()), kOptions);
  if (!args.error.empty()) return UsageError(args.error);
  Options o;
  for (const ParsedOption& p : args.options) {
    switch (p.id) {
      case kHelp: PrintHelp(); return 0;
      case kVersion: HostPrint("xdunpack %s\n", XD_VERSION); return 0;
      case kList: o.list = true; break;
      case kVerbose: o.verbose = true; break;
      case kOnly: o.only.push_back(p.value); break;
      case kQuiet: o.quiet = true; break;
      case kNoProgress: o.noProgress = true; break;
      case kInfo: o.info = true; break;
      case kCheck: o.check = true; break;
      case kJson: o.json = true; break;
      case kVerify: o.verify = true; break;
      case kDigest: o.digest = true; break;
      case kRecursive: o.recursive = true; break;
      case kCsv: o.csv = true; break;
      case kHash:
        o.hash = true;
        if (!p.value.empty() && !HashAlgFromName(p.value, o.alg))
          return UsageError("invalid value '" + p.value + "' for --hash (sha256, sha1 or md5)");
        break;
      case kSync:
        if (p.value == "file") o.sync = SyncMode::File;
        else if (p.value == "end") o.sync = SyncMode::End;
        else if (p.value == "none") o.sync = SyncMode::None;
        else return UsageError("invalid value '" + p.value + "' for --sync (file, end or none)");
        break;
    }
  }
  if (const std::string bad = CheckCombination(o); !bad.empty()) return UsageError(bad);
  const int modes = int{o.list} + int{o.info} + int{o.check} + int{o.verify} + int{o.digest};
  if (o.verify && args.operands.size() < 2)
    return UsageError(args.operands.empty() ? "no DEST given" : "no IMAGE given");
  if (args.operands.empty()) return UsageError("no IMAGE given");
  // The read-only commands take many images; a run over one stays as it was.
  const bool reads = o.list || o.info || o.check || o.digest;
  if (reads && (o.recursive || o.csv || args.operands.size() > 1)) return RunMany(o, args.operands);
  // Without options the original command line stands: a third argument is
  // ignored. With options, stray operands are a mistake worth telling.
  const size_t maxOperands = modes > 0 && !o.verify ? 1 : 2;
  if (!args.options.empty() && args.operands.size() > maxOperands)
    return UsageError("unexpected argument '" + args.operands[maxOperands] + "'");

  const std::string& imagePath = o.verify ? args.operands[1] : args.operands[0];
  const std::string root = modes > 0 ? std::string()
                                     : ExtractionRoot(args.operands.size() >= 2 ? args.operands[1].c_str()
                                                                                : nullptr);
  const ImageResult r =
      RunImage(o, imagePath, root, o.verify ? args.operands[0] : std::string(), false);
  if (r.unreadable) HostPrint("%s", r.failure.c_str());
  return r.status;
}

}  // namespace xd
