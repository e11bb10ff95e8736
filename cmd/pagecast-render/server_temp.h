#pragma once

// The render server's own temporary folder, TMPDIR of its browsers and so
// the home of their profiles: s<pid> in the user's private temporary
// folder (pagecast-<uid>, PrivateTempFolder), holding a file "start" with
// the process's start time as /proc gives it. (The name is short because
// the browser's own socket lives below it; pkg/browser moves that socket
// to /tmp when its TMPDIR is too deep.) A server removes its folder
// when it ends; one that was killed cannot, so each starting server removes
// the folders of servers that no longer run: a folder whose pid is gone, a
// zombie, or another process now (a reused pid, told apart by its start
// time). Only real folders of this user are touched, never a link or what
// one points to, and never a folder of a server that runs; one without its
// start file is kept while its pid runs.

#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::render {

class ServerTemp {
 public:
  ServerTemp() = default;
  ServerTemp(ServerTemp&& other) noexcept;
  ServerTemp& operator=(ServerTemp&&) = delete;
  ServerTemp(const ServerTemp&) = delete;
  ServerTemp& operator=(const ServerTemp&) = delete;
  // Removes the folder and all it holds.
  ~ServerTemp();

  // Makes this process's folder in `base`.
  static drawio::Result<ServerTemp> Make(const std::string& base);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The folders of servers that no longer run, removed from `base`: the
// names removed, and an error for each that could not be.
struct Leftovers {
  std::vector<std::string> removed;
  std::vector<drawio::Error> errs;
};
Leftovers RemoveLeftovers(const std::string& base);

}  // namespace pagecast::render
