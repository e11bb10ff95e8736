#pragma once

// The web application of an Electron app.asar, extracted once for Chromium,
// which cannot read inside an archive: to
// $XDG_CACHE_HOME/pagecast/webapp/<size>-<mtime-ns>/ (XDG_CACHE_HOME
// defaults to ~/.cache), keyed by the archive's size and modification time.
// The files are written into a temporary folder beside it that is renamed
// into place once complete, so a folder under its final name is always
// whole, and concurrent runs share it. The cache folders must be the user's
// own and closed to writing by others; anything else is refused.

#include <string>

#include "drawio/error.h"

namespace pagecast::render {

// Where the web application sits in an archive: at its root (14.x) or under
// drawio/src/main/webapp/ (current releases).
inline constexpr const char* kArchivedWebapp = "drawio/src/main/webapp/";

// The folder holding the extracted web application of `archive`.
drawio::Result<std::string> ExtractWebapp(const std::string& archive);

}  // namespace pagecast::render
