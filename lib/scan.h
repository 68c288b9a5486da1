// The tree of a directory on disk, read into a PackTree for the writer:
// regular files and directories, in the order of their names. Links are
// never followed and special files are left out; each is told to the
// caller, who decides what to say.
#pragma once

#include <functional>
#include <string>

#include "host/host.h"
#include "writer.h"

namespace xd {

struct ScanNote {
  enum Kind {
    ListFailed,  // a directory could not be listed (error)
    Link,        // a symbolic link (or a reparse point): not followed
    Special,     // neither a regular file nor a directory
    NameNotHeld, // a name no image can hold (HostDirEntry::nameHeld): left out
  } kind;
  std::string path;  // as the host joins it; a directory's ends with the separator
  int error = 0;
};

// Reads the tree below root (ending with the separator) into tree, whose
// entry 0 stands for root. `leaveOut`, when set, is asked of every regular
// file (its path and identity) and drops it from the tree when it says so.
void ScanTree(const std::string& root, PackTree& tree,
              const std::function<void(const ScanNote&)>& note,
              const std::function<bool(const std::string& path, const HostFileId& id)>& leaveOut =
                  nullptr);

}  // namespace xd
