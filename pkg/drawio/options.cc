/*
 * Derives the program, output folder, extension and shared arguments of an export from its
 * settings. One table of format names serves both the check in Format::Set and the list from
 * SupportedFormats, so the two cannot disagree. App and Args depend on each other: with EnableXvfb
 * the wrapper becomes the program, and the draw.io program moves into the arguments.
 */
#include "drawio/options.h"

#include <array>

namespace pagecast::drawio {

namespace {

constexpr std::array<std::string_view, 6> kFormats = {"pdf", "png",  "jpg",
                                                      "svg", "vsdx", "xml"};
constexpr std::string_view kDefaultApp = "drawio";

}  // namespace

std::string ErrUnsupportedFormat::Error() const {
  return "unsupported format: '" + Format + "'";
}

bool ErrUnsupportedFormat::Is(const drawio::Error& target) const {
  const auto* other = target.Record<ErrUnsupportedFormat>();
  return other != nullptr && other->Format == Format;
}

Error Format::Set(std::string_view text) {
  for (std::string_view f : kFormats) {
    if (text == f) {
      // The member changes only after a full match, so a refused text leaves the earlier choice in
      // place.
      text_ = std::string(text);
      return Error();
    }
  }
  return Error::Ref(std::make_shared<const ErrUnsupportedFormat>(
      ErrUnsupportedFormat{std::string(text)}));
}

std::vector<Format> SupportedFormats() {
  std::vector<Format> formats;
  formats.reserve(kFormats.size());
  for (std::string_view f : kFormats) {
    // Uses the private constructor, which does not check its text; that is sound because the text
    // comes from the same table that Set compares with.
    formats.push_back(Format(std::string(f)));
  }
  return formats;
}

std::string Options::App() const {
  if (EnableXvfb) {
    return "xvfb-run";
  }
  return Application.empty() ? std::string(kDefaultApp) : Application;
}

std::string Options::OutDir() const {
  return Output.empty() ? "export" : Output;
}

std::string Options::OutExt() const {
  // ext() of an empty format would be a bare ".", so that case needs its own answer. Args then
  // passes no "--format" at all.
  if (Format.String().empty()) {
    return ".pdf";
  }
  return Format.ext();
}

std::vector<std::string> Options::Args() const {
  std::vector<std::string> args;
  // A setting of 0 is left out together with its name, so an option never appears without its
  // value.
  auto number = [&](const char* name, uint64_t value) {
    if (value != 0) {
      args.emplace_back(name);
      args.push_back(std::to_string(value));
    }
  };
  auto flag = [&](const char* name, bool on) {
    if (on) {
      args.emplace_back(name);
    }
  };
  // These must come first, since the wrapper's own options and the program it starts precede that
  // program's arguments. EnableXvfb with format png and Scale 2 gives: -a -l drawio --format png
  // --scale 2.
  if (EnableXvfb) {
    args.emplace_back("-a");
    args.emplace_back("-l");
    args.push_back(Application.empty() ? std::string(kDefaultApp)
                                       : Application);
  }
  if (!Format.String().empty()) {
    args.emplace_back("--format");
    args.push_back(Format.String());
  }
  number("--quality", Quality);
  flag("--transparent", Transparent);
  flag("--embed-diagram", EmbedDiagram);
  flag("--embed-svg-images", EmbedSvgImages);
  number("--border", Border);
  number("--scale", Scale);
  number("--width", Width);
  number("--height", Height);
  flag("--crop", Crop);
  flag("--uncompressed", Uncompressed);
  flag("--enable-plugins", EnablePlugins);
  return args;
}

}  // namespace pagecast::drawio
