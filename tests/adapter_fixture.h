#pragma once

// The launcher run as a built program against the stand-in draw.io,
// installed as one release or another the way an installed application
// records its version.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/process_util.h"

namespace pagecast::testing {

class AdapterTest : public BinaryTest {
 protected:
  // Where the stand-in keeps what it says of itself.
  enum class Recorded { kAsar, kPackageJson, kNothing };

  AdapterTest() { Use("27.0.2"); }

  // Installs the stand-in as draw.io release `version` in a folder of its
  // own, the way an installed application records its version, and makes
  // it the application of the following runs.
  std::string Use(const std::string& version, Recorded how = Recorded::kAsar) {
    const std::string name = "apps/" + std::to_string(++installs_);
    const std::string dir = tmp_.Mkdir(name);
    std::filesystem::copy_file(FAKE_DRAWIO, dir + "/drawio");
    const std::string package =
        R"({"name":"draw.io","version":")" + version + R"("})";
    if (how == Recorded::kAsar) {
      tmp_.Write(name + "/resources/app.asar", AsarWithPackage(package));
    } else if (how == Recorded::kPackageJson) {
      tmp_.Write(name + "/resources/app/package.json", package);
    }
    app_ = dir + "/drawio";
    release_ = version;
    return app_;
  }

  using Strings = std::vector<std::string>;

  Strings Env(const Strings& env) const {
    Strings all = {"PAGECAST_DRAWIO=" + app_, "FAKE_DRAWIO_VERSION=" + release_,
                   "PAGECAST_DRAWIO_TIMEOUT=30"};
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
  Strings Argv(const Strings& args) const {
    Strings argv = {PAGECAST_ADAPTER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProcessResult RunAdapter(const Strings& args, const Strings& env = {}) const {
    return RunIn(Argv(args), Env(env));
  }
  Started StartAdapter(const Strings& args, const Strings& env = {},
                       const StdStreams& streams = {}) const {
    return StartIn(Argv(args), Env(env), streams);
  }

  // The export of page `position` of a.drawio to `output`.
  static Strings Page(int position, const std::string& output) {
    return {"--export", "a.drawio",     "--format",
            "png",      "--page-index", std::to_string(position),
            "--output", output};
  }

  // How often the application in use was started, and how often of that
  // to ask for its version.
  size_t Starts() const {
    size_t n = 0;
    for (const Strings& r : Records()) {
      n += r.at(0) == app_;
    }
    return n;
  }
  size_t VersionStarts() const {
    size_t n = 0;
    for (const Strings& r : Records()) {
      n += r.at(0) == app_ && r.size() >= 2 && r[1] == "--version";
    }
    return n;
  }

  std::string app_;
  std::string release_;
  int installs_ = 0;
};

}  // namespace pagecast::testing
