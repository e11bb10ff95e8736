#pragma once

// The export settings and what is derived from them: the program to run,
// the output folder and extension, and the draw.io arguments that every
// planned command begins with.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"
#include "drawio/stream.h"

namespace pagecast::drawio {

// Opens a file for reading; the caller reads and then closes the stream.
using OpenFileFunc =
    std::function<Result<std::unique_ptr<Reader>>(const std::string& path)>;
// Lists a folder, with its entries in the order in which they are planned.
using ReadDirFunc =
    std::function<Result<std::vector<DirEntry>>(const std::string& path)>;

// A refused output-format text. As an error it comes in two forms: the
// record itself (Error::Of) and a reference to one (Error::Ref), which is
// what Format::Set returns.
struct ErrUnsupportedFormat {
  std::string Format;  // the refused text, exactly as given

  // "unsupported format: '<Format>'", the text unescaped.
  std::string Error() const;
  // True exactly when `target` is an ErrUnsupportedFormat in record form
  // with the same text; a reference to an equal record does not match.
  bool Is(const drawio::Error& target) const;
};

// The output format: empty, or one of SupportedFormats.
class Format {
 public:
  Format() = default;

  // The stored text; empty while no format was chosen.
  const std::string& String() const { return text_; }

  // Stores `text` when it is exactly one of the supported formats (case
  // counts, nothing is trimmed); otherwise leaves the value as it was and
  // returns an ErrUnsupportedFormat in reference form.
  Error Set(std::string_view text);

  // "." followed by the stored text.
  std::string ext() const { return "." + text_; }

  bool operator==(const Format&) const = default;

 private:
  explicit Format(std::string text) : text_(std::move(text)) {}
  friend std::vector<Format> SupportedFormats();

  std::string text_;
};

// A fresh list of the six formats: pdf, png, jpg, svg, vsdx, xml.
std::vector<Format> SupportedFormats();

// The export settings. Empty, off or 0 means "not given".
struct Options {
  std::string Application;        // the draw.io program; empty means "drawio"
  bool EnableXvfb = false;        // run it inside xvfb-run
  std::string Output;             // the output folder; empty means "export"
  drawio::Format Format;          // the output format; empty means not chosen
  bool Recursive = false;         // plan the sub-folders of a named folder too
  bool RemovePageSuffix = false;  // no page suffix for a one-page file
  uint64_t Quality = 0;
  bool Transparent = false;
  bool EmbedDiagram = false;
  bool EmbedSvgImages = false;
  uint64_t Border = 0;
  uint64_t Scale = 0;
  uint64_t Width = 0;
  uint64_t Height = 0;
  bool Crop = false;
  bool Uncompressed = false;
  bool EnablePlugins = false;

  // Engine hooks, never set by the front end. An empty hook stands for the
  // operating system's own operation (OpenOsFile, ReadOsDir).
  OpenFileFunc openFile;
  ReadDirFunc readDir;

  // The program every draw.io run starts: "xvfb-run" with EnableXvfb, else
  // Application or "drawio".
  std::string App() const;
  // Output, or "export" when it is empty. Not cleaned.
  std::string OutDir() const;
  // The extension of every output file: ext() of Format, or ".pdf".
  std::string OutExt() const;
  // The arguments common to every draw.io run, in a fixed order; empty when
  // every setting is empty, off or 0.
  std::vector<std::string> Args() const;
};

}  // namespace pagecast::drawio
