// pagecast-drawio-adapter: one draw.io export run made dependable, for
// pagecast -A and for build tools. See docs/pagecast-drawio-adapter.1.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/batch.h"
#include "cmd/pagecast-drawio-adapter/profile.h"
#include "cmd/pagecast-drawio-adapter/release.h"
#include "cmd/pagecast-drawio-adapter/run_log.h"
#include "cmd/pagecast-drawio-adapter/supervisor.h"
#include "cmd/pagecast/version.h"
#include "drawio/error.h"
#include "drawio/lookup.h"
#include "drawio/signal_name.h"

extern char** environ;

namespace pagecast::adapter {
namespace {

constexpr const char* kName = "pagecast-drawio-adapter";

// Exit statuses of the adapter's own failures, as timeout(1) and env(1)
// have them.
constexpr int kTimedOut = 124;
constexpr int kOwnFailure = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

constexpr const char* kUsage =
    "Usage: pagecast-drawio-adapter DRAWIO-ARGUMENT...\n"
    "       pagecast-drawio-adapter --batch FILE [POSITION OUTPUT]... -- "
    "[DRAWIO-ARGUMENT]...\n"
    "       pagecast-drawio-adapter --help | --version\n"
    "\n"
    "Runs the draw.io desktop application once with the given arguments and\n"
    "makes the run dependable for pagecast -A and build tools:\n"
    "  - the value of --page-index, counted from 0, is passed as the release\n"
    "    in use counts it (from 1 since 27.0.2);\n"
    "  - after a zero exit the --output file must have been written by this\n"
    "    run and must not be empty;\n"
    "  - the run has a time limit, and its whole process tree ends with it;\n"
    "  - it gets a profile folder of its own (not with --enable-plugins);\n"
    "  - as root, --no-sandbox is added;\n"
    "  - INT, TERM and HUP reach every process of the run.\n"
    "With --batch, one run exports the given pages of FILE (positions from\n"
    "0) to their OUTPUT paths, through one-page copies of them.\n"
    "\n"
    "Environment:\n"
    "  PAGECAST_DRAWIO=PROGRAM        the application (default: drawio on "
    "PATH)\n"
    "  PAGECAST_DRAWIO_PAGE_BASE=0|1  how the release counts pages, instead\n"
    "                                 of finding out\n"
    "  PAGECAST_DRAWIO_TIMEOUT=SECS   time limit of a run (default 300, 0: "
    "none)\n"
    "  PAGECAST_DRAWIO_LOG=FILE       append a record of every run to FILE\n"
    "\n"
    "Exit status: draw.io's own; 1 when no output was written; 124 when the\n"
    "time limit passed; 125 for the adapter's own failures; 126 or 127 when\n"
    "draw.io cannot be started. A run ended by a signal ends the adapter by\n"
    "the same signal.\n";

void Say(const std::string& text) {
  const std::string line = std::string(kName) + ": " + text + "\n";
  (void)!write(2, line.data(), line.size());
}

struct Settings {
  std::string app = "drawio";
  double timeout = 300;
  std::optional<int> pageBase;
  std::string log;
};

std::optional<Settings> ReadSettings() {
  Settings s;
  if (const char* app = getenv("PAGECAST_DRAWIO"); app && *app) {
    s.app = app;
  }
  if (const char* t = getenv("PAGECAST_DRAWIO_TIMEOUT"); t && *t) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(t, &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
      Say(std::string("PAGECAST_DRAWIO_TIMEOUT must be a number of seconds, "
                      "0 for no limit, not \"") +
          t + "\"");
      return std::nullopt;
    }
    s.timeout = v;
  }
  if (const char* b = getenv("PAGECAST_DRAWIO_PAGE_BASE"); b && *b) {
    if (strcmp(b, "0") != 0 && strcmp(b, "1") != 0) {
      Say(std::string("PAGECAST_DRAWIO_PAGE_BASE must be 0 or 1, not \"") + b +
          "\"");
      return std::nullopt;
    }
    s.pageBase = b[0] - '0';
  }
  if (const char* l = getenv("PAGECAST_DRAWIO_LOG"); l && *l) {
    s.log = l;
  }
  return s;
}

// The environment with XDG_CONFIG_HOME set to `profile` (unchanged when
// `profile` is empty).
std::vector<std::string> RunEnvironment(const std::string& profile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!profile.empty() && strncmp(*e, "XDG_CONFIG_HOME=", 16) == 0) {
      continue;
    }
    env.emplace_back(*e);
  }
  if (!profile.empty()) {
    env.push_back("XDG_CONFIG_HOME=" + profile);
  }
  return env;
}

