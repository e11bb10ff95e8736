/*
 * Reads a command line into settings by way of one table that pairs each option name with a
 * pointer to the setting it fills. ParseArgs builds the table over the caller's own objects, looks
 * each name up, and writes through the pointer, by SetValue or, for a switch, by ParseBool or
 * directly. OptionList builds the same table over throwaway objects and prints it, so the usage
 * text and the reader cannot drift apart. The kind of pointer held in the target decides both how
 * a value is read and which type word is printed.
 */
#include "cmd/pagecast/options.h"

#include <algorithm>
#include <array>
#include <variant>

#include "drawio/quote.h"

namespace pagecast::cli {

namespace {

using drawio::Quote;

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kOutOfRange = "value out of range";

using Target = OptionTarget;

// The target points into objects owned by whoever built the table, and the names and help texts
// are views, so an entry must not outlive either.
struct Option {
  std::string_view name;
  Target target;
  std::string_view help;
};

// The table, in registration order; a short and a long name that set the
// same setting are two entries with the same help text.
std::vector<Option> OptionTable(drawio::Options& o, Flags& f,
                                std::span<const ExtraOption> extra) {
  struct Row {
    std::string_view shortName, longName;
    Target target;
    std::string_view help;
  };
  const Row rows[] = {
      {"V", "version", &f.version, "Prints version information"},
      {"I", "ignore-errors", &f.ignoreErrors, "Ignore Draw.IO errors"},
      {"A", "application", &o.Application, "Draw.io Desktop Application"},
      {"X", "enable-xvfb", &o.EnableXvfb, "Run drawio inside xvfb-run"},
      {"o", "output", &o.Output, "Exported folder name [default: export]"},
      {"f", "format", &o.Format,
       "Exported format [default: pdf]  [possible values: pdf, png, jpg, "
       "svg, vsdx, xml]"},
      {"r", "recursive", &o.Recursive,
       "For a folder input, recursively convert all files in sub-folders "
       "also"},
      {"", "remove-page-suffix", &o.RemovePageSuffix,
       "Remove page suffix when possible (in case of single page file"},
      {"q", "quality", &o.Quality,
       "Output image quality for JPEG [default: 90]"},
      {"t", "transparent", &o.Transparent,
       "Set transparent background for PNG"},
      {"e", "embed-diagram", &o.EmbedDiagram,
       "Includes a copy of the diagram for PDF, PNG, or SVG"},
      {"", "embed-svg-images", &o.EmbedSvgImages, "Embed Images in SVG file"},
      {"b", "border", &o.Border,
       "Sets the border width around the diagram [default: 0]"},
      {"s", "scale", &o.Scale, "Scales the diagram size"},
      {"", "width", &o.Width,
       "Fits the generated image/pdf into the specified width, preserves "
       "aspect ratio"},
      {"", "height", &o.Height,
       "Fits the generated image/pdf into the specified height, preserves "
       "aspect ratio"},
      {"", "crop", &o.Crop, "Crops PDF to diagram size"},
      {"u", "uncompressed", &o.Uncompressed, "Uncompressed XML output"},
      {"", "enable-plugins", &o.EnablePlugins, "Enable Plugins"},
      {"h", "help", &f.help, "Prints help information"},
  };
  std::vector<Option> table;
  for (const Row& r : rows) {
    // A row without a short name gives one entry; the others give two that share a target, so
    // whichever spelling comes last on the command line wins.
    if (!r.shortName.empty()) {
      table.push_back({r.shortName, r.target, r.help});
    }
    table.push_back({r.longName, r.target, r.help});
  }
  // Added last, and ParseArgs takes the first match, so an extra option that reuses a built-in
  // name is never reached.
  for (const ExtraOption& e : extra) {
    table.push_back({e.name, e.target, e.help});
  }
  return table;
}

// Takes just the spellings listed, so "yes" or "tRUE" is refused; `value` is left alone on
// refusal.
bool ParseBool(std::string_view text, bool& value) {
  static constexpr std::array<std::string_view, 6> kTrue = {
      "1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {
      "0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) {
    value = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) {
    value = false;
    return true;
  }
  return false;
}

// Letters count on past 9 up to 35 for z, and anything else gives 99. Both exceed the digits of
// the smaller bases, so the caller's single comparison with the base refuses them.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 turns an ASCII capital into its small letter, so 'A' and 'a' both give 10.
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') {
    return lower - 'a' + 10;
  }
  return 99;
}

// Sets the option from `value`; false with `reason` when its kind refuses.
bool SetValue(const Target& target, const std::string& value,
              std::string& reason) {
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = value;
    return true;
  }
  if (auto* n = std::get_if<uint64_t*>(&target)) {
    return ParseUnsigned(value, **n, reason);
  }
  if (auto* f = std::get_if<drawio::Format*>(&target)) {
    if (drawio::Error err = (*f)->Set(value)) {
      reason = err.Text();
      return false;
    }
    return true;
  }
  return false;  // switches are set by the reader itself
}

// An empty word marks a switch, and OptionList then prints the name alone.
std::string_view TypeWord(const Target& target) {
  if (std::holds_alternative<std::string*>(target)) {
    return "string";
  }
  if (std::holds_alternative<uint64_t*>(target)) {
    return "uint";
  }
  if (std::holds_alternative<drawio::Format*>(target)) {
    return "value";
  }
  return "";
}

}  // namespace

