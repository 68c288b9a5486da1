/*
 * Turns measured numbers and command words into the text of the reports, with one snprintf
 * formatter below the figures, times and targets.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>

namespace xdbench {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Seconds(double s) { return Fixed(s, s < 10 ? 3 : 2) + " s"; }

std::string WithTarget(const std::string& figure, double value, double target, int digits) {
  if (target <= 0) return figure;
  // Compares the unrounded value, so 1.104 against 1.10 prints "1.10 (≤ 1.10 ✗)".
  return figure + " (≤ " + Fixed(target, digits) + (value <= target ? " ✓)" : " ✗)");
}

std::string ShellQuote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_./,=:+-@%") == std::string::npos)
    return s;
  std::string q = "'";
  // A single quote can't stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace xdbench
