#pragma once

// Where draw.io's web application is, the folder whose export3.html the
// renderer loads. In order:
//   1. PAGECAST_WEBAPP: a folder that holds export3.html, or an Electron
//      app.asar archive;
//   2. the installed draw.io desktop application: PAGECAST_DRAWIO, else
//      "drawio" on the search path, links resolved, and the app.asar in the
//      resources folder beside it.
// The renderer serves the page's files itself (webapp_origin.h), so an
// archive is not extracted: its index is read once, checked, and the files
// are read from it as the page asks for them. Nothing is written to disk
// and nothing is fetched from the network. Its version is asked for apart
// (webapp_version.h), since telling it costs a read of 6.4 MB.

#include <memory>
#include <string>

#include "drawio/asar.h"
#include "drawio/error.h"

namespace pagecast::render {

// Where the web application sits in an archive: at its root (14.x) or under
// drawio/src/main/webapp/ (current releases).
inline constexpr const char* kArchivedWebapp = "drawio/src/main/webapp/";

struct Webapp {
  std::string folder;   // holds export3.html, an absolute path; "" for an
                        // archive
  std::string origin;   // where it was found, for --version
  std::string archive;  // the app.asar it is served from, if any
  std::string root{};   // in the archive: "" or kArchivedWebapp
  // The archive's checked index and open file, shared by every copy.
  std::shared_ptr<const drawio::AsarArchive> asar{};
};

// The folder or the archive the web application is read from: for
// messages, and what the render server's identity follows.
const std::string& WebappLocation(const Webapp& webapp);

// The web application; the error (status 125) names PAGECAST_WEBAPP.
drawio::Result<Webapp> FindWebapp();

// The folder or archive at `path` (what PAGECAST_WEBAPP names).
drawio::Result<Webapp> WebappAt(const std::string& path);

}  // namespace pagecast::render
