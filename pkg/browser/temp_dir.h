#pragma once

// The browser's private folder: made fresh in $TMPDIR (else /tmp), readable
// by its owner only, and removed with everything in it when its owner goes
// or asks, whichever comes first.

#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::browser {

class TempDir {
 public:
  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Makes "<prefix>-XXXXXX" in $TMPDIR (else /tmp).
  static drawio::Result<TempDir> Make(std::string_view prefix);
  // The same in `base`.
  static drawio::Result<TempDir> MakeIn(const std::string& base,
                                        std::string_view prefix);

  // The folder; empty when there is none (not made, or removed).
  const std::string& Path() const { return path_; }

  // Removes the folder and its content now; links are removed, never
  // followed. Idempotent; the error names what could not be removed.
  drawio::Error Remove();

 private:
  std::string path_;
};

}  // namespace pagecast::browser
