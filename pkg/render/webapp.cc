#include "render/webapp.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "drawio/lookup.h"
#include "render/status.h"

namespace pagecast::render {

using drawio::Error;
using drawio::Result;

namespace {

constexpr const char* kMissing =
    "no draw.io web application: set PAGECAST_WEBAPP to a folder with "
    "export3.html or an app.asar, or install draw.io desktop";

Error Missing(const std::string& why) {
  return StatusError(kNotInstalled,
                     why.empty() ? kMissing : why + ": " + kMissing);
}

// realpath allocates its result with malloc when given a null buffer, hence the free deleter. A
// path that does not resolve gives "", which callers must test for.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  return real ? std::string(real.get()) : std::string();
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Webapp> FromFolder(const std::string& folder,
                          const std::string& origin) {
  const std::string real = RealPath(folder);
  if (real.empty() || !IsFile(real + "/export3.html")) {
    return {{}, Missing(origin + ": no export3.html in " + folder)};
  }
  return {Webapp{real, origin, {}}, {}};
}

Result<Webapp> FromArchive(const std::string& archive,
                           const std::string& origin) {
  auto opened = drawio::AsarArchive::Open(archive);
  if (opened.err) {
    return {{}, Missing(origin + ": " + opened.err.Text())};
  }
  std::string root;
  if (opened.value.Find("export3.html") == nullptr) {
    root = kArchivedWebapp;
    if (opened.value.Find(root + "export3.html") == nullptr) {
      return {{},
              Missing(origin + ": " + archive +
                      ": no export3.html at its root or under " + root)};
    }
  }
  Webapp webapp;
  webapp.origin = origin;
  webapp.archive = archive;
  webapp.root = std::move(root);
  webapp.asar =
      std::make_shared<const drawio::AsarArchive>(std::move(opened.value));
  return {std::move(webapp), {}};
}

}  // namespace

const std::string& WebappLocation(const Webapp& webapp) {
  return webapp.archive.empty() ? webapp.folder : webapp.archive;
}

Result<Webapp> WebappAt(const std::string& path) {
  const std::string origin = "PAGECAST_WEBAPP=" + path;
  if (IsFolder(path)) {
    return FromFolder(path, origin);
  }
  if (IsFile(path)) {
    return FromArchive(path, origin);
  }
  return {
      {},
      Missing("PAGECAST_WEBAPP=" + path + " is neither a folder nor a file")};
}

Result<Webapp> FindWebapp() {
  if (const char* set = getenv("PAGECAST_WEBAPP"); set != nullptr && *set) {
    return WebappAt(set);
  }
  std::string program;
  if (const char* set = getenv("PAGECAST_DRAWIO"); set != nullptr && *set) {
    program = set;
  } else {
    program = "drawio";
  }
  const drawio::Program found = drawio::LookupProgram(program);
  if (found.Err) {
    return {{}, Missing("")};
  }
  const std::string real = RealPath(found.Path);
  const size_t slash = real.rfind('/');
  if (real.empty() || slash == std::string::npos) {
    return {{}, Missing("")};
  }
  const std::string archive = real.substr(0, slash) + "/resources/app.asar";
  if (!IsFile(archive)) {
    return {{}, Missing("no " + archive + " beside " + real)};
  }
  return FromArchive(archive, "draw.io desktop " + real);
}

}  // namespace pagecast::render
