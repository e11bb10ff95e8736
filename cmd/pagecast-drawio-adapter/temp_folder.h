#pragma once

// A fresh folder of this process's own in $TMPDIR (else /tmp), readable by
// its owner only and removed with everything in it when its owner goes.

#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::adapter {

class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  // Makes "<prefix>-XXXXXX" there.
  static drawio::Result<TempFolder> Make(std::string_view prefix);

  // The folder; empty for none.
  const std::string& Path() const { return path_; }

  // Removes the folder now; links inside are removed, never followed. An
  // error names what could not be removed.
  drawio::Error Remove();

 private:
  std::string path_;
};

}  // namespace pagecast::adapter
