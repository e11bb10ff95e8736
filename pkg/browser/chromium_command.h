#pragma once

// What Chromium is started with: a command line that keeps it headless,
// quiet and reachable only through its pipe, and an environment that keeps
// every file it writes in its private folder.

#include <string>
#include <vector>

namespace pagecast::browser {

// The arguments, argv[0] (`program`) included, with `profile` as the
// user data folder.
std::vector<std::string> ChromiumArgs(const std::string& program,
                                      const std::string& profile);

// This process's environment with the browser's TMPDIR and crash-report
// folder set, and GTK's settings kept in memory.
std::vector<std::string> ChromiumEnv(const std::string& tmp,
                                     const std::string& crash);

// Whether Chromium's singleton socket, which it puts in TMPDIR, still fits
// a socket's path with `tmp` as TMPDIR.
bool LeavesRoomForSocket(const std::string& tmp);

}  // namespace pagecast::browser
