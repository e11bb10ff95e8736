#pragma once

// The origin the export page is opened from, and the files of the web
// application that pagecast-render serves there itself. The page is not
// opened from file://, where Chromium refuses the XHRs that load stencils
// on demand, but from http:// on a subdomain of localhost (reserved by
// RFC 6761), whose every request the renderer answers through DevTools'
// Fetch domain, with the bytes of the web application's folder or archive
// and nothing else. Chromium takes *.localhost for a secure context, as it
// takes the file:// page of draw.io desktop, and an http page has no mixed
// content for it to upgrade: a diagram's http:// images load over http, as
// in the desktop. The browser's profile predicts no connection
// (browser/profile_preferences.h), so none is opened to the loopback
// interface's port 80 either. A path that leaves the folder (a ".."
// component, plain or encoded, or a link inside the folder that points
// out of it) and a file that is not there get 404. In an archive, only the
// files listed below the web application's root are served (its links are
// not listed, and those marked unpacked are read from app.asar.unpacked/
// without following a link).

#include <stdint.h>

#include <string>
#include <string_view>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/webapp.h"

namespace pagecast::render {

inline constexpr std::string_view kWebappOrigin = "http://webapp.localhost";

// The answer to a GET of a URL on the origin.
struct ServedFile {
  int status = 404;
  std::string contentType;  // empty unless 200
  std::string body;
};

// The path relative to the web application's root that `url` names: a URL
// on kWebappOrigin or a relative path, query and fragment dropped,
// percent-encoding decoded. "" for a path with a ".." component, a NUL, a
// leading slash, and for any other origin or scheme.
std::string WebappPathOf(std::string_view url);

// The file of the web application in `folder` (an absolute path, links
// resolved) that `url` names: a URL on kWebappOrigin or a relative path,
// query and fragment dropped, percent-encoding decoded. "" when it names
// none inside the folder (whole path components: a sibling folder whose
// name begins with the folder's is outside).
std::string WebappFileOf(const std::string& folder, std::string_view url);

// What a request for `url` gets.
ServedFile ServeWebappFile(const std::string& folder, std::string_view url);
ServedFile ServeWebappFile(const Webapp& webapp, std::string_view url);

// The bytes of the web application's file at `path` (relative to its root,
// as WebappPathOf gives it), from its folder or its archive; an error when
// it is not there or larger than `maxSize`.
drawio::Result<std::string> ReadWebappFile(const Webapp& webapp,
                                           const std::string& path,
                                           uint64_t maxSize);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeOf(std::string_view name);

// Answers the tab's requests from now on: those to kWebappOrigin with the
// folder's files; with `offline`, every other request fails, else only
// the origin's are intercepted and the rest (a diagram's own http(s)
// images) go to the network as in draw.io desktop. Call before the page
// loads.
drawio::Error ServeWebapp(browser::Tab& tab, const Webapp& webapp, bool offline,
                          browser::Deadline deadline);

// PAGECAST_RENDER_OFFLINE=1: nothing but the web application is fetched.
bool OfflineFromEnvironment();

}  // namespace pagecast::render
