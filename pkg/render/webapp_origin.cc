#include "render/webapp_origin.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "drawio/page_model.h"
#include "render/base64.h"
#include "render/file_io.h"

namespace pagecast::render {

using nlohmann::json;

namespace {

// The largest file served; app.min.js of 14.x is about 6 MB, the largest
// file of a current web application a few times that.
constexpr size_t kMaxServed = size_t{128} << 20;

// Whether a decoded relative path steps out with a ".." component.
bool ClimbsOut(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(at, end - at) == "..") {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"xml", "application/xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const auto& [known, type] : kTypes) {
    if (ext == known) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string WebappPathOf(std::string_view url) {
  std::string_view path;
  if (url.substr(0, kWebappOrigin.size()) == kWebappOrigin &&
      (url.size() == kWebappOrigin.size() ||
       url[kWebappOrigin.size()] == '/')) {
    path = url.substr(kWebappOrigin.size());
    while (!path.empty() && path.front() == '/') {
      path.remove_prefix(1);
    }
  } else if (!url.empty() && url.front() != '/' &&
             url.find(':') == std::string_view::npos) {
    path = url;  // relative to the web application's root
  } else {
    return "";
  }
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded = drawio::DecodeUriComponent(path);
  if (decoded.empty() || decoded.find('\0') != std::string::npos ||
      decoded.front() == '/' || ClimbsOut(decoded)) {
    return "";
  }
  return decoded;
}

std::string WebappFileOf(const std::string& folder, std::string_view url) {
  const std::string decoded = WebappPathOf(url);
  if (decoded.empty()) {
    return "";
  }
  const std::string joined = folder + "/" + decoded;
  std::unique_ptr<char, decltype(&free)> real(realpath(joined.c_str(), nullptr),
                                              &free);
  if (!real) {
    return "";
  }
  std::string resolved(real.get());
  // Whole components: the folder itself and a sibling named like it are
  // both outside.
  if (resolved.size() <= folder.size() + 1 ||
      resolved.compare(0, folder.size(), folder) != 0 ||
      resolved[folder.size()] != '/') {
    return "";
  }
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "";
  }
  return resolved;
}

ServedFile ServeWebappFile(const std::string& folder, std::string_view url) {
  ServedFile out;
  const std::string file = WebappFileOf(folder, url);
  if (file.empty()) {
    return out;
  }
  auto read = ReadWholeFile(file, kMaxServed);
  if (read.err) {
    return out;  // gone since, unreadable or too large: not there
  }
  out.status = 200;
  out.contentType = ContentTypeOf(file);
  out.body = std::move(read.value);
  return out;
}

drawio::Result<std::string> ReadWebappFile(const Webapp& webapp,
                                           const std::string& path,
                                           uint64_t maxSize) {
  if (!webapp.asar) {
    return ReadWholeFile(webapp.folder + "/" + path,
                         static_cast<size_t>(maxSize));
  }
  // The index's names were checked when it was read; `path` holds no ".."
  // component, so what it finds is below the web application's root.
  const drawio::AsarEntry* entry = webapp.asar->Find(webapp.root + path);
  if (entry == nullptr) {
    return {
        {},
        drawio::PathError("read", webapp.archive + ": " + webapp.root + path,
                          "not in the archive")};
  }
  return webapp.asar->Read(*entry, maxSize);
}

ServedFile ServeWebappFile(const Webapp& webapp, std::string_view url) {
  if (!webapp.asar) {
    return ServeWebappFile(webapp.folder, url);
  }
  ServedFile out;
  const std::string path = WebappPathOf(url);
  if (path.empty()) {
    return out;
  }
  auto read = ReadWebappFile(webapp, path, kMaxServed);
  if (read.err) {
    return out;  // not there, unreadable or too large
  }
  out.status = 200;
  out.contentType = ContentTypeOf(path);
  out.body = std::move(read.value);
  return out;
}

bool OfflineFromEnvironment() {
  const char* set = getenv("PAGECAST_RENDER_OFFLINE");
  return set != nullptr && std::string_view(set) == "1";
}

drawio::Error ServeWebapp(browser::Tab& tab, const Webapp& webapp, bool offline,
                          browser::Deadline deadline) {
  const std::string own = std::string(kWebappOrigin) + "/";
  browser::Tab* t = &tab;
  // The handler lives as long as the tab's session, which the tab's end
  // drops; it holds nothing of the caller's.
  tab.OnEvent("Fetch.requestPaused", [t, webapp, own](const json& params) {
    const std::string id = params.value("requestId", "");
    std::string url;
    std::string method;
    if (const auto r = params.find("request");
        r != params.end() && r->is_object()) {
      url = r->value("url", "");
      method = r->value("method", "");
    }
    // A Post fails only once the connection is broken, which the call
    // waiting meanwhile reports.
    if (url.compare(0, own.size(), own) != 0) {
      (void)t->Post("Fetch.failRequest",
                    {{"requestId", id}, {"errorReason", "BlockedByClient"}});
      return;
    }
    ServedFile file;
    if (method == "GET" || method == "HEAD") {
      file = ServeWebappFile(webapp, url);
    } else {
      file.status = 405;
    }
    json headers = json::array();
    if (file.status == 200) {
      headers.push_back(
          {{"name", "Content-Type"}, {"value", file.contentType}});
    }
    (void)t->Post("Fetch.fulfillRequest",
                  {{"requestId", id},
                   {"responseCode", file.status},
                   {"responseHeaders", std::move(headers)},
                   {"body", method == "HEAD" ? "" : EncodeBase64(file.body)}});
  });
  json patterns = json::array();
  patterns.push_back({{"urlPattern", offline ? std::string("*") : own + "*"},
                      {"requestStage", "Request"}});
  return tab.Call("Fetch.enable", {{"patterns", std::move(patterns)}}, deadline)
      .err;
}

}  // namespace pagecast::render
