#include "cache/export_request.h"

#include <charconv>
#include <string_view>

namespace pagecast::cache {
namespace {

// draw.io's export options that take a value, as its command line has
// them, and those that do not; the cache takes no other.
struct Option {
  std::string_view shortName;  // "" for none
  std::string_view longName;
  bool takesValue;
};
constexpr Option kOptions[] = {
    {"-x", "--export", false},
    {"-o", "--output", true},
    {"-f", "--format", true},
    {"-q", "--quality", true},
    {"-t", "--transparent", false},
    {"-e", "--embed-diagram", false},
    {"", "--embed-svg-images", false},
    {"-b", "--border", true},
    {"-s", "--scale", true},
    {"", "--width", true},
    {"", "--height", true},
    {"", "--crop", false},
    {"", "--strict", false},
    {"-a", "--all-pages", false},
    {"-p", "--page-index", true},
    {"-g", "--page-range", true},
    {"-l", "--layers", true},
    {"-u", "--uncompressed", false},
    {"", "--svg-theme", true},
    {"", "--svg-links-target", true},
    // Electron's switches, which pagecast -X passes.
    {"", "--disable-gpu", false},
    {"", "--headless", false},
    {"", "--no-sandbox", false},
};

bool IsFormat(std::string_view f) {
  for (std::string_view known :
       {"pdf", "svg", "png", "jpeg", "jpg", "vsdx", "xml"}) {
    if (f == known) {
      return true;
    }
  }
  return false;
}

// The extension of the last name of `path`, without its dot.
std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // A leading dot does not start an extension: ".pdf" has none, while "a.b.pdf" gives "pdf".
  // Cutting at the slash first keeps a dot in a folder name out of it.
  return dot == std::string_view::npos || dot == 0 ? std::string_view()
                                                   : base.substr(dot + 1);
}

// One option as found: its long name, its value, and where its arguments
// lie in the vector.
struct Found {
  std::string_view name;
  std::string value;
  size_t first = 0;
  size_t count = 1;
};

ExportRequest Read(const std::vector<std::string>& args, bool batch) {
  ExportRequest r;
  std::vector<Found> found;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const Option* opt = nullptr;
    std::string value;
    bool attached = false;
    for (const Option& o : kOptions) {
      if (a == o.longName || (!o.shortName.empty() && a == o.shortName)) {
        opt = &o;
        break;
      }
      // The attached form is matched for long names only: "--scale=2" gives the value "2", but
      // "-s=2" matches no option and is refused below.
      if (o.takesValue && a.size() > o.longName.size() &&
          a.compare(0, o.longName.size(), o.longName) == 0 &&
          a[o.longName.size()] == '=') {
        opt = &o;
        value = a.substr(o.longName.size() + 1);
        attached = true;
        break;
      }
    }
    if (opt == nullptr) {
      r.why = "\"" + a + "\" is not an option the cache knows";
      return r;
    }
    // The long name is stored whichever spelling was used, so the later passes compare against one
    // name per option.
    Found f{opt->longName, std::move(value), i, 1};
    if (opt->takesValue && !attached) {
      if (i + 1 >= args.size()) {
        r.why = a + " has no value";
        return r;
      }
      // The next argument is consumed whatever it looks like, even with a leading dash; the extra
      // step of `i` keeps it from being read as an option.
      f.value = args[++i];
      f.count = 2;
    } else if (opt->longName == "--export") {
      // draw.io's -x is a switch and the input its one operand; pagecast
      // and the batch put the input right after it.
      if (i + 1 >= args.size() || args[i + 1].empty() ||
          args[i + 1][0] == '-') {
        r.why = "no input file after " + a;
        return r;
      }
      f.value = args[++i];
      f.count = 2;
    }
    found.push_back(std::move(f));
  }

  std::string format = "pdf";
  bool hasInput = false, hasOutput = false;
  // Options are applied in order, so for a repeated one the last value wins: "-f png -f svg" ends
  // as svg.
  for (const Found& f : found) {
    if (f.name == "--export") {
      r.input = f.value;
      hasInput = true;
    } else if (f.name == "--output") {
      r.output = f.value;
      hasOutput = true;
    } else if (f.name == "--format") {
      format = f.value;
    } else if (f.name == "--page-index") {
      size_t n = 0;
      const char* end = f.value.data() + f.value.size();
      const auto [ptr, ec] = std::from_chars(f.value.data(), end, n);
      // The whole value must be an unsigned number that fits: "3" passes, while "3a", "-1" and an
      // empty value are refused.
      if (f.value.empty() || ec != std::errc() || ptr != end) {
        r.why = "the page index \"" + f.value + "\" is not a position";
        return r;
      }
      r.pageIndex = n;
    } else if (f.name == "--embed-diagram" || f.name == "--all-pages" ||
               f.name == "--page-range") {
      r.wholeFile = true;
    }
  }
  if (batch) {
    if (hasInput || hasOutput || r.pageIndex) {
      r.why = "a batch sets the input, the output and the page itself";
      return r;
    }
  } else {
    if (!hasInput || !hasOutput || r.output.empty()) {
      r.why = "an input file and an output file are needed";
      return r;
    }
    // A known extension of the output overrides --format: "-f png -o a.svg" gives svg, while
    // "a.out" leaves png in place. The match is case-sensitive.
    if (const std::string_view ext = Extension(r.output); IsFormat(ext)) {
      format = ext;
    }
  }
  r.format = format;
  r.wholeFile = r.wholeFile || format == "xml";
  for (const Found& f : found) {
    const bool path = f.name == "--export" || f.name == "--output";
    // The page is reported in pageIndex and left out of the key arguments, unless the request
    // covers the whole file; then it stays among them.
    const bool page = f.name == "--page-index" && !r.wholeFile;
    if (path || page) {
      continue;
    }
    // Arguments are copied as they were written and in their order. "-x in.drawio -p 2 -f png -o
    // out.png" leaves "-f png", with 2 in pageIndex.
    r.keyArgs.insert(
        r.keyArgs.end(), args.begin() + static_cast<std::ptrdiff_t>(f.first),
        args.begin() + static_cast<std::ptrdiff_t>(f.first + f.count));
  }
  r.cacheable = true;
  return r;
}

}  // namespace

ExportRequest ReadExportRequest(const std::vector<std::string>& args) {
  return Read(args, false);
}

// Here the format comes from --format alone, or is pdf, since there is no output name to take it
// from.
ExportRequest ReadBatchRequest(const std::vector<std::string>& common) {
  return Read(common, true);
}

}  // namespace pagecast::cache
