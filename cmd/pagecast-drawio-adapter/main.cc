// pagecast-drawio-adapter: runs draw.io desktop 27.0.2 or later for
// pagecast, which passes page positions counted from 0 as those releases'
// predecessors did.
//
//   pagecast -A pagecast-drawio-adapter ...
//   pagecast -X -A pagecast-drawio-adapter ...
//
// It runs the real application (PAGECAST_DRAWIO, or "drawio" on the search
// path) with the same arguments, except that the value after --page-index
// is one more. Its exit status is the application's; an application ended
// by a signal ends the adapter by the same signal. After a zero exit it
// fails (status 1) when the file after --output is missing or empty, since
// some draw.io releases exit 0 without writing anything.

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kName = "pagecast-drawio-adapter";
volatile sig_atomic_t g_child = 0;

// Passes a termination request on to the application, which then ends and
// is reported like any other end.
void Forward(int sig) {
  if (g_child > 0) {
    kill(static_cast<pid_t>(g_child), sig);
  }
}

std::string Incremented(const std::string& value) {
  unsigned long long n = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, n);
  if (ec != std::errc() || ptr != end || value.empty() || n == ~0ULL) {
    return value;  // not a position: passed on unchanged
  }
  return std::to_string(n + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* app = getenv("PAGECAST_DRAWIO");
  if (app == nullptr || *app == '\0') {
    app = "drawio";
  }
  std::vector<std::string> args = {app};
  std::string output;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (i + 1 < argc && strcmp(argv[i], "--page-index") == 0) {
      args.push_back(Incremented(argv[++i]));
    } else if (i + 1 < argc && strcmp(argv[i], "--output") == 0) {
      output = argv[i + 1];
    }
  }
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (std::string& a : args) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);

  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
  }
  // The application gets the default dispositions back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, app, nullptr, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "%s: %s: %s\n", kName, app, strerror(rc));
    return 127;
  }
  g_child = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "%s: wait: %s\n", kName, strerror(errno));
      return 1;
    }
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // End the same way, without a second core image.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return 128 + sig;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code == 0 && !output.empty()) {
    struct stat st {};
    if (stat(output.c_str(), &st) != 0) {
      fprintf(stderr, "%s: %s: no output was written\n", kName, output.c_str());
      return 1;
    }
    if (st.st_size == 0) {
      fprintf(stderr, "%s: %s: the output is empty\n", kName, output.c_str());
      return 1;
    }
  }
  return code;
}