std::string Describe(const RunOutcome& o, double limit) {
  if (o.spawnErrno != 0) {
    return "not started: " + drawio::ErrnoText(o.spawnErrno);
  }
  if (o.timedOut) {
    char buf[96];
    snprintf(buf, sizeof buf, "time limit of %g s passed; the run was ended",
             limit);
    return buf;
  }
  if (WIFSIGNALED(o.waitStatus)) {
    return "signal: " + drawio::SignalName(WTERMSIG(o.waitStatus));
  }
  return "exit status " + std::to_string(WEXITSTATUS(o.waitStatus));
}

// A name beside `output` for draw.io to write to, so that only a file this
// run wrote can count; it keeps the output's extension, which draw.io may
// look at.
std::string TemporaryBeside(const std::string& output) {
  const size_t slash = output.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : output.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? output : output.substr(slash + 1);
  std::string ext;
  if (const size_t dot = base.rfind('.');
      dot != std::string::npos && dot > 0 && base.size() - dot <= 16) {
    ext = base.substr(dot);
  }
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    const auto t = static_cast<unsigned long>(time(nullptr));
    memcpy(bytes, &t, sizeof bytes < sizeof t ? sizeof bytes : sizeof t);
  }
  char tag[16];
  snprintf(tag, sizeof tag, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5]);
  return dir + ".pagecast-" + std::to_string(getpid()) + "-" + tag + ext;
}

// Ends this process the way the run ended: by the same signal, without a
// second core image.
[[noreturn]] void EndBySignal(int sig) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// The adapter's status for how a run ended, with a message for what went
// wrong; a run that a signal ended sets `endSignal` instead.
int StatusOf(const RunOutcome& o, const std::string& outcome,
             const Settings& settings, const drawio::Program& program,
             int& endSignal) {
  if (o.spawnErrno != 0) {
    Say(program.path + ": " + drawio::ErrnoText(o.spawnErrno));
    return o.spawnErrno == ENOENT ? kNotFound : kCannotRun;
  }
  if (o.timedOut) {
    Say(settings.app + " " + outcome);
    return kTimedOut;
  }
  if (WIFSIGNALED(o.waitStatus)) {
    endSignal = WTERMSIG(o.waitStatus);
    return 0;
  }
  return WEXITSTATUS(o.waitStatus);
}

// What is wrong with the file a run was to write, or nothing.
std::string ResultProblem(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return "no output was written";
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return "the output is empty";
  }
  return "";
}

// Ends the adapter after its run: the profile removed, then by the run's
// signal, or by a termination request that came after the run ended, or
// with `code`.
int Finish(PrivateProfile& profile, int endSignal, int code) {
  if (drawio::Error err = profile.Remove()) {
    Say(err.Text());
  }
  if (endSignal != 0) {
    EndBySignal(endSignal);
  }
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig)) {
      EndBySignal(sig);
    }
  }
  return code;
}

using Recorder = std::function<void(const std::vector<std::string>&,
                                    const RunOutcome&, const std::string&)>;

