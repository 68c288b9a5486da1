/*
 * Prints the entries a walk yields as plain paths, verbose lines, checksum lines or JSON objects.
 * ListWalk picks the form for each item and passes files to ListHashed when digests are wanted.
 * Problems are reported in place and set `failed`, and the walk then goes on to the next item.
 */
#include "unpack/listing.h"

#include <vector>

#include "common/digest_out.h"
#include "common/report.h"
#include "common/console.h"
#include "host/host.h"
#include "common/json_out.h"

namespace xd {

namespace {

// One file with its digest: sha256sum's line, or a JSON object.
void ListHashed(Image& image, const WalkItem& item, const ListOptions& o, std::vector<uint8_t>& buffer,
                bool& failed) {
  const DataDigest d = HashFileData(image, item.ent, o.alg, buffer);
  // An empty digest is the sign that the data could not be read in full; no checksum line is
  // printed for such a file.
  if (d.hex.empty()) {
    if (o.json)
      PrintDataProblemJson(item.path, d.read, item.ent.size, d.error);
    else
      ReportDataDamage(item.path, item.ent.size, d);
    failed = true;
    return;
  }
  if (o.json)
    PrintListEntryJson(item.path, false, item.ent.size, item.ent.sector, HashAlgName(o.alg), d.hex);
  else
    HostPrint("%s", ChecksumLine(d.hex, item.path).c_str());
}

}  // namespace

void ListWalk(Walker& w, const ListOptions& o, bool& failed) {
  // One buffer serves every file hashed in this walk.
  std::vector<uint8_t> buffer;
  WalkItem item;
  while (NextItem(w, item)) {
    item.path = ShownPath(item.path);
    switch (item.event) {
      case WalkEvent::EmptyDir:
        if (item.entered) continue;  // listed when it was entered
        [[fallthrough]];
      case WalkEvent::File:
      case WalkEvent::Directory: {
        const bool dir = item.event != WalkEvent::File;
        // The order of these tests matters: with both hash and JSON on, directories skip the first
        // two branches and are still listed, with an empty digest.
        if (o.hash && !dir) {
          ListHashed(*w.image, item, o, buffer, failed);
        } else if (o.hash && !o.json) {
          // sha256sum has no line for a directory.
        } else if (o.json) {
          std::string path = item.path;
          // JSON gives a directory's path without its trailing slash.
          if (dir && !path.empty() && path.back() == '/') path.pop_back();
          PrintListEntryJson(path, dir, item.ent.size, item.ent.sector, "", "");
        } else if (o.verbose) {
          HostPrint("%10lu %10lu %s\n", static_cast<unsigned long>(item.ent.size),
                    static_cast<unsigned long>(item.ent.sector), item.path.c_str());
        } else {
          HostPrint("%s\n", item.path.c_str());
        }
        break;
      }
      default:
        if (o.json)
          PrintWalkProblemJson(item);
        else
          ReportWalkProblem(item);
        failed = true;
        break;
    }
  }
}

}  // namespace xd
