#pragma once

// Runs a program the way a user's shell would, for the end-to-end tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace pagecast::testing {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // standard output
  std::string err;  // standard error
};

// A program started by StartProcess, to be waited for by Finish.
struct Started {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
  std::shared_ptr<TempDir> io;  // holds the captured streams
};

// Descriptors to give a started program as its standard input or output
// instead of the null device and a captured file; -1 for the default.
struct StdStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// How many times more memory a process takes when it is built with
// AddressSanitizer (shadow memory, quarantine), for tests that bound a
// peak.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMemoryFactor = 3;
#else
inline constexpr long kMemoryFactor = 1;
#endif

// Starts argv[0] (a path) with `argv`, in `cwd`, with `env` entries
// ("NAME=value", or "NAME" to unset) changed in the tool's environment,
// its standard input the null device, unless `streams` says otherwise.
inline Started StartProcess(const std::vector<std::string>& argv,
                            const std::string& cwd = "",
                            const std::vector<std::string>& env = {},
                            const StdStreams& streams = {}) {
  Started s;
  s.io = std::make_shared<TempDir>();
  s.outPath = *s.io / "out";
  s.errPath = *s.io / "err";
  s.pid = fork();
  if (s.pid == 0) {
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(s.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(s.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(streams.in >= 0 ? streams.in : in, 0);
    dup2(streams.out >= 0 ? streams.out : out, 1);
    dup2(streams.err >= 0 ? streams.err : err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return s;
}

// Waits up to `seconds` for a started program to end; false, with the
// program ended by SIGKILL, when it does not.
inline bool EndsWithin(const Started& s, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(s.pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.pid) {
      return true;
    }
    ::usleep(10 * 1000);
  }
  kill(s.pid, SIGKILL);
  return false;
}

// Waits for a started program and collects what it wrote.
inline ProcessResult Finish(const Started& s) {
  ProcessResult r;
  int st = 0;
  while (waitpid(s.pid, &st, 0) < 0) {
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  r.out = ReadFile(s.outPath);
  r.err = ReadFile(s.errPath);
  return r;
}

inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::string& cwd = "",
                                const std::vector<std::string>& env = {}) {
  return Finish(StartProcess(argv, cwd, env));
}

// The values of `key` in the stand-in's info lines ("key=value"), in the
// order they were written.
inline std::vector<std::string> InfoValues(const std::string& info,
                                           const std::string& key) {
  std::vector<std::string> values;
  const std::string head = key + "=";
  for (size_t at = 0; at < info.size();) {
    size_t nl = info.find('\n', at);
    if (nl == std::string::npos) {
      nl = info.size();
    }
    if (info.compare(at, head.size(), head) == 0) {
      values.push_back(info.substr(at + head.size(), nl - at - head.size()));
    }
    at = nl + 1;
  }
  return values;
}

// The last value of `key` in the stand-in's info lines, or "".
inline std::string Info(const std::string& info, const std::string& key) {
  const std::vector<std::string> values = InfoValues(info, key);
  return values.empty() ? "" : values.back();
}

// Waits up to ten seconds for `ready`.
inline bool Await(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) {
      return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

// Waits until the stand-in's info file holds `key`, and returns the file.
inline std::string AwaitInfo(const std::string& file, const std::string& key) {
  std::string info;
  if (!Await([&] {
        info = ReadFile(file);
        return !Info(info, key).empty();
      })) {
    ADD_FAILURE() << file << " never got " << key;
  }
  return info;
}

// A test that runs built programs: a fresh folder with `bin` (first on the
// search path, where the stand-in draw.io is installed) and `work` (the
// working folder), and the stand-in's log of the argument vectors it got.
class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest()
      : bin_(tmp_.Mkdir("bin")),
        work_(tmp_.Mkdir("work")),
        log_(tmp_.Mkdir("log") + "/records") {
    // Open to all, so that a run as an unprivileged user can add to it.
    ::chmod((tmp_ / "log").c_str(), 0777);
  }

  // Puts the stand-in in `bin` under `name`.
  void InstallFake(const std::string& name = "drawio") const {
    std::filesystem::copy_file(
        FAKE_DRAWIO, bin_ + "/" + name,
        std::filesystem::copy_options::overwrite_existing);
  }

  // Writes a file below the working folder.
  std::string Write(const std::string& rel, const std::string& content) const {
    return tmp_.Write("work/" + rel, content);
  }
  static std::string Doc(const std::vector<std::string>& pages) {
    return DiagramDoc(pages);
  }

  // Starts `argv` in the working folder with `bin` first on the search
  // path, the log set and caches kept in the test's folder; `env` is
  // applied last, so its entries win.
  Started StartIn(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env = {},
                  const StdStreams& streams = {}) const {
    std::vector<std::string> all = {"PATH=" + bin_ + ":/usr/bin:/bin",
                                    "FAKE_DRAWIO_LOG=" + log_,
                                    "XDG_CACHE_HOME=" + tmp_.path() + "/cache"};
    all.insert(all.end(), env.begin(), env.end());
    return StartProcess(argv, work_, all, streams);
  }
  ProcessResult RunIn(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}) const {
    return Finish(StartIn(argv, env));
  }

  // Runs the built pagecast with `args`.
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {PAGECAST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, env);
  }

  // The argument vectors the stand-in got, in run order.
  std::vector<std::vector<std::string>> Records() const {
    return std::filesystem::exists(log_)
               ? ReadRecords(log_)
               : std::vector<std::vector<std::string>>{};
  }

  TempDir tmp_;
  std::string bin_;
  std::string work_;
  std::string log_;
};

}  // namespace pagecast::testing
