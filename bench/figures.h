// Small helpers shared by the benchmark's reports: medians, fixed-point
// figures, targets and quoting of command lines.
#pragma once

#include <string>
#include <vector>

namespace xdbench {

double Median(std::vector<double> v);

// v with `digits` digits after the point.
std::string Fixed(double v, int digits);

// "1.234 s" (three digits below 10 s, two above).
std::string Seconds(double s);

// "0.93 (≤ 0.90 ✗)"; target <= 0 means there is none for this figure.
std::string WithTarget(const std::string& figure, double value, double target, int digits);

// s quoted for a POSIX shell where it needs quoting.
std::string ShellQuote(const std::string& s);

}  // namespace xdbench