bool ParseUnsigned(std::string_view text, uint64_t& value,
                   std::string& reason) {
  // The form is checked first and the range only then, so that a badly
  // formed value is a parse error however many digits it has:
  //   "0x5A" 90   "017" 15   "0b101" 5   "0o17" 15   "1_000" 1000
  //   "0x_FF" 255   "09", "0x", "1__0", "_1", "1_", "+5", "" parse error
  reason = std::string(kParseError);
  if (text.empty()) {
    return false;
  }
  unsigned base = 10;
  std::string_view digits = text;
  bool prefixed = false;
  if (text[0] == '0') {
    // A prefix needs a digit after it, hence three characters. "0x" therefore falls to the octal
    // branch, where x is worth 33 and is refused. Setting 0x20 also accepts a capital, as in 0X5A.
    const char p = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : '\0';
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      digits.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      // A plain "0" leaves no digits here; both loops are skipped and the result is 0.
      digits.remove_prefix(1);
    }
  }
  // An underscore must stand between two digits, or between the prefix and
  // a digit; the leading 0 of an octal value counts as a digit.
  bool lastWasDigit = prefixed || base == 8;
  bool lastWasUnderscore = false;
  for (char c : digits) {
    if (c == '_') {
      if (!lastWasDigit) {
        return false;
      }
      lastWasDigit = false;
      lastWasUnderscore = true;
      continue;
    }
    if (static_cast<unsigned>(DigitValue(c)) >= base) {
      return false;
    }
    lastWasDigit = true;
    lastWasUnderscore = false;
  }
  if (lastWasUnderscore) {
    return false;
  }
  uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') {
      continue;
    }
    const auto d = static_cast<uint64_t>(DigitValue(c));
    // Divides instead of multiplying, so the test itself cannot overflow. In base 10, after
    // 1844674407370955161, a 5 still fits and gives UINT64_MAX, while a 6 lowers the quotient by
    // one and is out of range.
    if (n > (UINT64_MAX - d) / base) {
      reason = std::string(kOutOfRange);
      return false;
    }
    n = n * base + d;
  }
  // Written only on full success, so a refused text leaves the caller's number as it was.
  value = n;
  reason.clear();
  return true;
}

ParsedArgs ParseArgs(std::span<const std::string> args, drawio::Options& opts,
                     Flags& flags, std::span<const ExtraOption> extra) {
  // The targets point straight into `opts` and `flags`, so options read before a bad argument have
  // already been stored when the failure is returned.
  const std::vector<Option> table = OptionTable(opts, flags, extra);
  ParsedArgs out;
  // Inputs are filled in only at the very end, so a failed result has none.
  auto fail = [&](std::string message) {
    out.bad = true;
    out.message = std::move(message);
    return out;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is too short to be an option and starts the inputs.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    ++i;
    // Strips one or two dashes; a third one stays in the name and is refused below.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-o=a=b" gives the name o and the value "a=b". "-o=" has a value,
    // the empty one, and so does not take the next argument.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const auto opt =
        std::find_if(table.begin(), table.end(),
                     [&](const Option& o) { return o.name == name; });
    std::string dashName(1, '-');
    dashName += name;
    if (opt == table.end()) {
      return fail("flag provided but not defined: " + dashName);
    }
    // A switch takes a value only after "="; the next argument is left for the loop, which is why
    // "-X false" makes "false" an input.
    if (auto* sw = std::get_if<bool*>(&opt->target)) {
      if (!hasValue) {
        **sw = true;
      } else if (!ParseBool(value, **sw)) {
        return fail("invalid boolean value " + Quote(value) + " for " +
                    dashName + ": " + std::string(kParseError));
      }
      continue;
    }
    if (!hasValue) {
      // `i` already stands past the option, so reaching the end means there is no value left.
      // Otherwise the next argument is taken whatever it looks like, even "--".
      if (i == args.size()) {
        return fail("flag needs an argument: " + dashName);
      }
      value = args[i++];
    }
    std::string reason;
    if (!SetValue(opt->target, value, reason)) {
      std::string message = "invalid value " + Quote(value);
      message += " for flag ";
      message += dashName;
      message += ": ";
      message += reason;
      return fail(std::move(message));
    }
  }
  // Everything from the stopping point on is copied unchanged, including later arguments that look
  // like options.
  out.inputs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Usage(std::string_view invocation) {
  return "Usage of " + std::string(invocation) + ":\n" + OptionList();
}

std::string OptionList(std::span<const ExtraOption> extra) {
  // These exist only to give the table something to point at; their values are not read.
  drawio::Options opts;
  Flags flags;
  std::vector<Option> table = OptionTable(opts, flags, extra);
  std::sort(table.begin(), table.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
  std::string text;
  for (const Option& o : table) {
    std::string entry = "  -" + std::string(o.name);
    const std::string_view type = TypeWord(o.target);
    if (!type.empty()) {
      entry += ' ';
      entry += type;
    }
    // Four characters are the two spaces, the dash and a one-letter switch, as in "  -V", whose
    // help fits on the same line. Anything longer, such as "  -o string", puts its help on a line
    // of its own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    text += entry;
    text += o.help;
    text += '\n';
  }
  return text;
}

}  // namespace pagecast::cli
