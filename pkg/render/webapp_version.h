#pragma once

// The web application's own version: EditorUi.VERSION in js/app.min.js
// (what the page reports), else the "version" of package.json, else
// "unknown". Telling it reads app.min.js whole (6.4 MB for 14.x), which
// would cost a call that the export cache serves more than the rest of its
// work; so it is not part of finding the web application (webapp.h) but
// asked for where it is needed: once per tab for the user agent, and by
// the renderer's identity, which remembers it in the export cache under
// the script's stat (render_identity.h).

#include <string>

#include "render/webapp.h"

namespace pagecast::render {

std::string WebappVersion(const Webapp& webapp);

// The file whose state the version follows: js/app.min.js of the folder,
// or the archive.
std::string WebappScript(const Webapp& webapp);

}  // namespace pagecast::render
