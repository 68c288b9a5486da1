// Command lines as GNU tools read them, shared by both tools: options
// anywhere among the arguments, long ones with "--name", "--name=VALUE" or
// "--name VALUE" (a unique prefix of a name will do; an optional value only
// as "--name=VALUE"), short ones as "-x",
// grouped "-xy", or "-oVALUE" / "-o VALUE"; "--" ends the options and "-"
// alone is an operand.
#pragma once

#include <string>
#include <vector>

namespace xd {

struct OptionSpec {
  const char* longName;  // without the dashes
  char shortName;        // 0: none
  bool takesValue;
  int id;
  // With takesValue: the value is optional, and given only as
  // "--name=VALUE" (a following argument is never taken for it).
  bool valueOptional = false;
};

struct ParsedOption {
  int id;
  std::string value;
};

struct ParsedArgs {
  std::vector<ParsedOption> options;  // in the order given
  std::vector<std::string> operands;
  std::string error;  // set when the arguments are off: what to tell the user
};

// Parses args (without the program name) against specs.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

// A usage error, on standard error as every tool words it:
//   PROGRAM: WHAT
//   Try 'PROGRAM --help' for more information.
// Returns 2, the status of a usage error.
int UsageError(const char* program, const std::string& what);

}  // namespace xd
