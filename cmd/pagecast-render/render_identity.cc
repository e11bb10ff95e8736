#include "cmd/pagecast-render/render_identity.h"

#include <stdlib.h>

#include <memory>

#include "render/webapp_origin.h"

namespace pagecast::render {

using drawio::Result;

namespace {

// `path` with its links resolved, so that two names of one program share
// what is remembered of it; `path` itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

Result<std::string> RenderIdentity(const Webapp& webapp,
                                   const std::string& chromium,
                                   cache::Store& store,
                                   browser::Deadline deadline) {
  const bool archive = !webapp.archive.empty();
  auto content = archive ? store.FileHash(Resolved(webapp.archive))
                         : store.FolderHash(webapp.folder);
  if (content.err) {
    return content;
  }
  auto product = store.Remember(
      Resolved(chromium), "chromium product", [&]() -> Result<std::string> {
        auto started = browser::Browser::Start(chromium, deadline);
        if (started.err) {
          return {{}, started.err};
        }
        std::string found = started.value->Product();
        if (found.empty()) {
          return {{}, drawio::TextError(chromium + " names no product")};
        }
        (void)started.value->Close(deadline);
        return {found, {}};
      });
  if (product.err) {
    return product;
  }
  return {"pagecast-render\nweb application " + webapp.version +
              (archive ? " app.asar " : " folder ") + content.value +
              "\nchromium " + product.value +
              // An offline page draws no image of the web: its outputs are
              // its own.
              (OfflineFromEnvironment() ? "\noffline" : ""),
          {}};
}

}  // namespace pagecast::render
