#pragma once

// What a draw.io export command line asks for, as far as the cache needs
// to know: the input file, the output file, the page, the format, whether
// the output depends on the whole file, and the arguments that decide the
// output bytes. Both programs behind pagecast -A read their command line
// the way draw.io does, so they share this reader.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pagecast::cache {

struct ExportRequest {
  // Whether the command line can be served from the cache: a file to
  // export and a file to write, and only options whose effect on the
  // output the key holds. Anything else (an unknown option, a folder,
  // --enable-plugins, whose plugins live outside the key) runs as before.
  bool cacheable = false;
  std::string why;  // when not cacheable, for the record

  std::string input;                 // the value of --export / -x
  std::string output;                // the value of --output / -o
  std::optional<size_t> pageIndex;   // --page-index, counted from 0
  std::string format;                // as draw.io picks it
  bool wholeFile = false;            // the output depends on every page
  std::vector<std::string> keyArgs;  // the arguments, paths left out
};

// Reads draw.io's export arguments (the program name not included). The
// format is the output's extension when it names one, else --format, else
// pdf, as draw.io decides. The output depends on the whole file with
// --embed-diagram, --all-pages, --page-range and the xml format. `keyArgs`
// is the argument vector without the values of --export and --output, and
// without --page-index and its value unless the whole file is keyed (a
// page is then keyed by its one-page copy, wherever it lies in the file).
ExportRequest ReadExportRequest(const std::vector<std::string>& args);

// The format a batch of copies is exported in (an output folder: draw.io
// takes --format, else pdf), with the same rules for the rest.
ExportRequest ReadBatchRequest(const std::vector<std::string>& common);

}  // namespace pagecast::cache
