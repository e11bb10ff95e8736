#pragma once

// Batch mode: all the planned pages of one diagram file exported by one
// draw.io start. Each page is cut into a one-page copy in a private folder,
// draw.io exports that folder into a second private folder, and each result
// is moved to its page's output path.

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/pagecast-drawio-adapter/temp_folder.h"
#include "drawio/error.h"

namespace pagecast::adapter {

struct BatchPage {
  size_t position = 0;  // in the file, from 0
  std::string output;
};

struct BatchRequest {
  std::string file;
  std::vector<BatchPage> pages;
  std::vector<std::string> common;  // draw.io arguments for every page
};

// Reads "--batch FILE [POSITION OUTPUT]... -- [DRAWIO-ARGUMENT]...", the
// "--batch" included. On failure `error` says what is wrong.
std::optional<BatchRequest> ReadBatchArgs(const std::vector<std::string>& args,
                                          std::string& error);

// The file extension draw.io gives the format that `common` asks for.
std::string FormatExtension(const std::vector<std::string>& common);

// A private folder with "in" (the copies) and "out" (draw.io's results),
// removed with everything in it when its owner goes.
class BatchFolder {
 public:
  static drawio::Result<BatchFolder> Make();

  std::string In() const { return folder_.Path() + "/in"; }
  std::string Out() const { return folder_.Path() + "/out"; }

  // The copy of page `position` and where draw.io puts its result. The
  // names never carry the page's own name, and draw.io's folder scan takes
  // them: no leading dot, the .drawio extension.
  std::string CopyOf(size_t position) const;
  std::string ResultOf(size_t position, const std::string& ext) const;

  drawio::Error Remove() { return folder_.Remove(); }

 private:
  TempFolder folder_;
};

// Writes the one-page copies of `positions` of `file` into `folder`. A
// position past the file's pages is not written; `pageCount` tells how many
// there are.
drawio::Error WriteCopies(const std::string& file,
                          const std::vector<size_t>& positions,
                          const BatchFolder& folder, size_t& pageCount);

// Moves a result to `output`, making its folder; across file systems the
// bytes are copied beside `output` first, so that `output` appears whole.
drawio::Error PlaceResult(const std::string& result, const std::string& output);

}  // namespace pagecast::adapter
