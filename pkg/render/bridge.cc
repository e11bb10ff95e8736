#include "render/bridge.h"

namespace pagecast::render {

const char* BridgeScript() {
  // reset() keeps the render listener that export.js registers when it
  // loads, drops the listeners a render registered (get-svg-data: one per
  // render, each bound to its own graph), and puts back the page's own
  // callbacks that every render wraps once more: Editor.doMathJaxRender and
  // Graph.addFont on 14.x pages, Editor.onMathJaxDone and
  // Graph.createFontElement on current ones. Left wrapped, a reused page
  // would send one render-finished per earlier render, the first with the
  // previous page's bounds. It also clears the body's style and the print
  // fix of PDFs.
  return R"js((function () {
  'use strict';
  var listeners = {};
  var binding = window.__pagecastSend;
  var ipcRenderer = {
    on: function (channel, f) {
      (listeners[channel] = listeners[channel] || []).push(f);
      return ipcRenderer;
    },
    once: function (channel, f) {
      return ipcRenderer.on(channel, f);
    },
    removeAllListeners: function (channel) {
      delete listeners[channel];
      return ipcRenderer;
    },
    send: function (channel, arg) {
      binding(JSON.stringify({channel: String(channel),
                              arg: arg === undefined ? null : arg}));
    }
  };
  var saved = null;
  var wrapped = [['Editor', 'doMathJaxRender'], ['Graph', 'addFont'],
                 ['Editor', 'onMathJaxDone'], ['Graph', 'createFontElement']];
  var api = {
    emit: function (channel, arg) {
      var fs = listeners[channel] || [];
      for (var i = 0; i < fs.length; i++) {
        fs[i]({sender: ipcRenderer}, arg);
      }
      return fs.length;
    },
    reset: function () {
      for (var k in listeners) {
        if (k !== 'render') {
          delete listeners[k];
        }
      }
      if (saved === null) {
        saved = wrapped.map(function (w) {
          var owner = window[w[0]];
          return owner ? {owner: owner, key: w[1],
                          own: Object.prototype.hasOwnProperty.call(owner, w[1]),
                          value: owner[w[1]]} : null;
        });
      } else {
        saved.forEach(function (s) {
          if (s === null) {
            return;
          }
          if (s.own) {
            s.owner[s.key] = s.value;
          } else {
            delete s.owner[s.key];
          }
        });
      }
      var fix = document.getElementById('pagecast-print');
      if (fix) {
        fix.parentNode.removeChild(fix);
      }
      if (document.body) {
        document.body.style.cssText = 'margin:0px;';
      }
    },
    // MathJax keeps a hidden element 300 px wide in the body, which makes
    // Chromium shrink the print of any narrower diagram to fit it.
    fixPrint: function () {
      var style = document.createElement('style');
      style.id = 'pagecast-print';
      style.textContent = '#MathJax_SVG_Hidden, #MathJax_Hidden,' +
          ' div:has(> #MathJax_SVG_Hidden) { display: none !important; }';
      document.head.appendChild(style);
    },
    diagram: ''
  };
  Object.defineProperty(window, '__pagecast', {value: api});
  // The same channels as current desktop releases expose them.
  window.electron = {
    registerMsgListener: function (channel, f) {
      ipcRenderer.on(channel, function (event, arg) { f(arg); });
    },
    listenOnce: function (channel, f) {
      ipcRenderer.on(channel, function (event, arg) { f(arg); });
    },
    sendMessage: function (channel, arg) { ipcRenderer.send(channel, arg); }
  };
  window.require = function (name) {
    if (name === 'electron') {
      return {ipcRenderer: ipcRenderer};
    }
    throw new Error('Cannot find module \'' + name + '\'');
  };
})();)js";
}

}  // namespace pagecast::render
