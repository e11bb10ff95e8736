#pragma once

// draw.io's export command line, as pagecast builds it and as the desktop
// application reads it: every export option in its long and short form,
// values after "=" or in the next argument, and the Electron switches that
// have no meaning here. --page-index counts from 0, as pagecast counts.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::render {

enum class Format { kPdf, kPng, kJpeg, kSvg, kXml, kVsdx };

// The file extension of a format, without the dot ("jpg" for JPEG).
const char* FormatName(Format f);

struct ExportArgs {
  std::string input;   // the diagram file (--export FILE, or the one operand)
  std::string output;  // --output, empty for draw.io's default
  Format format = Format::kPdf;
  std::string extension = "pdf";  // -f as given ("jpeg"), for named outputs
  int quality = 90;               // -q, JPEG only
  bool transparent = false;
  bool embedDiagram = false;
  bool embedSvgImages = false;
  bool crop = false;
  bool allPages = false;
  bool uncompressed = false;
  // --strict (pagecast-render's own): a page that the export page could
  // not draw in full (page_report.h) fails instead of being warned of.
  bool strict = false;
  int border = 0;
  double scale = 1;
  int width = 0;   // 0: not given
  int height = 0;  // 0: not given
  size_t pageFrom = 0;
  std::optional<size_t> pageTo;  // a range's last page, PDF only
  std::vector<int> layers;       // -l: the layers to show, by index
  std::string svgTheme;          // --svg-theme: dark, light or auto
  std::string svgLinksTarget;    // --svg-links-target: auto, new-win, same-win
  bool help = false;
  bool version = false;
};

// Reads `args` (what follows the program name). The format is the
// output's extension when it names one, else -f, else pdf, the way draw.io
// chooses it. A bad command line is an error with status 2. Without
// `needInput`, no diagram file is asked for (batch mode names its own).
drawio::Result<ExportArgs> ReadExportArgs(std::span<const std::string> args,
                                          bool needInput = true);

}  // namespace pagecast::render
