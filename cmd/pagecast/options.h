#pragma once

// The command line: the option table, the reader that fills the export
// settings from it, and the usage text.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drawio/options.h"

namespace pagecast::cli {

// The front end's own switches.
struct Flags {
  bool help = false;
  bool version = false;
  bool ignoreErrors = false;
};

// What reading the argument list gave: the positional inputs, or, for a bad
// command line, the one message line that goes before the usage text.
struct ParsedArgs {
  std::vector<std::string> inputs;
  bool bad = false;
  std::string message;
};

// What an option writes into: a switch, a text, a number or the format.
using OptionTarget =
    std::variant<bool*, std::string*, uint64_t*, drawio::Format*>;

// An option that another front end adds to pagecast's own; it is read by
// the same rules.
struct ExtraOption {
  std::string_view name;  // without dashes
  OptionTarget target;
  std::string_view help;
};

// Reads `args` (the argument vector without the invocation name) into
// `opts` and `flags`. Options come first, after one or two dashes, with
// their values after "=" or in the next argument; reading stops at the
// first argument that is no option, or after "--":
//   -o out a.drawio      Output "out", inputs [a.drawio]
//   --format=png -r .    Format png, Recursive, inputs [.]
//   -o -r a.drawio       Output "-r", inputs [a.drawio]
//   -X false a.drawio    EnableXvfb, inputs [false, a.drawio]
//   -- -x.drawio         inputs [-x.drawio]
//   a.drawio -f png      inputs [a.drawio, -f, png]
// Stops at the first bad argument, with its message.
// `extra` options are known besides pagecast's.
ParsedArgs ParseArgs(std::span<const std::string> args, drawio::Options& opts,
                     Flags& flags, std::span<const ExtraOption> extra = {});

// The usage text: "Usage of <invocation>:" and OptionList().
std::string Usage(std::string_view invocation);

// One entry per option name, pagecast's and `extra`, in byte order of the
// names: "  -name type", then the help text after a tab.
std::string OptionList(std::span<const ExtraOption> extra = {});

// Reads an unsigned 64-bit number: decimal, or hexadecimal after 0x,
// binary after 0b, octal after 0o or a leading 0, with "_" between digits.
// On failure `reason` is "parse error" or "value out of range".
bool ParseUnsigned(std::string_view text, uint64_t& value, std::string& reason);

}  // namespace pagecast::cli