// All the asked-for pages of one file in one draw.io start: one-page
// copies in a private folder, exported as a folder, the results moved to
// their output paths and each checked as a single run's output is.
int RunBatch(const BatchRequest& batch, const std::vector<std::string>& common,
             const Settings& settings, const drawio::Program& program,
             const std::vector<std::string>& env, const Recorder& record,
             PrivateProfile& profile) {
  if (batch.pages.empty()) {
    return 0;  // nothing asked for, nothing to start
  }
  auto made = BatchFolder::Make();
  if (made.err) {
    Say("cannot make a batch folder: " + made.err.Text());
    return kOwnFailure;
  }
  BatchFolder folder = std::move(made.value);
  std::vector<size_t> positions;
  for (const BatchPage& p : batch.pages) {
    positions.push_back(p.position);
  }
  size_t pageCount = 0;
  if (drawio::Error err =
          WriteCopies(batch.file, positions, folder, pageCount)) {
    Say(err.Text());
    return 1;
  }

  RunRequest request{program.path, {settings.app}, env, settings.timeout, true};
  request.argv.insert(request.argv.end(), common.begin(), common.end());
  request.argv.insert(request.argv.end(),
                      {"--output", folder.Out(), "--export", folder.In()});
  // The limit is for a page's run; a batch of n pages gets n of them.
  request.timeoutSeconds =
      settings.timeout *
      static_cast<double>(std::max<size_t>(1, positions.size()));
  const RunOutcome o = Supervise(request);
  const std::string outcome = Describe(o, request.timeoutSeconds);
  record(request.argv, o, outcome);

  int endSignal = 0;
  int code = StatusOf(o, outcome, settings, program, endSignal);
  // Every result that came out is put in place, even when draw.io said
  // that some did not; the others are named.
  const std::string ext = FormatExtension(common);
  if (o.spawnErrno == 0 && !o.timedOut && endSignal == 0) {
    for (const BatchPage& p : batch.pages) {
      const std::string result = folder.ResultOf(p.position, ext);
      std::string why =
          p.position >= pageCount
              ? "the file has " + std::to_string(pageCount) + " pages"
              : ResultProblem(result);
      if (why.empty()) {
        if (drawio::Error err = PlaceResult(result, p.output)) {
          why = err.Text();
        }
      }
      if (!why.empty()) {
        Say(p.output + ": page " + std::to_string(p.position) + " of " +
            batch.file + ": " + why);
        code = code != 0 ? code : 1;
      }
    }
  }
  if (drawio::Error err = folder.Remove()) {
    Say(err.Text());
  }
  return Finish(profile, endSignal, code);
}

// Whether the release counts pages from 1, from PAGECAST_DRAWIO_PAGE_BASE
// or else from the release itself; or, in `exit`, how the adapter ends
// instead: by a signal that came while the release was asked, or because
// it cannot tell.
struct PageBase {
  bool fromOne = false;
  std::optional<int> exit;
};

PageBase FindPageBase(const Settings& settings, const drawio::Program& program,
                      const std::vector<std::string>& env, bool root,
                      const Recorder& record, PrivateProfile& profile) {
  if (settings.pageBase) {
    return {*settings.pageBase == 1, std::nullopt};
  }
  int interrupted = 0;  // a signal that came during the --version run
  auto ask = [&]() -> drawio::Result<std::string> {
    RunRequest request{program.path,
                       {settings.app, "--version"},
                       env,
                       settings.timeout,
                       false};
    if (root) {
      request.argv.emplace_back("--no-sandbox");
    }
    const RunOutcome o = Supervise(request);
    const std::string outcome = Describe(o, settings.timeout);
    record(request.argv, o, outcome);
    interrupted = o.forwarded;
    if (o.spawnErrno != 0 || o.timedOut || !WIFEXITED(o.waitStatus) ||
        WEXITSTATUS(o.waitStatus) != 0) {
      return {{}, drawio::TextError(settings.app + " --version: " + outcome)};
    }
    return {o.out, {}};
  };
  const std::string cacheDir = DefaultCacheDir();
  const VersionCache cache(cacheDir);
  auto found =
      FindRelease(program.path, cacheDir.empty() ? nullptr : &cache, ask);
  if (interrupted != 0) {
    // The user asked to stop before the export began.
    return {false, Finish(profile, interrupted, 0)};
  }
  const auto version =
      found.err ? std::nullopt : ParseVersion(found.value.version);
  if (!version) {
    Say("cannot tell which draw.io release " + program.path + " is (" +
        (found.err
             ? found.err.Text()
             : "\"" + found.value.version + "\" in " + found.value.source) +
        "); set PAGECAST_DRAWIO_PAGE_BASE to 1 for 27.0.2 and later, "
        "0 for earlier releases");
    return {false, kOwnFailure};
  }
  return {CountsPagesFromOne(*version), std::nullopt};
}

