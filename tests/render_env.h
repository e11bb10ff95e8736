#pragma once

// What the tests of pagecast-render need from the machine: draw.io's web
// application (build/webapp after scripts/setup.sh, or PAGECAST_WEBAPP)
// and a Chromium. Tests without them skip, except under CI.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.h"
#include "tests/test_util.h"

namespace pagecast::testing {

inline std::string WebappDir() {
  if (const char* env = getenv("PAGECAST_WEBAPP"); env != nullptr && *env) {
    return env;
  }
  return PAGECAST_WEBAPP_DIR;
}

// A web application of the test's own at `to`: the files of WebappDir()
// hard-linked where the file system allows it (copied where it does not),
// so that a test may add or replace files, or put others beside it.
inline std::string LinkedWebapp(const std::string& to) {
  namespace fs = std::filesystem;
  const fs::path from = fs::canonical(WebappDir());
  std::error_code ec;
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::create_hard_links,
           ec);
  if (ec) {
    fs::remove_all(to, ec);
    fs::copy(from, to, fs::copy_options::recursive, ec);
  }
  return fs::canonical(to).string();
}

// Writes `content` to `path` of such a copy as a file of its own: the
// linked one is removed first, so the original stays as it is.
inline void WriteUnlinked(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A web application at `to` whose export page is the stand-in for current
// draw.io releases of tests/data/current-page: the pinned page's scripts,
// then what current pages do differently (see its current-page.js).
inline std::string CurrentPageWebapp(const std::string& to) {
  const std::string webapp = LinkedWebapp(to);
  for (const char* name : {"export3.html", "current-page.js"}) {
    std::ifstream in(std::string(PAGECAST_TEST_DATA) + "/current-page/" + name,
                     std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    WriteUnlinked(webapp + "/" + name, text);
  }
  return webapp;
}

// An Electron app.asar at `archive` holding the files of `folder` under
// `root`, and `extra` (paths relative to the archive's root) beside them;
// the files of `unpacked` (relative to the folder) are stored in
// app.asar.unpacked/ instead, as Electron stores them.
inline void WriteArchive(const std::string& folder, const std::string& archive,
                         const std::string& root,
                         const std::map<std::string, std::string>& extra,
                         const std::set<std::string>& unpacked) {
  std::vector<std::pair<std::string, std::string>> files;  // path, source
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      files.emplace_back(
          root + std::filesystem::relative(e.path(), folder).string(),
          e.path().string());
    }
  }
  nlohmann::json index = nlohmann::json::object();
  uint64_t offset = 0;
  std::vector<std::string> packed;  // sources, in offset order
  auto add = [&](const std::string& path, uint64_t size, bool unpack) {
    nlohmann::json* at = &index;
    std::string rel = path;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/')) {
      at = &(*at)["files"][rel.substr(0, slash)];
      rel = rel.substr(slash + 1);
    }
    nlohmann::json entry = {{"size", size}};
    if (unpack) {
      entry["unpacked"] = true;
    } else {
      entry["offset"] = std::to_string(offset);
      offset += size;
    }
    (*at)["files"][rel] = std::move(entry);
  };
  for (const auto& [path, source] : files) {
    const bool unpack = unpacked.count(path.substr(root.size())) != 0;
    add(path, std::filesystem::file_size(source), unpack);
    if (unpack) {
      std::filesystem::create_directories(
          std::filesystem::path(archive + ".unpacked/" + path).parent_path());
      std::filesystem::copy_file(source, archive + ".unpacked/" + path);
    } else {
      packed.push_back(source);
    }
  }
  for (const auto& [path, content] : extra) {
    add(path, content.size(), false);
  }
  std::ofstream out(archive, std::ios::binary);
  out << AsarBytes(index.dump(), "");
  for (const std::string& source : packed) {
    std::ifstream in(source, std::ios::binary);
    out << in.rdbuf();
  }
  for (const auto& [path, content] : extra) {
    out << content;
  }
}

// Why the real renderer cannot run here; "" when it can.
inline std::string RenderPartsMissing() {
  if (!std::filesystem::exists(WebappDir() + "/export3.html")) {
    return "no draw.io web application at " + WebappDir() +
           " (run scripts/setup.sh, or set PAGECAST_WEBAPP)";
  }
  if (auto c = browser::FindChromium(); c.err) {
    return "no Chromium: " + c.err.Text();
  }
  return "";
}

}  // namespace pagecast::testing
