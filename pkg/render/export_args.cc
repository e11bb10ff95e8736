#include "render/export_args.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "render/status.h"

namespace pagecast::render {

using drawio::Error;
using drawio::Result;

const char* FormatName(Format f) {
  switch (f) {
    case Format::kPdf:
      return "pdf";
    case Format::kPng:
      return "png";
    case Format::kJpeg:
      return "jpg";
    case Format::kSvg:
      return "svg";
    case Format::kXml:
      return "xml";
    case Format::kVsdx:
      return "vsdx";
  }
  // Reached only by a value that is none of the enumerators.
  return "pdf";
}

namespace {

// draw.io's formats: /^(pdf|svg|png|jpeg|jpg|vsdx|xml)$/.
std::optional<Format> FormatOf(std::string_view name) {
  if (name == "pdf") {
    return Format::kPdf;
  }
  if (name == "png") {
    return Format::kPng;
  }
  if (name == "jpg" || name == "jpeg") {
    return Format::kJpeg;
  }
  if (name == "svg") {
    return Format::kSvg;
  }
  if (name == "xml") {
    return Format::kXml;
  }
  if (name == "vsdx") {
    return Format::kVsdx;
  }
  return std::nullopt;
}

Error Usage(std::string text) {
  return StatusError(kBadUsage, std::move(text));
}

// The whole text must be digits: from_chars stops at the first byte it can't use, so "3x" fails on
// the `ptr == end` test. An unsigned target takes no minus sign, and a number too large for size_t
// is reported through `ec`.
bool ReadCount(std::string_view text, size_t& n) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Unlike ReadCount, from_chars accepts "-5" here, so the sign is tested afterwards. `n` has been
// overwritten by then; callers must use it only on true.
bool ReadInt(std::string_view text, int& n) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return !text.empty() && ec == std::errc() && ptr == end && n >= 0;
}

// from_chars also reads "inf" and "nan", which the isfinite test turns away.
bool ReadNumber(std::string_view text, double& n) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(n) &&
         n >= 0;
}

using Handler = std::function<Error(ExportArgs&, const std::string&)>;

// Flags have takesValue false, and their handler is called with an empty string.
struct Option {
  std::string_view shortName;  // "" for none
  std::string_view longName;
  bool takesValue;
  Handler apply;
};

Error Bad(std::string_view option, const std::string& value,
          std::string_view want) {
  return Usage("invalid value \"" + value + "\" for " + std::string(option) +
               ": want " + std::string(want));
}

// The pointer to member lets one function serve every boolean option. A flag can only be switched
// on, so repeating it changes nothing.
Handler Flag(bool ExportArgs::*field) {
  return [field](ExportArgs& a, const std::string&) {
    a.*field = true;
    return Error();
  };
}

Handler Whole(std::string_view option, int ExportArgs::*field) {
  return [option, field](ExportArgs& a, const std::string& v) {
    return ReadInt(v, a.*field) ? Error() : Bad(option, v, "a whole number");
  };
}

Handler Ignored() {
  return [](ExportArgs&, const std::string&) { return Error(); };
}

// A second -l replaces the first list rather than adding to it. For "0,2" the items start at 0 and
// 2, and `at` then becomes 4, past the size of 3. The `<=` lets an empty last item be seen, so
// "0," and an empty value are errors.
Error ReadLayers(ExportArgs& a, const std::string& v) {
  a.layers.clear();
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find_first_of(", ", at);
    if (comma == std::string::npos) {
      comma = v.size();
    }
    int layer = 0;
    if (!ReadInt(std::string_view(v).substr(at, comma - at), layer)) {
      return Bad("--layers", v, "layer positions such as 0,2");
    }
    a.layers.push_back(layer);
    at = comma + 1;
  }
  return {};
}

// Both ends are read into locals, so a refused range leaves `a` untouched. "2..5" has its dots at
// 1 and gives 2 and 5; "5..2" is refused. The npos test must come first, as the substr calls rely
// on `dots`.
Error ReadRange(ExportArgs& a, const std::string& v) {
  const size_t dots = v.find("..");
  size_t from = 0;
  size_t to = 0;
  if (dots == std::string::npos ||
      !ReadCount(std::string_view(v).substr(0, dots), from) ||
      !ReadCount(std::string_view(v).substr(dots + 2), to) || to < from) {
    return Bad("--page-range", v, "FROM..TO, counted from 0, FROM <= TO");
  }
  a.pageFrom = from;
  a.pageTo = to;
  return {};
}

// `choices` is captured by value because the vector passed in is a temporary that is gone before
// the handler runs. The views inside it must point at text that outlives the table, as string
// literals do.
Handler OneOf(std::string_view option, std::string ExportArgs::*field,
              const std::vector<std::string_view>& choices) {
  return [option, field, choices](ExportArgs& a, const std::string& v) {
    for (std::string_view c : choices) {
      if (v == c) {
        a.*field = v;
        return Error();
      }
    }
    std::string want = "one of";
    for (std::string_view c : choices) {
      want += " " + std::string(c);
    }
    return Bad(option, v, want);
  };
}

