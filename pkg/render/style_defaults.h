#pragma once

// Colours saved as "default" (draw.io 20 and later write fillColor=default,
// fontColor=default and seven more keys when a user picks "default" in the
// format panel), resolved on export pages that predate them. Current pages
// resolve them in Graph.getCellStyle before drawing; the 14.x page has no
// such step and draws the fills black and the strokes, edges and text not
// at all. The script asks the loaded page's Graph to resolve a style that
// holds "default", and only where the value comes back unchanged wraps
// getCellStyle with the same step: the foreground colour (#000000 in the
// light theme) for fontColor, strokeColor, gradientColor, labelBorderColor
// and imageBorder, the background colour (#ffffff) for fillColor,
// swimlaneFillColor, labelBackgroundColor and imageBackground, the two
// swapped for a key whose default<Key> is "invert". It returns whether it
// installed the step.

namespace pagecast::render {

// The script's source: an expression, evaluated once the page has loaded.
const char* StyleDefaultsScript();

}  // namespace pagecast::render
