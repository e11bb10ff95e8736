#include "render/webapp_version.h"

#include "render/webapp_origin.h"

namespace pagecast::render {
namespace {

// app.min.js of 14.x is about 6 MB.
constexpr size_t kMaxScript = size_t{256} << 20;
// A version is a short literal such as 14.7.3.
constexpr size_t kMaxVersion = 64;

// The first string literal after `marker` in `text`, or "".
std::string LiteralAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) {
    return "";
  }
  const size_t begin = at + marker.size();
  const size_t end = text.find('"', begin);
  if (end == std::string::npos || end - begin > kMaxVersion) {
    return "";
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string WebappScript(const Webapp& webapp) {
  // An archive's files change only with it.
  return webapp.asar ? webapp.archive : webapp.folder + "/js/app.min.js";
}

std::string WebappVersion(const Webapp& webapp) {
  auto script = ReadWebappFile(webapp, "js/app.min.js", kMaxScript);
  if (!script.err) {
    std::string v = LiteralAfter(script.value, "EditorUi.VERSION=\"");
    if (!v.empty()) {
      return v;
    }
  }
  auto package = ReadWebappFile(webapp, "package.json", 1 << 20);
  if (!package.err) {
    const size_t key = package.value.find("\"version\"");
    if (key != std::string::npos) {
      const size_t quote = package.value.find('"', key + 9);
      if (quote != std::string::npos) {
        std::string v = LiteralAfter(package.value.substr(quote), "\"");
        if (!v.empty()) {
          return v;
        }
      }
    }
  }
  return "unknown";
}

}  // namespace pagecast::render
