#include "browser/chromium_command.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

extern char** environ;

namespace pagecast::browser {
namespace {

// The longest path of a Unix socket (sun_path less its NUL), and what
// Chromium puts after TMPDIR for its singleton socket:
// "/org.chromium.Chromium.XXXXXX/SingletonSocket".
constexpr size_t kSocketPathMax = 107;
constexpr size_t kSocketSuffix = 45;

}  // namespace

// Chromium's command line: headless, quiet, nothing fetched or synced in
// the background, the private profile, the pipe.
std::vector<std::string> ChromiumArgs(const std::string& program,
                                      const std::string& profile) {
  std::vector<std::string> args = {
      program,
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--mute-audio",
      "--hide-scrollbars",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
      "--user-data-dir=" + profile,
      "--remote-debugging-pipe",
  };
  // The sandbox cannot run as root; everyone else keeps it.
  if (geteuid() == 0) {
    args.emplace_back("--no-sandbox");
  }
  args.emplace_back("about:blank");
  return args;
}

// This process's environment with TMPDIR pointing at `tmp`, and nothing
// written to the user's home: the crash handler's reports go to `crash`
// instead of ~/.config/chromium, and GTK's settings stay in memory instead
// of ~/.cache/dconf.
std::vector<std::string> ChromiumEnv(const std::string& tmp,
                                     const std::string& crash) {
  const std::vector<std::string> set = {
      "TMPDIR=" + tmp,
      "BREAKPAD_DUMP_LOCATION=" + crash,
      "GSETTINGS_BACKEND=memory",
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(set.begin(), set.end(), [&](auto& s) {
      return entry.starts_with(s.substr(0, s.find('=') + 1));
    });
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

bool LeavesRoomForSocket(const std::string& tmp) {
  return tmp.size() + kSocketSuffix <= kSocketPathMax;
}

}  // namespace pagecast::browser