const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"-x", "--export", false, Ignored()},
      {"-o", "--output", true,
       [](ExportArgs& a, const std::string& v) {
         a.output = v;
         return v.empty() ? Usage("--output wants a path") : Error();
       }},
      {"-f", "--format", true, Ignored()},  // read after the rest
      {"-q", "--quality", true,
       [](ExportArgs& a, const std::string& v) {
         return ReadInt(v, a.quality) && a.quality <= 100
                    ? Error()
                    : Bad("--quality", v, "a whole number from 0 to 100");
       }},
      {"-t", "--transparent", false, Flag(&ExportArgs::transparent)},
      {"-e", "--embed-diagram", false, Flag(&ExportArgs::embedDiagram)},
      {"", "--embed-svg-images", false, Flag(&ExportArgs::embedSvgImages)},
      {"-b", "--border", true, Whole("--border", &ExportArgs::border)},
      {"-s", "--scale", true,
       [](ExportArgs& a, const std::string& v) {
         if (!ReadNumber(v, a.scale)) {
           return Bad("--scale", v, "a number");
         }
         if (a.scale == 0) {
           a.scale = 1;  // draw.io's default
         }
         return Error();
       }},
      {"", "--width", true, Whole("--width", &ExportArgs::width)},
      {"", "--height", true, Whole("--height", &ExportArgs::height)},
      {"", "--crop", false, Flag(&ExportArgs::crop)},
      {"", "--strict", false, Flag(&ExportArgs::strict)},
      {"-a", "--all-pages", false, Flag(&ExportArgs::allPages)},
      {"-p", "--page-index", true,
       [](ExportArgs& a, const std::string& v) {
         a.pageTo.reset();
         return ReadCount(v, a.pageFrom)
                    ? Error()
                    : Bad("--page-index", v, "a page position, from 0");
       }},
      {"-g", "--page-range", true, ReadRange},
      {"-l", "--layers", true, ReadLayers},
      {"-u", "--uncompressed", false, Flag(&ExportArgs::uncompressed)},
      {"", "--svg-theme", true,
       OneOf("--svg-theme", &ExportArgs::svgTheme, {"dark", "light", "auto"})},
      {"", "--svg-links-target", true,
       OneOf("--svg-links-target", &ExportArgs::svgLinksTarget,
             {"auto", "new-win", "same-win"})},
      {"", "--enable-plugins", false, Ignored()},
      {"", "--disable-gpu", false, Ignored()},
      {"", "--headless", false, Ignored()},
      {"", "--no-sandbox", false, Ignored()},
  };
  return options;
}

// A dot before the last slash belongs to a folder: "out.d/page" has no extension, while
// "out.d/page.png" has "png".
std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  return path.substr(dot + 1);
}

}  // namespace

Result<ExportArgs> ReadExportArgs(std::span<const std::string> args,
                                  bool needInput) {
  ExportArgs a;
  std::optional<std::string> format;
  std::vector<std::string> operands;
  bool onlyOperands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as operands, as does everything after "--".
    if (onlyOperands || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyOperands = true;
      continue;
    }
    // The walk goes on after this, so a bad option later in the line is still an error.
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    if (arg == "-V" || arg == "--version") {
      a.version = true;
      continue;
    }
    const size_t eq = arg.find('=');
    // Without "=", `eq` is npos and the name is the whole argument. Only the first "=" splits, so
    // "--output=a=b.pdf" has the value "a=b.pdf".
    const std::string name = arg.substr(0, eq);
    const Option* found = nullptr;
    for (const Option& o : Options()) {
      if (name == o.longName || (!o.shortName.empty() && name == o.shortName)) {
        found = &o;
        break;
      }
    }
    if (found == nullptr) {
      return {{}, Usage("unknown option " + arg)};
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      if (!found->takesValue) {
        // --export is a plain flag in the table, so in "-x FILE" the file arrives as an ordinary
        // operand. The "=" form is sent the same way, and both count towards the limit of one.
        if (found->longName == "--export") {
          operands.push_back(value);  // --export=FILE
          continue;
        }
        return {{}, Usage(name + " takes no value")};
      }
    } else if (found->takesValue) {
      if (i + 1 >= args.size()) {
        return {{}, Usage(name + " wants a value")};
      }
      // The next argument is taken whatever it looks like, even with a leading "-", and the loop
      // won't see it again.
      value = args[++i];
    }
    // Held back because the output's extension takes precedence, and --output may come later.
    if (found->longName == "--format") {
      format = value;
      continue;
    }
    if (Error err = found->apply(a, value)) {
      return {{}, err};
    }
  }
  // Returns before the checks below, so --help works without a diagram file.
  if (a.help || a.version) {
    return {std::move(a), {}};
  }
  // An unknown -f is refused even when the output's extension would decide the format.
  if (format && !FormatOf(*format)) {
    return {{},
            Usage("unknown format \"" + *format +
                  "\": want pdf, png, jpg, jpeg, svg, xml or vsdx")};
  }
  // draw.io: the output's extension when it is a format, else -f, else pdf.
  if (auto byExt = FormatOf(Extension(a.output))) {
    // "-o out.svg -f png" gives SVG; with "-o out.v2" the -f value decides. The extension keeps
    // its spelling, so "jpeg" is not turned into "jpg". With neither, the pdf defaults of
    // ExportArgs stay.
    a.format = *byExt;
    a.extension = Extension(a.output);
  } else if (format) {
    a.format = *FormatOf(*format);
    a.extension = *format;
  }
  if (operands.size() > 1) {
    return {{},
            Usage("one diagram file at a time, not " +
                  std::to_string(operands.size()))};
  }
  if (!operands.empty()) {
    a.input = operands[0];
  }
  // Tests the input rather than the operand count, so an empty operand is refused too.
  if (needInput && a.input.empty()) {
    return {{}, Usage("no diagram file: want --export FILE")};
  }
  return {std::move(a), {}};
}

}  // namespace pagecast::render
