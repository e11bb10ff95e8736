// A stand-in for the draw.io desktop application, for tests only.
//
// It appends the argument vector it received to the file named by
// FAKE_DRAWIO_LOG, as one record: the count in decimal, a NUL, then each
// argument followed by a NUL, so that whole vectors can be compared byte for
// byte. Further behaviour is asked for through the environment; a value of
// the form NEEDLE=VALUE applies only to runs with an argument that contains
// NEEDLE, a bare VALUE to every run.
//
//   FAKE_DRAWIO_INFO=path    append "key=value" lines: fds (the open
//                            descriptors), stdin (bytes read from standard
//                            input), display ($DISPLAY), pgid-same (whether
//                            it shares its parent's process group),
//                            parent-fds (how many descriptors the program
//                            that started it holds), pid (its own)
//   FAKE_DRAWIO_DELAY_MS=N   wait N milliseconds before anything else, so
//                            that the starting program has settled (its
//                            descriptors for this run closed)
//   FAKE_DRAWIO_READ=1       read standard input to its end first
//   FAKE_DRAWIO_FLOOD=N      write N bytes to standard output and error
//   FAKE_DRAWIO_WRITE=1      write a small file at the path after --output
//                            ("empty": an empty one; "page": "page NAME",
//                            the name of the page asked for). With a
//                            folder after --export and one after --output,
//                            export the folder as draw.io does: each
//                            regular file not named ".*" to
//                            OUTPUT/<name without extension>.<format>,
//                            saying "page NAME"; FAKE_DRAWIO_FAIL_ON=TEXT
//                            fails the files whose page name holds TEXT
//                            ("Error: Export failed: FILE", and on with the
//                            next); FAKE_DRAWIO_PAGE_MS=N takes N ms a page
//                            (a file of the folder, or the one page);
//                            "file=NAME" in the info for each file
//   FAKE_DRAWIO_STOP=1       stop itself once; a helper continues it
//   FAKE_DRAWIO_SLEEP=S      sleep S seconds (a run that does not end soon)
//   FAKE_DRAWIO_SIGNAL=N     end itself with signal N
//   FAKE_DRAWIO_EXIT=N       exit with status N
//   FAKE_DRAWIO_CORE=1       with FAKE_DRAWIO_SIGNAL, allow a core image
//   FAKE_DRAWIO_NOISE=TEXT   write TEXT and a newline to standard error
//   FAKE_DRAWIO_PROFILE=1    lock the profile folder, $XDG_CONFIG_HOME/draw.io
//                            (else $HOME/.config/draw.io), for the run, and
//                            crash when another live run holds it, as
//                            draw.io does; "profile=" in the info
//
// FAKE_DRAWIO_VERSION=V makes it behave like draw.io release V:
//   - "--version" prints V and ends;
//   - --page-index counts from 1 from 27.0.2 on, else from 0, and the file
//     that FAKE_DRAWIO_WRITE writes says "page K of FILE", K from 0;
//   - FAKE_DRAWIO_REFUSE_ZERO=1: a position below the first is an error,
//     as in the newest releases;
//   - as root without --no-sandbox it aborts as Electron does;
//   - FAKE_DRAWIO_HANG=MODE: it never ends, nor does a helper it starts
//     ("helper=PID" in the info): MODE 1 ends on TERM, "stubborn" ignores
//     TERM, "escape" also moves the helper to a session of its own.
//
// FAKE_DRAWIO_LEAVE=S starts a helper that sleeps S seconds and goes on as
// usual, so that the run ends while its helper lives ("helper=PID" in the
// info). A helper of either kind records each INT, TERM and HUP it gets as
// "helper-signal=N" in the info, and ends by it (a stubborn one ignores
// TERM).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_args;

// The value of `name` for this run, or null.
const char* Setting(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) {
    return nullptr;
  }
  const char* eq = strrchr(v, '=');
  if (eq == nullptr) {
    return v;
  }
  const std::string needle(v, static_cast<size_t>(eq - v));
  for (const std::string& a : g_args) {
    if (a.find(needle) != std::string::npos) {
      return eq + 1;
    }
  }
  return nullptr;
}

void Append(const char* path, const std::string& data) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    _exit(111);
  }
  if (write(fd, data.data(), data.size()) !=
      static_cast<ssize_t>(data.size())) {
    _exit(112);
  }
  close(fd);
}

