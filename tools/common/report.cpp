/*
 * Words the library's findings for a person and prints them through HostPrint. PrintInfo gathers
 * its facts first and then prints them in a fixed order, passing damaged parts to
 * ReportWalkProblem; PrintCheckLineText words one line of a check at a time. The file also
 * registers the handler that ends the run when memory runs out.
 */
#include "common/report.h"

#include <cstdio>

#include "common/console.h"
#include "host/host.h"

namespace xd {

namespace {

// uint64_t is unsigned long on some platforms, while %llu needs unsigned long long.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// "123456 bytes", with a rounded figure beside large counts.
std::string SizeText(uint64_t n) {
  char buf[64];
  // 1536 gives "1536 bytes (1.5 KiB)"; below 1024 the exact count stands alone.
  if (n >= (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, " (%.2f GiB)", static_cast<double>(n) / (1 << 30));
  else if (n >= (uint64_t{1} << 20))
    std::snprintf(buf, sizeof buf, " (%.1f MiB)", static_cast<double>(n) / (1 << 20));
  else if (n >= 1024)
    std::snprintf(buf, sizeof buf, " (%.1f KiB)", static_cast<double>(n) / 1024);
  else
    buf[0] = '\0';
  return std::to_string(n) + " bytes" + buf;
}

// Memory the reader cannot have ends the run, with the number of the place
// that asked for it.
[[noreturn]] void OutOfMemory(int site) {
  HostPrint("ERROR %d: could not allocate memory\n", site);
  // Flushes the message and ends in std::exit, which keeps the [[noreturn]] promise.
  HostExit(1);
}

// Exists for its side effect: the comma expression registers the handler while the program's
// statics are initialized, then yields true.
const bool kHandlerSet = (SetOutOfMemoryHandler(OutOfMemory), true);

}  // namespace

bool ReportWalkProblem(const WalkItem& item) {
  const std::string text = WalkProblemText(item);
  if (text.empty()) return false;
  // Passed through "%s" so that a '%' in a path is not taken for a conversion. The text has to
  // bring its own line end.
  HostPrint("%s", text.c_str());
  return true;
}

int PrintInfo(Image& image, const VolumeDescriptor& vd, const std::string& imagePath) {
  const InfoFacts f = GatherInfo(image, vd, imagePath);
  HostPrint("Image: %s\n", f.image.c_str());
  HostPrint("Kind: %s\n", ImageKindName(f.kind));
  if (f.kind == ImageKind::Unsigned)
    HostPrint("Filesystem starts at byte: 0 (taken as a bare image)\n");
  else
    HostPrint("Filesystem starts at byte: %llu\n", U(f.base));
  HostPrint("File size: %s\n", SizeText(f.fileSize).c_str());
  // An empty file counts as 100%, which avoids dividing by zero; 3 bytes stored of 4 show as
  // 75.0%.
  if (f.container)
    HostPrint("Container: %s, %zu part%s, %llu bytes stored (%.1f%% of the image)\n",
              ContainerKindName(f.containerKind), f.parts, f.parts == 1 ? "" : "s", U(f.stored),
              f.fileSize == 0 ? 100.0 : 100.0 * static_cast<double>(f.stored) /
                                            static_cast<double>(f.fileSize));
  if (f.hasRoot)
    HostPrint("Root table: sector %lu, %lu bytes\n", static_cast<unsigned long>(f.rootSector),
              static_cast<unsigned long>(f.rootSize));
  else
    HostPrint("Root table: none (the image holds no entries)\n");
  // The temporary string behind c_str() lives until the whole call is done, so the pointer stays
  // valid while printing.
  HostPrint("Created: %s\n", f.fileTime == 0 ? "not set" : FileTimeText(f.fileTime).c_str());
  HostPrint("Files: %llu\n", U(f.files));
  HostPrint("Directories: %llu\n", U(f.dirs));
  HostPrint("File data: %s\n", SizeText(f.bytes).c_str());
  // The line is left open for the note that may follow; the lone "\n" below ends it either way.
  HostPrint("Trimmed size: %s", SizeText(f.trimmed).c_str());
  if (f.trimmedFit != TrimmedFit::Held)
    HostPrint(", more than the %llu bytes the file holds from the filesystem's start: %s", U(f.size),
              f.trimmedFit == TrimmedFit::PartsMissing ? "parts are missing" : "the image is damaged");
  HostPrint("\n");
  if (!f.title.ok) {
    HostPrint("Title: unknown (%s)\n", f.title.reason.c_str());
  } else {
    const XbeTitle& t = f.title.title;
    // One line whatever the name holds: control characters show as '?'.
    std::string name = t.name;
    // The cast matters where char is signed: byte 0xE9 would be -23, below 0x20, and turn into
    // '?'.
    for (char& ch : name)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    HostPrint("Title: %s\n", name.c_str());
    HostPrint("Title ID: %s (%s)\n", TitleIdText(t.id).c_str(), TitleIdHex(t.id).c_str());
    HostPrint("Regions: %s\n", RegionsText(t.regions).c_str());
    HostPrint("Disc: %lu\n", static_cast<unsigned long>(t.disc));
    HostPrint("Version: %lu\n", static_cast<unsigned long>(t.version));
  }
  if (!f.problems.empty()) {
    HostPrint("Damaged parts (the counts above hold what could be read):\n");
    for (const WalkItem& p : f.problems) ReportWalkProblem(p);
  }
  return f.readFailed ? 1 : 0;
}

void PrintCheckLineText(const CheckLine& line) {
  const char* where = line.where.c_str();
  switch (line.kind) {
    case CheckLine::Kind::Finding:
      // The first test that fits decides the form: a missing part, then a byte, then a sector,
      // then the bare text. UINT64_MAX marks a position that is not set, and a finding with both
      // positions shows only the byte, as in "byte 2048 (0x800)".
      if (line.missing)  // the line every command starts with (MissingPartLine)
        HostPrint("%s is %s\n", where, line.what.c_str());
      else if (line.byte != UINT64_MAX)
        HostPrint("%s: byte %llu (0x%llx): %s\n", where, U(line.byte), U(line.byte), line.what.c_str());
      else if (line.sector != UINT64_MAX)
        HostPrint("%s: sector %llu: %s\n", where, U(line.sector), line.what.c_str());
      else
        HostPrint("%s: %s\n", where, line.what.c_str());
      break;
    case CheckLine::Kind::NotShown: {
      const std::string about = line.about;
      // Whatever is neither "table" nor "entries" is worded as the container.
      const char* text = about == "table"     ? "more findings in this table"
                         : about == "entries" ? "more findings about its entries"
                                              : "more findings about the container";
      HostPrint("%s: %llu %s, not shown\n", where, U(line.count), text);
      break;
    }
    case CheckLine::Kind::Summary:
      // With no findings the line gives the totals instead, such as "(12 files, 1 directory)";
      // otherwise it gives only the number of findings.
      if (line.count == 0)
        HostPrint("No findings: the image is sound (%llu file%s, %llu director%s)\n", U(line.files),
                  line.files == 1 ? "" : "s", U(line.dirs), line.dirs == 1 ? "y" : "ies");
      else
        HostPrint("%llu finding%s\n", U(line.count), line.count == 1 ? "" : "s");
      break;
  }
}

}  // namespace xd
