#include "cmd/pagecast-render/render_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <memory>

#include "drawio/fd_io.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"
#include "render/webapp_version.h"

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

// The lock of the store's identity folder, held while it is open; an
// empty descriptor when it cannot be had, and the call goes on unlocked.
drawio::UniqueFd LockIdentity(const cache::Store& store) {
  const std::string dir = store.Dir() + "/identity";
  if (drawio::MakeDirs(dir)) {
    return {};
  }
  drawio::UniqueFd fd(open((dir + "/chromium.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd || drawio::LockExclusive(fd.Get()) != 0) {
    return {};
  }
  return fd;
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
  const std::string program = Resolved(chromium);
  const auto ask = [&]() -> Result<std::string> {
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
  };
  // Not remembered yet: the first of concurrent calls starts the browser
  // under the store's lock, and the others, once they hold it, find what
  // it wrote.
  auto product =
      store.Remember(program, "chromium product", [&]() -> Result<std::string> {
        drawio::UniqueFd lock = LockIdentity(store);
        return store.Remember(program, "chromium product", ask);
      });
  if (product.err) {
    return product;
  }
  // The version follows the script's stat; the content hash above is what
  // tells a changed web application, the version names it.
  const std::string script = WebappScript(webapp);
  auto version = store.Remember(script, "web application version",
                                [&]() -> Result<std::string> {
                                  return {WebappVersion(webapp), {}};
                                });
  const std::string named = version.err ? WebappVersion(webapp) : version.value;
  return {"pagecast-render\nweb application " + named +
              (archive ? " app.asar " : " folder ") + content.value +
              "\nchromium " + product.value,
          {}};
}

}  // namespace pagecast::render
