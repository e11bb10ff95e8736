#include "render/style_defaults.h"

namespace pagecast::render {

const char* StyleDefaultsScript() {
  return R"js((function () {
  'use strict';
  if (typeof Graph !== 'function' || Graph.prototype.__pagecastDefaults) {
    return false;
  }
  var foreground = ['fontColor', 'strokeColor', 'gradientColor',
                    'labelBorderColor', 'imageBorder'];
  var background = ['fillColor', 'swimlaneFillColor', 'labelBackgroundColor',
                    'imageBackground'];
  // Whether the page resolves "default" itself: a vertex whose fill is
  // "default", styled by a graph of the page's own.
  var resolves = false;
  var container = document.createElement('div');
  var graph = null;
  try {
    graph = new Graph(container);
    var cell = new mxCell('', new mxGeometry(0, 0, 10, 10),
                          'fillColor=default;');
    cell.vertex = true;
    var style = graph.getCellStyle(cell);
    resolves = style != null && style.fillColor !== 'default';
  } finally {
    if (graph != null) {
      graph.destroy();
    }
  }
  if (resolves) {
    return false;
  }
  var dark = '#000000';
  var light = '#ffffff';
  var resolve = function (style, keys, colour, other) {
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      if (style[key] === 'default') {
        var invert = 'default' + key.charAt(0).toUpperCase() + key.substring(1);
        style[key] = style[invert] === 'invert' ? other : colour;
      }
    }
  };
  var getCellStyle = Graph.prototype.getCellStyle;
  Graph.prototype.getCellStyle = function () {
    var style = getCellStyle.apply(this, arguments);
    if (style != null) {
      resolve(style, foreground, dark, light);
      resolve(style, background, light, dark);
    }
    return style;
  };
  Graph.prototype.__pagecastDefaults = true;
  return true;
})())js";
}

}  // namespace pagecast::render
