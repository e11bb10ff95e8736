#pragma once

// The batch form of a front end's command line, which the launcher and
// pagecast-render both take: one diagram file, the pages to export from it
// with the output each goes to, and the arguments for every page.
//
//   --batch FILE [POSITION OUTPUT]... -- [ARGUMENT]...

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

namespace pagecast::cli {

struct BatchPage {
  size_t position = 0;  // in the file, from 0
  std::string output;
};

struct BatchRequest {
  std::string file;
  std::vector<BatchPage> pages;     // in the order given; a position may repeat
  std::vector<std::string> common;  // the arguments for every page
};

// Reads the batch form, the "--batch" included. On failure `error` says
// what is wrong. The arguments after "--" must not name what the batch
// sets for each page: --export/-x, --output/-o, --page-index/-p.
std::optional<BatchRequest> ReadBatchArgs(const std::vector<std::string>& args,
                                          std::string& error);

}  // namespace pagecast::cli
