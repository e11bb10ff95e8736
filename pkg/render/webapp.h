#pragma once

// Where draw.io's web application is, the folder whose export3.html the
// renderer loads. In order:
//   1. PAGECAST_WEBAPP: a folder that holds export3.html, or an Electron
//      app.asar archive;
//   2. the installed draw.io desktop application: PAGECAST_DRAWIO, else
//      "drawio" on the search path, links resolved, and the app.asar in the
//      resources folder beside it.
// Chromium cannot read inside an archive, so the web application's files
// are extracted once to $XDG_CACHE_HOME/pagecast/webapp/<size>-<mtime-ns>/
// (XDG_CACHE_HOME defaults to ~/.cache), through a temporary folder renamed
// into place; that cache must belong to the user and be closed to others.
// Nothing is fetched from the network. Its version is asked for apart
// (webapp_version.h), since telling it costs a read of 6.4 MB.

#include <string>

#include "drawio/error.h"

namespace pagecast::render {

struct Webapp {
  std::string folder;   // holds export3.html, an absolute path
  std::string origin;   // where it was found, for --version
  std::string archive;  // the app.asar it was extracted from, if any
};

// The web application; the error (status 125) names PAGECAST_WEBAPP.
drawio::Result<Webapp> FindWebapp();

// The folder or archive at `path` (what PAGECAST_WEBAPP names).
drawio::Result<Webapp> WebappAt(const std::string& path);

}  // namespace pagecast::render
