/*
 * Draws the status line of a long run from a running byte count. ProgressStart comes first and
 * sets the clock, ProgressAdvance counts and now and then hands ProgressLine's text to HostStatus,
 * and ProgressEnd erases it.
 */
#include "common/progress.h"

#include <cstdio>

#include "common/console.h"
#include "host/host.h"

namespace xd {

std::string ByteText(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes "1.5 KiB"; from TiB on the number just grows.
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%.0f B", n);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[unit]);
  return buf;
}

namespace {

std::string Duration(double seconds) {
  char buf[32];
  // Rounded before it is split, so 59.6 seconds gives "1m00s", not "60s".
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lds", s);
  return buf;
}

}  // namespace

std::string ProgressLine(uint64_t done, uint64_t total, double elapsed) {
  // Keeps the unsigned total - done below from wrapping round.
  if (done > total) done = total;
  const unsigned percent =
      total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  std::string line = ByteText(static_cast<double>(done)) + " of " + ByteText(static_cast<double>(total));
  char buf[16];
  std::snprintf(buf, sizeof buf, "  %3u%%", percent);
  line += buf;
  // Both are divisors here, done by way of the rate.
  if (elapsed > 0 && done > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    line += "  " + ByteText(rate) + "/s";
    line += "  " + Duration(static_cast<double>(total - done) / rate) + " left";
  }
  return line;
}

void ProgressStart(Progress& p, bool enabled, uint64_t total) {
  p.enabled = enabled;
  p.total = total;
  p.done = 0;
  p.started = HostNow();
  // Negative means not drawn yet, so the first advance draws at once.
  p.drawn = -1;
}

void ProgressAdvance(Progress& p, uint64_t bytes) {
  // Counted even when nothing is shown.
  p.done += bytes;
  if (!p.enabled) return;
  const double now = HostNow();
  if (p.drawn >= 0 && now - p.drawn < 0.1) return;
  p.drawn = now;
  HostStatus(ProgressLine(p.done, p.total, now - p.started));
}

void ProgressEnd(Progress& p) {
  if (p.enabled) HostStatus("");
  // A later advance then cannot draw the line again.
  p.enabled = false;
}

}  // namespace xd
