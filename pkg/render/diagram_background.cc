#include "render/diagram_background.h"

namespace pagecast::render {

const char* DiagramBackgroundHooks() {
  return R"js((function () {
  'use strict';
  if (typeof mxCodec !== 'function' || typeof Graph !== 'function' ||
      mxCodec.prototype.__pagecastBackground) {
    return false;
  }
  var background = null;
  var decode = mxCodec.prototype.decode;
  mxCodec.prototype.decode = function (node) {
    if (node != null && node.nodeName === 'mxGraphModel') {
      var bg = node.getAttribute('background');
      background = bg != null && bg !== '' && bg !== mxConstants.NONE ?
          bg : null;
    }
    return decode.apply(this, arguments);
  };
  var getSvg = Graph.prototype.getSvg;
  Graph.prototype.getSvg = function () {
    var a = Array.prototype.slice.call(arguments);
    if (a[0] == null && background != null &&
        (this.background == null || this.background === mxConstants.NONE)) {
      a[0] = background;
    }
    return getSvg.apply(this, a);
  };
  mxCodec.prototype.__pagecastBackground = true;
  return true;
})())js";
}

}  // namespace pagecast::render
