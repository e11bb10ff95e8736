#include "cmd/pagecast-render/font_stamps.h"

#include <stdlib.h>

#include <utility>

#include "cache/sha256.h"
#include "drawio/file_system.h"

namespace pagecast::render {
namespace {

// A folder holds at most this many entries that count; a font folder with
// more is stamped by the first ones in name order and its own stamp.
constexpr size_t kMaxEntries = 4096;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// The names in `folder`, sorted, at most kMaxEntries; none for a folder
// that cannot be read, whose own stamp tells of it.
std::vector<std::string> EntriesOf(const std::string& folder) {
  std::vector<std::string> out;
  auto entries = drawio::ReadOsDir(folder);
  if (entries.err) {
    return out;
  }
  for (drawio::DirEntry& e : entries.value) {
    if (out.size() == kMaxEntries) {
      break;
    }
    out.push_back(std::move(e.Name));
  }
  return out;
}

}  // namespace

std::vector<std::string> FontFolders() {
  if (const char* list = getenv("PAGECAST_FONT_DIRS"); list != nullptr) {
    std::vector<std::string> out;
    const std::string text = list;
    for (size_t at = 0; at <= text.size();) {
      size_t colon = text.find(':', at);
      if (colon == std::string::npos) {
        colon = text.size();
      }
      if (colon > at) {
        out.push_back(text.substr(at, colon - at));
      }
      at = colon + 1;
    }
    return out;
  }
  std::vector<std::string> out = {"/var/cache/fontconfig", "/usr/share/fonts",
                                  "/usr/local/share/fonts"};
  const std::string home = Env("HOME");
  std::string cache = Env("XDG_CACHE_HOME");
  std::string data = Env("XDG_DATA_HOME");
  if (cache.empty() && !home.empty()) {
    cache = home + "/.cache";
  }
  if (data.empty() && !home.empty()) {
    data = home + "/.local/share";
  }
  if (!cache.empty()) {
    out.push_back(cache + "/fontconfig");
  }
  if (!data.empty()) {
    out.push_back(data + "/fonts");
  }
  if (!home.empty()) {
    out.push_back(home + "/.fonts");
  }
  return out;
}

std::vector<FileStamp> FontStamps(const std::vector<std::string>& folders) {
  std::vector<FileStamp> out;
  for (const std::string& folder : folders) {
    out.push_back(StampOf(folder));
    for (const std::string& name : EntriesOf(folder)) {
      std::string path = folder;
      path += '/';
      path += name;
      out.push_back(StampOf(path));
    }
  }
  return out;
}

std::string FontsDigest() {
  std::string text;
  for (const FileStamp& s : FontStamps(FontFolders())) {
    text += std::to_string(s.exists) + " " + std::to_string(s.dev) + " " +
            std::to_string(s.ino) + " " + std::to_string(s.size) + " " +
            std::to_string(s.mtimeNs) + "\n";
  }
  return cache::HexOf(cache::Sha256Of(text)).substr(0, 16);
}

}  // namespace pagecast::render