std::string OpenFds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) {
    return "?";
  }
  const int self = dirfd(d);
  std::vector<int> fds;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    const int fd = atoi(e->d_name);
    if (fd != self) {
      fds.push_back(fd);
    }
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    struct stat st {};
    fstat(fd, &st);
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) {
      strcpy(target, "?");
    }
    out += (out.empty() ? "" : ",") + std::to_string(fd) + ":" + target;
  }
  return out;
}

int CountFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return -1;
  }
  int n = 0;
  while (const dirent* e = readdir(d)) {
    n += e->d_name[0] != '.';
  }
  closedir(d);
  return n;
}

// The value after `name` or its short form (as "name V", "short V" or
// "name=V"), or null.
const std::string* ValueOf(const std::string& name, const char* shortName) {
  static std::string joined;
  for (size_t i = 1; i < g_args.size(); ++i) {
    if ((g_args[i] == name || g_args[i] == shortName) &&
        i + 1 < g_args.size()) {
      return &g_args[i + 1];
    }
    if (g_args[i].rfind(name + "=", 0) == 0) {
      joined = g_args[i].substr(name.size() + 1);
      return &joined;
    }
  }
  return nullptr;
}

bool Has(const std::string& arg) {
  return std::find(g_args.begin() + 1, g_args.end(), arg) != g_args.end();
}

void Say(const std::string& text) {
  const std::string line = text + "\n";
  if (write(2, line.data(), line.size()) < 0) {
    _exit(115);
  }
}

[[noreturn]] void Crash(int sig) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

// Whether release `v` ("27.0.2") counts pages from 1.
bool FromOne(const char* v) {
  int major = 0, minor = 0, patch = 0;
  sscanf(v, "%d.%d.%d", &major, &minor, &patch);
  return major != 27 ? major > 27 : (minor != 0 || patch >= 2);
}

std::string ProfileFolder() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/draw.io";
  }
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + "/.config/draw.io";
}

