#pragma once

// The diagram's own background colour (background="#004C99" on its
// mxGraphModel) in its SVG, as current releases keep it. The 14.x export
// page paints it behind PNG and JPEG captures when the request's bg is
// empty, but its SVG export passes the graph's background, which the page
// never sets, so an SVG lost it. The script remembers the background of the
// model the page decodes for each render (the page's own decoding, so a
// compressed page needs nothing of ours) and hands it to Graph.getSvg where
// the caller gives none. A diagram without one keeps an SVG without one.

namespace pagecast::render {

// The script's source: an expression, evaluated once the page has loaded.
const char* DiagramBackgroundHooks();

}  // namespace pagecast::render
