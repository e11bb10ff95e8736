#pragma once

// The images of an SVG put into it as data: URLs. Images of the web
// application's own folder (the stencil pictures that diagrams name as
// img/lib/...) always are, read from that folder and only from it, since
// their link would name the renderer's origin; with `all`
// (--embed-svg-images) http and https images too, loaded by the export
// page's network. An image that cannot be had keeps its link, as the
// desktop leaves it, and no link is left on the renderer's origin: those
// become the relative path they have in the web application.

#include <string>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/export_page.h"

namespace pagecast::render {

drawio::Result<std::string> EmbedSvgImages(ExportPage& page,
                                           const std::string& svg, bool all,
                                           browser::Deadline deadline);

}  // namespace pagecast::render
