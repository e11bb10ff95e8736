#include "cmd/pagecast-render/server_address.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "cache/sha256.h"
#include "cmd/pagecast-render/font_stamps.h"
#include "drawio/file_system.h"

namespace pagecast::render {
namespace {

// Bytes of the identity's SHA-256 in the socket's name: 16 hex digits.
constexpr size_t kHashBytes = 8;

std::string Hash(const std::string& text) {
  return cache::HexOf(cache::Sha256Of(text)).substr(0, 2 * kHashBytes);
}

}  // namespace

std::string OwnProgram() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

RendererIdentity IdentityOf(const std::string& chromium,
                            const std::string& webapp) {
  // Links are not resolved: a link and its target count as two identities. On an error the path
  // stays as given.
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
  };
  return {OwnProgram(), absolute(chromium), absolute(webapp)};
}

drawio::Result<std::string> PrivateTempFolder() {
  const char* tmp = getenv("TMPDIR");
  // A relative TMPDIR is passed over for /tmp, whereas SocketFolder reports a relative
  // XDG_RUNTIME_DIR as an error.
  std::string folder =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
      "/pagecast-" + std::to_string(geteuid());
  if (drawio::Error err = drawio::PrivateFolder(folder)) {
    return {{}, err};
  }
  return {std::move(folder), {}};
}

drawio::Result<std::string> SocketFolder() {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') {
    return PrivateTempFolder();
  }
  if (run[0] != '/') {
    return {{},
            drawio::TextError("XDG_RUNTIME_DIR=" + std::string(run) +
                              " is not an absolute path")};
  }
  std::string folder = std::string(run) + "/pagecast";
  if (drawio::Error err = drawio::PrivateFolder(folder)) {
    return {{}, err};
  }
  return {std::move(folder), {}};
}

ServerAddress AddressIn(const std::string& folder, const RendererIdentity& id) {
  // NUL cannot be in a path, so the parts cannot run into one another.
  std::string key = id.program;
  // Without it, "/a" followed by "/b/c" and "/a/b" followed by "/c" would give the same key.
  key += '\0';
  key += id.chromium;
  key += '\0';
  key += id.webapp;
  const std::string base = folder + "/render-" + Hash(key);
  return {base + ".sock", base + ".lock"};
}

// Goes by the names alone and connects to nothing. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> SocketsIn(const std::string& folder) {
  std::vector<std::string> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()),
                                                closedir);
  if (!dir) {
    return out;
  }
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.starts_with("render-") && name.ends_with(".sock")) {
      out.push_back(folder);
      out.back() += "/" + name;
    }
  }
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

FileStamp StampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  // stat follows links, so a link pointed at another file changes the stamp. A missing file leaves
  // the defaults, and two such stamps compare equal.
  if (stat(path.c_str(), &st) != 0) {
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
              st.st_mtim.tv_nsec;
  s.exists = true;
  return s;
}

std::vector<FileStamp> StampsOf(const RendererIdentity& id) {
  std::vector<FileStamp> stamps = {StampOf(id.program), StampOf(id.chromium),
                                   StampOf(id.webapp),
                                   StampOf(id.webapp + "/export3.html"),
                                   StampOf(id.webapp + "/js/app.min.js")};
  const std::vector<FileStamp> fonts = FontStamps(FontFolders());
  stamps.insert(stamps.end(), fonts.begin(), fonts.end());
  return stamps;
}

}  // namespace pagecast::render
