// The status line a long run shows on a terminal: bytes done of the total,
// percent, rate and time left, redrawn at most ten times a second.
#pragma once

#include <cstdint>
#include <string>

namespace xd {

struct Progress {
  bool enabled = false;
  uint64_t total = 0;  // bytes of file data the run will move
  uint64_t done = 0;
  double started = 0;  // HostNow() at the start
  double drawn = -1;   // HostNow() at the last drawing
};

// A count of bytes for a person: "512 B", "1.2 GiB".
std::string ByteText(double n);

// The line for `done` of `total` bytes after `elapsed` seconds, e.g.
// "1.2 GiB of 6.8 GiB  17%  95.3 MiB/s  1m00s left".
std::string ProgressLine(uint64_t done, uint64_t total, double elapsed);

// Starts showing progress towards total bytes, when enabled.
void ProgressStart(Progress& p, bool enabled, uint64_t total);

// Counts bytes done; redraws when a tenth of a second has passed.
void ProgressAdvance(Progress& p, uint64_t bytes);

// Erases the line (before the closing line).
void ProgressEnd(Progress& p);

}  // namespace xd
