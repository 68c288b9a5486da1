// The command line as a unit: the option parser and the progress line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.h"
#include "common/progress.h"

namespace {

enum { kA, kB, kOnly, kSync };
const std::vector<xd::OptionSpec> kSpecs = {
    {"alpha", 'a', false, kA}, {"beta", 'b', false, kB}, {"only", 'o', true, kOnly}, {"sync", 0, true, kSync}};

// Options as "id=value" words, then "|", then the operands; or "error: ...".
std::string Parsed(const std::vector<std::string>& args) {
  const xd::ParsedArgs p = xd::ParseArgs(args, kSpecs);
  if (!p.error.empty()) return "error: " + p.error;
  std::string s;
  for (const auto& o : p.options) s += std::to_string(o.id) + "=" + o.value + " ";
  s += "|";
  for (const auto& op : p.operands) s += " " + op;
  return s;
}

TEST(ParseArgs, ArgumentVectorsAndWhatTheyMean) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"img", "out", "third"}, "| img out third"},
      {{"--alpha", "img"}, "0= | img"},
      {{"img", "-a", "out"}, "0= | img out"},              // options anywhere
      {{"-ab", "img"}, "0= 1= | img"},                      // grouped
      {{"--only=x/y", "img"}, "2=x/y | img"},
      {{"--only", "x", "img"}, "2=x | img"},
      {{"-ox", "-o", "y"}, "2=x 2=y |"},                   // repeatable, attached or apart
      {{"--al", "img"}, "0= | img"},                        // a unique prefix
      {{"--", "-a", "--beta"}, "| -a --beta"},              // -- ends the options
      {{"-", "img"}, "| - img"},                            // '-' alone is an operand
      {{"--only="}, "2= |"},                                // an empty value is a value
      {{"--gamma"}, "error: unrecognized option '--gamma'"},
      {{"-z"}, "error: invalid option -- 'z'"},
      {{"--only"}, "error: option '--only' requires an argument"},
      {{"-o"}, "error: option requires an argument -- 'o'"},
      {{"--alpha=1"}, "error: option '--alpha' doesn't allow an argument"},
      {{"--"}, "|"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Parsed(c.args), c.expected) << joined;
  }
  // Two long names sharing a prefix: the prefix alone is ambiguous.
  const std::vector<xd::OptionSpec> twins = {{"sync", 0, true, 0}, {"synopsis", 0, false, 1}};
  EXPECT_EQ(xd::ParseArgs({"--syn"}, twins).error,
            "option '--syn' is ambiguous; possibilities: '--sync' '--synopsis'");
  EXPECT_EQ(xd::ParseArgs({"--sync=end"}, twins).options.at(0).value, "end");
}

TEST(ProgressLine, BytesPercentRateAndTimeLeft) {
  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_EQ(xd::ProgressLine(0, 100 * kMiB, 0), "0 B of 100.0 MiB    0%");
  EXPECT_EQ(xd::ProgressLine(25 * kMiB, 100 * kMiB, 1), "25.0 MiB of 100.0 MiB   25%  25.0 MiB/s  3s left");
  EXPECT_EQ(xd::ProgressLine(uint64_t{3} << 30, uint64_t{7} << 30, 100),
            "3.0 GiB of 7.0 GiB   42%  30.7 MiB/s  2m13s left");
  // Never past the total, and a run without data is complete.
  EXPECT_EQ(xd::ProgressLine(200, 100, 1), "100 B of 100 B  100%  100 B/s  0s left");
  EXPECT_EQ(xd::ProgressLine(0, 0, 0), "0 B of 0 B  100%");
}

}  // namespace
