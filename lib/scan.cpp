/*
 * Walks a directory on disk with its own stack of tree indexes instead of recursion, so deep
 * nesting does not use up the call stack. Each index popped is turned back into a host path,
 * listed and sorted; files are added under it, and subdirectories are added and pushed for later.
 * Problems go to note and the scan carries on.
 */
#include "scan.h"

#include <algorithm>
#include <vector>

namespace xd {

void ScanTree(const std::string& root, PackTree& tree,
              const std::function<void(const ScanNote&)>& note,
              const std::function<bool(const std::string&, const HostFileId&)>& leaveOut) {
  std::vector<uint32_t> todo{0};
  std::vector<HostDirEntry> list;
  while (!todo.empty()) {
    // Taken from the back: of subdirectories a and b, b is listed first, so name order holds
    // within a directory only.
    const uint32_t d = todo.back();
    todo.pop_back();
    std::string dirPath = root + PackPath(tree, d, kSep);
    // root already ends with the separator.
    if (d != 0) dirPath += kSep;
    if (int err = HostListDir(dirPath, list, root.size()); err != 0) {
      note({ScanNote::ListFailed, dirPath, err});
      // The directory's own entry stays in the tree, without children.
      continue;
    }
    // Told in the order of their names, whatever order the host lists them in.
    std::sort(list.begin(), list.end(),
              [](const HostDirEntry& a, const HostDirEntry& b) { return a.name < b.name; });
    for (const HostDirEntry& e : list) {
      const std::string path = dirPath + e.name;
      if (!e.nameHeld) {
        note({ScanNote::NameNotHeld, e.kind == HostKind::Directory ? path + kSep : path, 0});
        // A directory skipped here is never pushed, so nothing below it is scanned.
        continue;
      }
      switch (e.kind) {
        case HostKind::File:
          if (leaveOut) {
            Fd f;
            HostFileId id;
            // A file that cannot be opened is not put to leaveOut and stays in the tree.
            if (HostOpenRead(path, f, &id, root.size()) == 0 && leaveOut(path, id)) continue;
          }
          AddPackEntry(tree, d, e.name, false, e.size);
          break;
        case HostKind::Directory:
          todo.push_back(AddPackEntry(tree, d, e.name, true));
          break;
        case HostKind::Link:
          note({ScanNote::Link, path, 0});
          break;
        default:
          note({ScanNote::Special, path, 0});
          break;
      }
    }
  }
}

}  // namespace xd
