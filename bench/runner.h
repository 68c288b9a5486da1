// Running and timing the benchmark's contenders, and the page-cache and
// file-tree chores between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xdbench {

// One file of a workload: where it goes below the output directory, where
// its bytes lie in the image, and the seed of its generated contents.
struct FileEntry {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t seed = 0;
};

struct RunResult {
  bool ok = false;
  std::string error;    // why it failed, when !ok
  double seconds = 0;   // wall clock (CLOCK_MONOTONIC) around the child(ren)
  long maxRssKiB = 0;   // ru_maxrss of the child(ren), largest
  double userSeconds = 0, sysSeconds = 0;
};

// Runs the commands one after the other through the launcher (xdspawn),
// stopping at the first failure. Times and resource use are those the
// launcher measured around the commands themselves.
RunResult SpawnTimed(const std::string& launcher, const std::vector<std::vector<std::string>>& commands,
                     bool nullStdout);

// Runs body() in a forked child (its return value is the exit status) and
// times the child from fork to reaping.
RunResult ForkTimed(const std::function<int()>& body);

// Removes a file or a whole directory tree; a missing path is fine.
bool RemoveTree(const std::string& path, std::string* err);

// Counts the regular files below dir (-1 on failure).
long CountFiles(const std::string& dir);

// Reads a whole file so that it sits in the page cache.
bool WarmFile(const std::string& path, std::string* err);

// Flushes a file and asks the kernel to drop its pages from the page cache.
bool DropFile(const std::string& path, std::string* err);

// Drops the cached pages of every regular file below path (or of path
// itself), which must have been flushed already. Best effort.
void DropTreeCache(const std::string& path);

// Fraction (0..1) of a file's pages in the page cache, or -1 when unknown.
double Residency(const std::string& path);

// Reads every regular file below dir, so that the tree sits in the page cache.
bool WarmTree(const std::string& dir, std::string* err);

// Residency over every regular file below dir, weighted by their pages.
double TreeResidency(const std::string& dir);

// fsync of one existing file.
bool SyncFile(const std::string& path, std::string* err);

// The lowest cost a tool that flushes every file can have: directories made
// first, then for each file create, copy its bytes from the image with
// pread/write in 1 MiB blocks, fsync, close. Paths are relative to outDir.
// With flushEach false, no file is flushed on its own and the whole
// filesystem is flushed once at the end (syncfs): what the same work costs
// without the per-file flush.
int FloorCopy(const std::string& image, const std::vector<std::string>& dirs,
              const std::vector<FileEntry>& files, const std::string& outDir, bool flushEach);

// Waits until the disk under dir has finished what earlier runs left it: no
// request in flight and none completed for half a second (at most maxSeconds).
// Removing the previous run's 20,000 files leaves the filesystem discarding
// and writing back after sync returns; without this pause, whichever
// contender runs first after a large removal pays for it.
// On a disk that others use too, it may never be quiet: maxSeconds bounds the wait.
void SettleDisk(const std::string& dir, double maxSeconds);

// The first line a command prints, or "" (for tool versions and such).
std::string FirstLineOf(const std::string& shellCommand);

}  // namespace xdbench