int Main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s (%s) %s\n", kName, kAppName, kVersion);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  // Termination requests wait until a run is there to take them, and the
  // adapter's own clean-up always happens.
  sigset_t requests;
  sigemptyset(&requests);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&requests, sig);
  }
  sigprocmask(SIG_BLOCK, &requests, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::optional<Settings> settings = ReadSettings();
  if (!settings) {
    return kOwnFailure;
  }
  const drawio::Program program = drawio::LookupProgram(settings->app);
  if (program.err) {
    Say(program.err.Text());
    return kNotFound;
  }
  if (access(program.path.c_str(), X_OK) != 0) {
    const int e = errno;
    Say(program.path + ": " + drawio::ErrnoText(e));
    return e == ENOENT || e == ENOTDIR ? kNotFound : kCannotRun;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<BatchRequest> batch;
  if (!args.empty() && args[0] == "--batch") {
    std::string error;
    batch = ReadBatchArgs(args, error);
    if (!batch) {
      Say(error);
      return kOwnFailure;
    }
    args = batch->common;
  }
  DrawioArgs d = ReadDrawioArgs(std::move(args));
  const bool root = geteuid() == 0;
  if (root && !d.noSandbox) {
    d.args.emplace_back("--no-sandbox");  // Electron refuses root otherwise
  }

  PrivateProfile profile;
  if (!d.enablePlugins) {
    auto made = PrivateProfile::Make();
    if (made.err) {
      Say("cannot make a profile folder: " + made.err.Text());
      return kOwnFailure;
    }
    profile = std::move(made.value);
  }
  const std::vector<std::string> env = RunEnvironment(profile.Path());

  const Recorder record = [&](const std::vector<std::string>& runArgv,
                              const RunOutcome& o, const std::string& outcome) {
    if (settings->log.empty()) {
      return;
    }
    RunRecord r{runArgv, o.seconds,    outcome,     o.out,
                o.err,   o.outDropped, o.errDropped};
    if (drawio::Error err = AppendRecord(settings->log, r)) {
      Say("PAGECAST_DRAWIO_LOG: " + err.Text());
    }
  };

  if (batch) {
    return RunBatch(*batch, d.args, *settings, program, env, record, profile);
  }

  if (d.pageIndex) {
    const PageBase base =
        FindPageBase(*settings, program, env, root, record, profile);
    if (base.exit) {
      return *base.exit;
    }
    if (base.fromOne) {
      d.SetValue(*d.pageIndex, NextPosition(d.Value(*d.pageIndex)));
    }
  }

  // draw.io writes to a fresh name beside the output, which becomes the
  // output only after a good run: a file left by an earlier run never
  // passes for this one's, and a broken run never leaves half a file.
  std::string output, temporary;
  if (d.output) {
    output = d.Value(*d.output);
    struct stat st {};
    if (!output.empty() &&
        !(stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      temporary = TemporaryBeside(output);
      d.SetValue(*d.output, temporary);
    }
  }

  RunRequest request{
      program.path, {settings->app}, env, settings->timeout, true};
  request.argv.insert(request.argv.end(), d.args.begin(), d.args.end());
  const RunOutcome o = Supervise(request);
  std::string outcome = Describe(o, settings->timeout);

  int endSignal = 0;
  int code = StatusOf(o, outcome, *settings, program, endSignal);
  if (code == 0 && endSignal == 0 && !temporary.empty()) {
    if (const std::string why = ResultProblem(temporary); !why.empty()) {
      outcome = "exit status 0, but " + why;
      Say(output + ": " + why);
      code = 1;
    } else if (rename(temporary.c_str(), output.c_str()) != 0) {
      const int e = errno;
      outcome = "exit status 0, but the output could not be put in place";
      Say("rename " + temporary + " " + output + ": " + drawio::ErrnoText(e));
      code = 1;
    } else {
      temporary.clear();  // it is the output now
    }
  }
  if (!temporary.empty()) {
    unlink(temporary.c_str());  // whatever a failed run left there
  }
  record(request.argv, o, outcome);
  return Finish(profile, endSignal, code);
}

}  // namespace
}  // namespace pagecast::adapter

int main(int argc, char** argv) {
  return pagecast::adapter::Main(argc, argv);
}
