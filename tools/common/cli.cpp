/*
 * Sorts command-line arguments into options and operands by a table of OptionSpec, and words usage
 * errors. ParseArgs walks the arguments once, left to right, and an option may consume the
 * argument after it as its value. It stops at the first mistake with `error` set and what was
 * parsed so far still in place, so callers must check `error` first.
 */
#include "common/cli.h"

#include "common/console.h"

namespace xd {

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  ParsedArgs out;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are shorter than two characters, so both become operands.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      // A long option: an exact name, or a prefix of exactly one.
      const size_t eq = arg.find('=');
      // For "--out=x" `eq` is 5, so three characters from index 2 give "out".
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionSpec* found = nullptr;
      int prefixes = 0;
      std::string possibilities;  // every long option the abbreviation could be
      for (const OptionSpec& s : specs) {
        const std::string full = s.longName;
        // An exact name wins at once, even when it is also a prefix of longer names or others
        // matched before it.
        if (full == name) {
          found = &s;
          prefixes = 1;
          break;
        }
        if (full.compare(0, name.size(), name) == 0) {
          found = &s;
          ++prefixes;
          possibilities += " '--" + full + "'";
        }
      }
      // An empty name, as in "--=x", is a prefix of every long name and would otherwise count as
      // an abbreviation.
      if (found == nullptr || name.empty()) {
        out.error = "unrecognized option '" + arg + "'";
        return out;
      }
      if (prefixes > 1) {
        out.error = "option '" + arg + "' is ambiguous; possibilities:" + possibilities;
        return out;
      }
      ParsedOption opt{found->id, ""};
      if (found->takesValue) {
        if (eq != std::string::npos) {
          opt.value = arg.substr(eq + 1);
        } else if (found->valueOptional) {
          // given bare: the tool's default
        } else if (i + 1 < args.size()) {
          // The next argument is taken whatever it looks like, even with a leading dash.
          opt.value = args[++i];
        } else {
          out.error = "option '--" + std::string(found->longName) + "' requires an argument";
          return out;
        }
      } else if (eq != std::string::npos) {
        out.error = "option '--" + std::string(found->longName) + "' doesn't allow an argument";
        return out;
      }
      out.options.push_back(opt);
      continue;
    }
    // Short options, possibly grouped.
    for (size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* found = nullptr;
      for (const OptionSpec& s : specs)
        if (s.shortName != 0 && s.shortName == arg[j]) found = &s;
      if (found == nullptr) {
        out.error = std::string("invalid option -- '") + arg[j] + "'";
        return out;
      }
      ParsedOption opt{found->id, ""};
      if (found->takesValue) {
        // With -v a plain flag and -o taking a value, "-vofile" gives v, then o with "file". The
        // value uses up the rest of the group, hence the break below.
        if (j + 1 < arg.size()) {
          opt.value = arg.substr(j + 1);
        } else if (i + 1 < args.size()) {
          opt.value = args[++i];
        } else {
          out.error = std::string("option requires an argument -- '") + arg[j] + "'";
          return out;
        }
        out.options.push_back(opt);
        break;
      }
      out.options.push_back(opt);
    }
  }
  return out;
}

int UsageError(const char* program, const std::string& what) {
  HostPrintError("%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(), program);
  return 2;
}

}  // namespace xd
