#pragma once

// The command line: the option table, the reader that fills the export
// settings from it, and the usage text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/drawio/options.h"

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
ParsedArgs ParseArgs(std::span<const std::string> args, drawio::Options& opts,
                     Flags& flags);

// The usage text: "Usage of <invocation>:" and one entry per option name,
// in byte order of the names.
std::string Usage(std::string_view invocation);

// Reads an unsigned 64-bit number: decimal, or hexadecimal after 0x,
// binary after 0b, octal after 0o or a leading 0, with "_" between digits.
// On failure `reason` is "parse error" or "value out of range".
bool ParseUnsigned(std::string_view text, uint64_t& value, std::string& reason);

}  // namespace pagecast::cli
