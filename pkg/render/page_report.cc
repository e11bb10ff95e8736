#include "render/page_report.h"

#include <algorithm>
#include <cctype>

namespace pagecast::render {

using nlohmann::json;

namespace {

void AddNew(std::vector<std::string>& to, const std::string& name) {
  if (to.size() < kMaxReportNames &&
      std::find(to.begin(), to.end(), name) == to.end()) {
    to.push_back(name);
  }
}

void ReadNames(const json& answer, const char* key,
               std::vector<std::string>& to) {
  const auto list = answer.find(key);
  if (list == answer.end() || !list->is_array()) {
    return;
  }
  for (const json& name : *list) {
    if (name.is_string() && !name.get_ref<const std::string&>().empty() &&
        name.get_ref<const std::string&>().size() <= kMaxNameBytes) {
      // A name comes from the diagram: no control character of it reaches
      // the terminal, and the warning stays one line.
      std::string text = name.get<std::string>();
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
          c = '?';
        }
      }
      AddNew(to, text);
    }
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += (out.empty() ? "" : ", ") + n;
  }
  return out;
}

// The dotted numbers of a release, or nothing for text that is not one.
std::vector<long> Numbers(const std::string& v) {
  std::vector<long> out;
  size_t at = 0;
  while (at < v.size()) {
    size_t end = at;
    while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) {
      ++end;
    }
    if (end == at || end - at > 9) {
      return {};
    }
    out.push_back(std::stol(v.substr(at, end - at)));
    if (end == v.size()) {
      break;
    }
    if (v[end] != '.') {
      return {};
    }
    at = end + 1;
    if (at == v.size()) {
      return {};
    }
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void PageReport::Merge(const PageReport& other) {
  for (const std::string& s : other.shapes) {
    AddNew(shapes, s);
  }
  for (const std::string& i : other.images) {
    AddNew(images, i);
  }
}

const char* PageReportScript() {
  return R"js((function () {
  'use strict';
  var MAX = 64;
  var MAXLEN = 512;
  var shapes = [];
  var images = [];
  var add = function (list, name) {
    name = String(name);
    if (name.length > 0 && name.length <= MAXLEN && list.length < MAX &&
        list.indexOf(name) < 0) {
      list.push(name);
    }
  };
  // Error events of images do not bubble: they are caught on their way
  // down.
  window.addEventListener('error', function (e) {
    var t = e.target;
    if (t == null || t === window || typeof t.tagName !== 'string') {
      return;
    }
    var tag = t.tagName.toLowerCase();
    if (tag !== 'img' && tag !== 'image') {
      return;
    }
    var url = t.getAttribute('href') ||
        t.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ||
        t.getAttribute('src') || '';
    // A file of the web application is named as the diagram names it,
    // not by where the page was loaded from on this machine.
    var base = location.href.substring(0, location.href.lastIndexOf('/') + 1);
    if (base.length > 0 && url.indexOf(base) === 0) {
      url = url.substring(base.length);
    }
    if (url.substring(0, 5) !== 'data:') {
      add(images, url);
    }
  }, true);
  Object.defineProperty(window, '__pagecastReport', {value: {
    shape: function (name) { add(shapes, name); },
    reset: function () { shapes = []; images = []; },
    take: function () { return {shapes: shapes, images: images}; }
  }});
})();)js";
}

const char* PageReportHooks() {
  return R"js((function () {
  'use strict';
  if (typeof mxCellRenderer !== 'function' ||
      mxCellRenderer.prototype.__pagecastReport) {
    return false;
  }
  var createShape = mxCellRenderer.prototype.createShape;
  mxCellRenderer.prototype.createShape = function (state) {
    var shape = createShape.apply(this, arguments);
    var name = state != null && state.style != null ?
        state.style[mxConstants.STYLE_SHAPE] : null;
    // A shape drawn from a stencil is known: the registry's, or one that the
    // style holds itself (shape=stencil(...)), which is never registered.
    if (typeof name === 'string' && name.length > 0 &&
        (shape == null || shape.stencil == null) &&
        mxCellRenderer.defaultShapes[name] == null &&
        mxStencilRegistry.getStencil(name) == null) {
      __pagecastReport.shape(name);
    }
    return shape;
  };
  mxCellRenderer.prototype.__pagecastReport = true;
  return true;
})())js";
}

PageReport ReadPageReport(const json& answer) {
  PageReport r;
  if (answer.is_object()) {
    ReadNames(answer, "shapes", r.shapes);
    ReadNames(answer, "images", r.images);
  }
  return r;
}

std::string ReportLine(const std::string& label, const PageReport& report,
                       const std::string& pageVersion,
                       const std::string& fileVersion) {
  if (report.Empty()) {
    return "";
  }
  std::string line = label + ":";
  if (!report.shapes.empty()) {
    const size_t n = report.shapes.size();
    line += " " + std::to_string(n) + (n == 1 ? " shape" : " shapes") +
            " unknown to draw.io " + pageVersion +
            ", drawn as boxes: " + Joined(report.shapes);
  }
  if (!report.images.empty()) {
    const size_t n = report.images.size();
    line += std::string(report.shapes.empty() ? " " : "; ") +
            std::to_string(n) + (n == 1 ? " image" : " images") +
            " did not load: " + Joined(report.images);
  }
  if (NewerRelease(fileVersion, pageVersion)) {
    line += " (the file was saved by draw.io " + fileVersion +
            ", newer than the page's " + pageVersion + ")";
  }
  return line;
}

bool NewerRelease(const std::string& a, const std::string& b) {
  const std::vector<long> x = Numbers(a);
  const std::vector<long> y = Numbers(b);
  if (x.empty() || y.empty()) {
    return false;
  }
  return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end());
}

std::string SavedVersion(std::string_view tag) {
  constexpr std::string_view kName = "version";
  for (size_t at = tag.find(kName); at != std::string_view::npos;
       at = tag.find(kName, at + 1)) {
    if (at == 0 || !IsSpace(tag[at - 1])) {
      continue;
    }
    size_t p = at + kName.size();
    while (p < tag.size() && IsSpace(tag[p])) {
      ++p;
    }
    if (p >= tag.size() || tag[p] != '=') {
      continue;
    }
    ++p;
    while (p < tag.size() && IsSpace(tag[p])) {
      ++p;
    }
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) {
      continue;
    }
    const size_t end = tag.find(tag[p], p + 1);
    if (end == std::string_view::npos || end - p - 1 > 64) {
      return "";
    }
    return std::string(tag.substr(p + 1, end - p - 1));
  }
  return "";
}

}  // namespace pagecast::render
