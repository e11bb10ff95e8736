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

// The hosts of the browser's own services that it asks even with every
// switch below (the account list of sign-in, the component updater and
// the network time): their names fail at once inside the browser, so no
// lookup leaves it. Only these names: a diagram's own images elsewhere
// still load, as in draw.io desktop.
constexpr std::string_view kOwnServices =
    "MAP accounts.google.com ~NOTFOUND, MAP clients2.google.com ~NOTFOUND, "
    "MAP update.googleapis.com ~NOTFOUND";

}  // namespace

// Chromium's command line: headless, quiet, nothing fetched or synced in
// the background and nothing of the browser's own asked of the network,
// the private profile, the pipe.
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
      // No field trials fetched or applied, no reports, no pings.
      "--disable-field-trial-config",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--safebrowsing-disable-auto-update",
      "--disable-breakpad",
      "--no-pings",
      "--metrics-recording-only",
      "--no-service-autorun",
      "--disable-search-engine-choice-screen",
      // No sign-in, no keyring.
      "--allow-browser-signin=false",
      "--password-store=basic",
      "--use-mock-keychain",
      "--disable-features=Translate,MediaRouter,DialMediaRouteProvider,"
      "OptimizationHints,OptimizationHintsFetching,"
      "OptimizationGuideModelDownloading,NetworkTimeServiceQuerying,"
      "AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
      "InterestFeedContentSuggestions",
      "--host-resolver-rules=" + std::string(kOwnServices),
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
