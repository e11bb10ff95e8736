#pragma once

// --embed-svg-images: the images an SVG links to, put into it as data:
// URLs. Images of the web application's own folder (the stencil pictures
// that diagrams name as img/lib/...) are read from that folder, and only
// from it; http and https images are loaded by the export page's network.
// An image that cannot be had keeps its link, as the desktop leaves it.

#include <string>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/export_page.h"

namespace pagecast::render {

drawio::Result<std::string> EmbedSvgImages(ExportPage& page,
                                           const std::string& svg,
                                           browser::Deadline deadline);

}  // namespace pagecast::render
