/*
 * Makes an SVG self-contained by replacing the links of its image elements with base64 data URIs.
 * EmbedSvgImages scans the text once, copying it through and swapping link values on the way; http
 * and https links are loaded through the export page, and others are tried as files by WebappFile.
 * An image that cannot be had keeps its link, while a timeout or lost browser fails the whole
 * call.
 */
#include "render/svg_images.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <string_view>

#include "render/base64.h"
#include "render/file_io.h"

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

int Hex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
        Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The file of the web application that `url` names, or "" when it names
// none: a relative path or a file:// URL, links resolved, inside the folder.
std::string WebappFile(const std::string& folder, const std::string& url) {
  std::string path;
  if (url.rfind("file://", 0) == 0) {
    path = PercentDecoded(url.substr(7));
  } else if (url.find(':') == std::string::npos && !url.empty() &&
             url[0] != '/') {
    path = folder + "/" + PercentDecoded(url);
  } else {
    return "";
  }
  path = path.substr(0, path.find_first_of("?#"));
  // realpath resolves links and ".." and returns null for a path that does not exist. It allocates
  // the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  if (!real) {
    return "";
  }
  const std::string resolved(real.get());
  // Comparing with the slash added keeps a folder /app from matching /app2/x.png. `folder` must
  // itself be a resolved path, or nothing will match.
  return resolved.rfind(folder + "/", 0) == 0 ? resolved : "";
}

}  // namespace

Result<std::string> EmbedSvgImages(ExportPage& page, const std::string& svg,
                                   browser::Deadline deadline) {
  std::string out;
  // `at` is the end of what has been copied to `out`; each way through the loop moves it forward,
  // so no text is lost or doubled.
  size_t at = 0;
  for (size_t tag = svg.find("<image", at); tag != std::string::npos;
       tag = svg.find("<image", at)) {
    const size_t end = svg.find('>', tag);
    if (end == std::string::npos) {
      break;
    }
    size_t href = svg.find("href=\"", tag);
    // The link found belongs to a later element, so this tag is copied up to its '>' and left
    // alone.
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
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
      auto loaded = page.LoadResource(url, kMaxImage, deadline);
      if (loaded.err && (browser::IsTimeout(loaded.err) ||
                         browser::IsBrowserGone(loaded.err))) {
        return {{}, loaded.err};
      }
      found = !loaded.err;
      bytes = std::move(loaded.value);
    } else if (const std::string file = WebappFile(page.WebApp().folder, url);
               !file.empty()) {
      auto read = ReadWholeFile(file, kMaxImage);
      found = !read.err;
      bytes = std::move(read.value);
    }
    out.append(svg, at, href - at);
    if (found) {
      // The query and fragment are cut off first, so that logo.png?v=2 is typed by the extension
      // png.
      out += "data:" + MimeType(url.substr(0, url.find_first_of("?#")), bytes) +
             ";base64," + EncodeBase64(bytes);
    } else {
      out.append(svg, href, close - href);
    }
    // The closing quote is not copied yet; it leads the next piece, or the tail after the loop.
    at = close;
  }
  out.append(svg, at, std::string::npos);
  return {std::move(out), {}};
}

}  // namespace pagecast::render