// Holds the profile folder for the life of this process, as Electron does;
// a second live holder crashes.
void LockProfile(const std::string& dir) {
  const std::string parent = dir.substr(0, dir.rfind('/'));
  mkdir(parent.c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  const std::string lock = dir + "/SingletonLock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);  // kept open
  if (fd < 0) {
    Say("Error: cannot open " + lock);
    _exit(1);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Say("Critical error found: the profile " + dir + " is in use");
    Crash(SIGSEGV);
  }
}

// A helper's record of the signals it gets: "helper-signal=N" lines in the
// info file, written from the handler with calls that are safe there.
const char* g_helperInfo = nullptr;
bool g_helperStubborn = false;

void HelperGot(int sig) {
  if (g_helperInfo != nullptr) {
    char line[32] = "helper-signal=";
    size_t n = strlen(line);
    if (sig >= 10) {
      line[n++] = static_cast<char>('0' + sig / 10);
    }
    line[n++] = static_cast<char>('0' + sig % 10);
    line[n++] = '\n';
    const int fd = open(g_helperInfo, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, line, n);
      close(fd);
    }
  }
  if (g_helperStubborn && sig == SIGTERM) {
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Starts a helper that records the signals it gets and waits `seconds`
// (0: for ever) before it ends; "helper=PID" goes to the info file.
pid_t StartHelper(const char* info, bool stubborn, bool escape,
                  unsigned seconds) {
  // The run goes on only once the helper has said who it is, so that a
  // run that ends at once still leaves a helper that the info names.
  int said[2] = {-1, -1};
  if (pipe(said) != 0) {
    said[0] = said[1] = -1;
  }
  const pid_t helper = fork();
  if (helper == 0) {
    if (said[0] >= 0) {
      close(said[0]);
    }
    if (escape) {
      setsid();
    }
    g_helperInfo = info;
    g_helperStubborn = stubborn;
    // Each signal is recorded whole before the next is taken.
    struct sigaction got {};
    got.sa_handler = HelperGot;
    sigfillset(&got.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      sigaction(sig, &got, nullptr);
    }
    // Said only now, so that a signal sent once it is known is recorded.
    if (info != nullptr) {
      Append(info, "helper=" + std::to_string(getpid()) + "\n");
    }
    if (said[1] >= 0) {
      close(said[1]);
    }
    if (seconds > 0) {
      unsigned left = seconds;
      while (left > 0) {
        left = sleep(left);
      }
      _exit(0);
    }
    for (;;) {
      pause();
    }
  }
  if (said[1] >= 0) {
    close(said[1]);
  }
  if (said[0] >= 0) {
    char byte = 0;
    while (read(said[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(said[0]);
  }
  return helper;
}

// Never returns: this process and a helper wait for ever.
[[noreturn]] void Hang(const std::string& mode, const char* info) {
  const bool stubborn = mode == "stubborn" || mode == "escape";
  if (stubborn) {
    signal(SIGTERM, SIG_IGN);
  }
  StartHelper(info, stubborn, mode == "escape", 0);
  for (;;) {
    pause();
  }
}

std::string ReadAll(const std::string& path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return data;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// The name of the k-th "<diagram" element of `doc`, found the crude way:
// the tests give it documents without such text inside pages.
std::string PageName(const std::string& doc, long k) {
  size_t at = 0;
  for (long i = 0;; ++i) {
    at = doc.find("<diagram", at);
    if (at == std::string::npos) {
      return "?";
    }
    const char next = at + 8 < doc.size() ? doc[at + 8] : '\0';
    if (next != ' ' && next != '>' && next != '/') {
      at += 8;
      --i;
      continue;
    }
    if (i == k) {
      break;
    }
    at += 8;
  }
  const size_t close = doc.find('>', at);
  const size_t name = doc.find(" name=", at);
  if (name == std::string::npos || name > close) {
    return "";
  }
  const char quote = doc[name + 6];
  const size_t end = doc.find(quote, name + 7);
  return doc.substr(name + 7, end - name - 7);
}

void WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) !=
                    static_cast<ssize_t>(text.size())) {
    _exit(114);
  }
  close(fd);
}

bool IsDir(const std::string* path) {
  struct stat st {};
  return path != nullptr && stat(path->c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// draw.io's folder export: every regular file of `in` whose name does not
// begin with "." is exported to `out`/<name without extension>.<format>; a
// file that fails is reported and the rest go on.
void ExportFolder(const std::string& in, const std::string& out) {
  const std::string* format = ValueOf("--format", "-f");
  const std::string ext = format ? *format : "pdf";
  const char* failOn = getenv("FAKE_DRAWIO_FAIL_ON");
  const char* pageMs = getenv("FAKE_DRAWIO_PAGE_MS");
  std::vector<std::string> names;
  if (DIR* d = opendir(in.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && e->d_type == DT_REG) {
        names.emplace_back(e->d_name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (pageMs != nullptr) {
      usleep(static_cast<useconds_t>(atoi(pageMs)) * 1000);
    }
    const std::string file = in + "/" + n;
    const std::string name = PageName(ReadAll(file), 0);
    if (const char* info = getenv("FAKE_DRAWIO_INFO")) {
      Append(info, "file=" + n + "\n");
    }
    if (failOn != nullptr && name.find(failOn) != std::string::npos) {
      Say("Error: Export failed: " + file);
      continue;
    }
    const size_t dot = n.rfind('.');
    WriteFile(out + "/" + n.substr(0, dot) + "." + ext, "page " + name + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    g_args.emplace_back(argv[i]);
  }
  if (const char* log = getenv("FAKE_DRAWIO_LOG")) {
    std::string rec = std::to_string(argc);
    rec += '\0';
    for (const std::string& a : g_args) {
      rec += a;
      rec += '\0';
    }
    Append(log, rec);
  }
  if (const char* ms = Setting("FAKE_DRAWIO_DELAY_MS")) {
    usleep(static_cast<useconds_t>(atoi(ms)) * 1000);
  }
  size_t stdinBytes = 0;
  if (Setting("FAKE_DRAWIO_READ") != nullptr) {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      stdinBytes += static_cast<size_t>(n);
    }
  }
  if (const char* info = getenv("FAKE_DRAWIO_INFO")) {
    const char* display = getenv("DISPLAY");
    std::string lines = "fds=" + OpenFds() + "\n";
    lines += "stdin=" + std::to_string(stdinBytes) + "\n";
    lines += std::string("display=") + (display ? display : "") + "\n";
    lines += std::string("pgid-same=") +
             (getpgid(0) == getpgid(getppid()) ? "1" : "0") + "\n";
    lines += "parent-fds=" + std::to_string(CountFds(getppid())) + "\n";
    lines += "pid=" + std::to_string(getpid()) + "\n";
    lines += "profile=" + ProfileFolder() + "\n";
    Append(info, lines);
  }
  if (const char* noise = Setting("FAKE_DRAWIO_NOISE")) {
    Say(noise);
  }
  const char* release = getenv("FAKE_DRAWIO_VERSION");
  std::string page;   // what the written file says, in release mode
  long position = 0;  // the page asked for, from 0
  if (const std::string* index = ValueOf("--page-index", "-p")) {
    position = atol(index->c_str());
  }
  if (release != nullptr) {
    if (g_args.size() >= 2 && g_args[1] == "--version") {
      if (const char* mode = Setting("FAKE_DRAWIO_HANG")) {
        Hang(mode, getenv("FAKE_DRAWIO_INFO"));
      }
      printf("%s\n", release);
      const char* code = Setting("FAKE_DRAWIO_EXIT");
      return code ? atoi(code) : 0;
    }
    if (geteuid() == 0 && !Has("--no-sandbox")) {
      Say("[0101/000000.000000:FATAL:electron_main_delegate.cc(294)] Running "
          "as root without --no-sandbox is not supported.");
      Crash(SIGTRAP);
    }
    const std::string* index = ValueOf("--page-index", "-p");
    long k = index ? atol(index->c_str()) : 0;
    if (index != nullptr && FromOne(release)) {
      k -= 1;
    }
    if (k < 0) {
      if (Setting("FAKE_DRAWIO_REFUSE_ZERO") != nullptr) {
        Say("Error: page index out of range: " + *index);
        return 1;
      }
      k = 0;
    }
    const std::string* file = ValueOf("--export", "-x");
    page = "page " + std::to_string(k) + " of " + (file ? *file : "?") + "\n";
    position = k;
  }
  if (Setting("FAKE_DRAWIO_PROFILE") != nullptr) {
    LockProfile(ProfileFolder());
  }
  if (const char* flood = Setting("FAKE_DRAWIO_FLOOD")) {
    const std::string chunk(65536, 'x');
    for (long left = atol(flood); left > 0;
         left -= static_cast<long>(chunk.size())) {
      const size_t n =
          std::min<size_t>(chunk.size(), static_cast<size_t>(left));
      if (write(1, chunk.data(), n) < 0 || write(2, chunk.data(), n) < 0) {
        _exit(113);
      }
    }
  }
  if (const char* how = Setting("FAKE_DRAWIO_WRITE")) {
    const std::string* out = ValueOf("--output", "-o");
    const std::string* in = ValueOf("--export", "-x");
    if (IsDir(in) && IsDir(out)) {
      ExportFolder(*in, *out);
    } else if (out != nullptr) {
      if (const char* pageMs = getenv("FAKE_DRAWIO_PAGE_MS")) {
        usleep(static_cast<useconds_t>(atoi(pageMs)) * 1000);
      }
      std::string text = page.empty() ? "exported\n" : page;
      if (strcmp(how, "empty") == 0) {
        text.clear();
      } else if (strcmp(how, "page") == 0 && in != nullptr) {
        text = "page " + PageName(ReadAll(*in), position) + "\n";
      }
      WriteFile(*out, text);
    }
  }
  if (Setting("FAKE_DRAWIO_STOP") != nullptr) {
    const pid_t self = getpid();
    if (fork() == 0) {
      usleep(200 * 1000);
      kill(self, SIGCONT);
      _exit(0);
    }
    raise(SIGSTOP);
  }
  if (const char* mode = Setting("FAKE_DRAWIO_HANG")) {
    Hang(mode, getenv("FAKE_DRAWIO_INFO"));
  }
  if (const char* leave = Setting("FAKE_DRAWIO_LEAVE")) {
    StartHelper(getenv("FAKE_DRAWIO_INFO"), false, false,
                static_cast<unsigned>(strtoul(leave, nullptr, 10)));
  }
  if (const char* s = Setting("FAKE_DRAWIO_SLEEP")) {
    sleep(static_cast<unsigned>(atoi(s)));
  }
  if (const char* sig = Setting("FAKE_DRAWIO_SIGNAL")) {
    const int n = atoi(sig);
    rlimit lim{};
    if (Setting("FAKE_DRAWIO_CORE") != nullptr) {
      lim.rlim_cur = lim.rlim_max = RLIM_INFINITY;
    }
    setrlimit(RLIMIT_CORE, &lim);
    signal(n, SIG_DFL);
    raise(n);
  }
  if (const char* code = Setting("FAKE_DRAWIO_EXIT")) {
    return atoi(code);
  }
  return 0;
}
