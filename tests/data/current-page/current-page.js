// What a current draw.io export page does differently from the 14.7.3 one
// whose scripts run before this, as far as the renderer must know:
//  - every render() wraps Editor.onMathJaxDone and Graph.createFontElement
//    once more, and the page reports through the whole chain: on a page
//    reused without restoring them, the Nth render sends N render-finished
//    messages, the first with the bounds of the render before;
//  - a PDF is cropped when data.crop is '1', whatever the scale;
//  - a Content-Security-Policy meta whose connect-src names only other
//    hosts;
//  - the SVG begins with an XML declaration before its doctype.
(function () {
  'use strict';
  var ipc = require('electron').ipcRenderer;
  var send = ipc.send;
  var reported = null;  // what the 14.7.3 render reported last

  var csp = document.createElement('meta');
  csp.setAttribute('http-equiv', 'Content-Security-Policy');
  csp.setAttribute('content',
                   'connect-src https://www.draw.io https://app.diagrams.net');
  document.head.appendChild(csp);

  Editor.onMathJaxDone = function () {};
  Graph.createFontElement = function (name, url) {
    var elt = document.createElement('style');
    elt.setAttribute('data-font', name + ' ' + url);
    return elt;
  };

  ipc.send = function (channel, arg) {
    if (channel === 'render-finished' && arg !== null) {
      reported = arg;
      Editor.onMathJaxDone();
      return;
    }
    if (channel === 'svg-data' && typeof arg === 'string') {
      arg = '<?xml version="1.0" encoding="UTF-8"?>\n' + arg;
    }
    send.call(ipc, channel, arg);
  };

  var render14 = window.render;
  window.render = function (data) {
    if (data.format === 'pdf') {
      // The 14.7.3 page crops for any scale but 1; this one reads crop.
      var scale = parseFloat(data.scale) || 1;
      if (data.crop === '1') {
        data.scale = scale === 1 ? 1.00001 : scale;
      } else if (scale === 1.00001) {
        data.scale = 1;
      }
    }
    var before = Editor.onMathJaxDone;
    var mine = null;
    Editor.onMathJaxDone = function () {
      before.apply(this, arguments);
      if (mine === null) {
        mine = reported;
      }
      send.call(ipc, 'render-finished', mine);
    };
    var fontBefore = Graph.createFontElement;
    Graph.createFontElement = function () {
      return fontBefore.apply(this, arguments);
    };
    return render14.apply(this, arguments);
  };
})();
