#include "render/svg_images.h"

#include <string_view>

#include "render/base64.h"
#include "render/webapp_origin.h"

namespace pagecast::render {

using drawio::Result;

namespace {

// An image larger than this stays a link.
constexpr size_t kMaxImage = size_t{32} << 20;

std::string MimeType(std::string_view path, std::string_view bytes) {
  const size_t dot = path.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos ? "" : path.substr(dot + 1);
  // The tests run in order, each by extension or leading bytes, so PNG data named photo.jpg is
  // still image/png.
  if (ext == "png" || bytes.substr(0, 4) == "\x89PNG") {
    return "image/png";
  }
  if (ext == "jpg" || ext == "jpeg" || bytes.substr(0, 2) == "\xff\xd8") {
    return "image/jpeg";
  }
  if (ext == "gif" || bytes.substr(0, 3) == "GIF") {
    return "image/gif";
  }
  if (ext == "svg" || bytes.find("<svg") != std::string_view::npos) {
    return "image/svg+xml";
  }
  if (ext == "webp") {
    return "image/webp";
  }
  return "application/octet-stream";
}

std::string Unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // One pass, with no second look at what it produced: "&amp;amp;" becomes "&amp;", not "&".
    if (value.substr(i, 5) == "&amp;") {
      out += '&';
      i += 4;
    } else {
      out += value[i];
    }
  }
  return out;
}

// What is left on the served origin (a file of the web application that
// is not there, a link of the page's own) goes back to the relative path
// it has in the web application, as it would be beside a page of draw.io.
std::string WithoutOrigin(std::string svg) {
  const std::string own = std::string(kWebappOrigin) + "/";
  std::string out;
  size_t at = 0;
  for (size_t found = svg.find(own); found != std::string::npos;
       found = svg.find(own, at)) {
    out.append(svg, at, found - at);
    at = found + own.size();
  }
  if (at == 0) {
    return svg;
  }
  out.append(svg, at, std::string::npos);
  return out;
}

// Whether `url` is on the served origin, however its scheme and host are
// written: such a URL is the renderer's to answer, never the network's.
bool OnWebappOrigin(std::string_view url) {
  if (url.size() < kWebappOrigin.size()) {
    return false;
  }
  for (size_t i = 0; i < kWebappOrigin.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kWebappOrigin[i]) {
      return false;
    }
  }
  return url.size() == kWebappOrigin.size() ||
         std::string_view("/?#").find(url[kWebappOrigin.size()]) !=
             std::string_view::npos;
}

}  // namespace

Result<std::string> EmbedSvgImages(ExportPage& page, const std::string& svg,
                                   bool all, browser::Deadline deadline) {
  std::string out;
  size_t at = 0;
  for (size_t tag = svg.find("<image", at); tag != std::string::npos;
       tag = svg.find("<image", at)) {
    const size_t end = svg.find('>', tag);
    if (end == std::string::npos) {
      break;
    }
    size_t href = svg.find("href=\"", tag);
    if (href == std::string::npos || href > end) {
      out.append(svg, at, end - at);
      at = end;
      continue;
    }
    href += 6;
    const size_t close = svg.find('"', href);
    const std::string url =
        Unescaped(std::string_view(svg).substr(href, close - href));
    std::string bytes;
    bool found = false;
    if (const std::string path = WebappPathOf(url); !path.empty()) {
      ServedFile file = ServeWebappFile(page.WebApp(), url);
      found = file.status == 200 && file.body.size() <= kMaxImage;
      if (found) {
        bytes = std::move(file.body);
      }
    } else if (all && !OnWebappOrigin(url) &&
               (url.rfind("http://", 0) == 0 ||
                url.rfind("https://", 0) == 0)) {
      // What the web application does not hold (a refused path, a missing
      // file) stays a link: a load of the DevTools' own would pass by the
      // page's interception and go to the network.
      auto loaded = page.LoadResource(url, kMaxImage, deadline);
      if (loaded.err && (browser::IsTimeout(loaded.err) ||
                         browser::IsBrowserGone(loaded.err))) {
        return {{}, loaded.err};
      }
      found = !loaded.err;
      bytes = std::move(loaded.value);
    }
    out.append(svg, at, href - at);
    if (found) {
      out += "data:" + MimeType(url.substr(0, url.find_first_of("?#")), bytes) +
             ";base64," + EncodeBase64(bytes);
    } else {
      out.append(svg, href, close - href);
    }
    at = close;
  }
  out.append(svg, at, std::string::npos);
  return {WithoutOrigin(std::move(out)), {}};
}

}  // namespace pagecast::render
