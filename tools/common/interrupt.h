// Cleaning up after an interruption: the files a write has in hand are
// removed when the process is interrupted (Ctrl-C, a termination request, a
// closed terminal or pipe), and the process then ends as it would have.
// The library only tells which files those are (HostSetTempWatcher); the
// handlers are the program's, set once in main.
#pragma once

namespace xd {

// Sets the handlers and the watcher for the rest of the process. On POSIX a
// file grown past the process's size limit also fails its write (EFBIG),
// reported and cleaned up like any other, instead of ending the process.
void RemoveTempsOnInterrupt();

}  // namespace xd
