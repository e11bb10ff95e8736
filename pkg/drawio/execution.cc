#include "pkg/drawio/execution.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <unordered_set>

#include "pkg/drawio/path.h"
#include "pkg/drawio/quote.h"
#include "pkg/drawio/unique_fd.h"

extern char** environ;

namespace pagecast::drawio {

namespace {

constexpr const char* kNullDevice = "/dev/null";

constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// Whether the tool may execute `file`: it exists (links followed), is no
// folder, and passes the system's access test for the effective user and
// group, or has an execute bit where the system will not run that test.
bool Executable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) {
    return true;
  }
  if (errno == ENOSYS || errno == EPERM) {
    return (st.st_mode & 0111) != 0;
  }
  return false;
}

struct Lookup {
  std::string path;
  Program::Lookup outcome = Program::Lookup::kFound;
};

Lookup LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return {name, Program::Lookup::kFound};
  }
  const char* env = ::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "";
  if (path.empty()) {
    return {name, Program::Lookup::kNotFound};
  }
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    std::string_view entry = path.substr(start, colon - start);
    if (entry.empty()) {
      entry = ".";
    }
    std::string candidate = JoinPath(entry, name);
    if (Executable(candidate)) {
      if (candidate.front() == '/') {
        return {std::move(candidate), Program::Lookup::kFound};
      }
      return {name, Program::Lookup::kRelative};
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  return {name, Program::Lookup::kNotFound};
}

Error LookupFailure(const std::string& name, Program::Lookup outcome) {
  switch (outcome) {
    case Program::Lookup::kFound:
      break;
    case Program::Lookup::kNotFound:
      return TextError("exec: " + Quote(name) +
                       ": executable file not found in $PATH");
    case Program::Lookup::kRelative:
      return TextError(
          "exec: " + Quote(name) +
          ": cannot run executable found relative to current directory");
  }
  return Error();
}

// The tool's environment with each variable once, with its first value.
std::vector<char*> Environment() {
  std::vector<char*> env;
  std::unordered_set<std::string_view> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // A leading "=" belongs to the name (as in "=C:" on some systems).
    const size_t eq = entry.find('=', 1);
    if (eq != std::string_view::npos &&
        !seen.insert(entry.substr(0, eq)).second) {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&fa_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

Error StartFailure(const std::string& path, int errnum) {
  return PathError("fork/exec", path, errnum);
}

Error ExitFailure(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? Error()
                     : TextError("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return TextError(std::move(text));
  }
  return TextError("unexpected wait status " + std::to_string(status));
}

}  // namespace

size_t ArgList::size() const {
  return (head_ ? head_->size() : 0) + own_.size() +
         (tail_ ? tail_->size() : 0);
}

std::vector<std::string> ArgList::ToVector() const {
  std::vector<std::string> out;
  out.reserve(size());
  ForEach([&](const std::string& a) { out.push_back(a); });
  return out;
}

std::string SignalName(int signum) {
  if (signum > 0 && static_cast<size_t>(signum) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<size_t>(signum)]);
  }
  return "signal " + std::to_string(signum);
}

Command NewCommand(std::string program, ArgList args, const Command* like) {
  Lookup found = LookPath(program);
  Command cmd;
  cmd.args = std::move(args);
  if (like != nullptr && like->program && like->program->name == program &&
      like->program->path == found.path &&
      like->program->lookup == found.outcome) {
    cmd.program = like->program;
    return cmd;
  }
  auto prog = std::make_shared<Program>();
  prog->err = LookupFailure(program, found.outcome);
  prog->name = std::move(program);
  prog->path = std::move(found.path);
  prog->lookup = found.outcome;
  cmd.program = std::move(prog);
  return cmd;
}

Error MakeDirs(const std::string& dir) {
  // Walk up to the nearest folder that exists, then create the rest
  // downwards, reporting the folder whose creation failed.
  std::vector<std::string> missing;
  std::string p = dir;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return PathError("mkdir", p, ENOTDIR);
      }
      break;
    }
    missing.push_back(p);
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      break;
    }
    p.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;  // made meanwhile by someone else
      }
      return PathError("mkdir", *it, err);
    }
  }
  return Error();
}

namespace {

// RunCommand with the environment already built, so that a sequence builds
// it once rather than once per page.
Error Run(const Command& command, char* const* envp) {
  if (command.LookupError()) {
    return command.LookupError();
  }
  const std::string& path = command.Path();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  bool hasNul = path.find('\0') != std::string::npos ||
                command.Name().find('\0') != std::string::npos;
  argv.push_back(const_cast<char*>(command.Name().c_str()));
  command.args.ForEach([&](const std::string& a) {
    hasNul = hasNul || a.find('\0') != std::string::npos;
    argv.push_back(const_cast<char*>(a.c_str()));
  });
  argv.push_back(nullptr);

  // A command that no system call can take (a NUL byte cuts its texts
  // short) gets no folder: it would be made from a cut-off path.
  if (!hasNul && command.outputDir && !command.outputDir->empty() &&
      command.outputDir->find('\0') == std::string::npos) {
    if (Error err = MakeDirs(*command.outputDir)) {
      return err;
    }
  }

  std::array<UniqueFd, 3> streams;
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i].Reset(::open(kNullDevice, modes[i] | O_CLOEXEC));
    if (!streams[i]) {
      return PathError("open", kNullDevice, errno);
    }
  }

  if (hasNul) {
    return StartFailure(path, EINVAL);  // exec cannot carry a NUL byte
  }
  pid_t pid = -1;
  int rc = 0;
  {
    FileActions fa;
    if (!fa.ok()) {
      return StartFailure(path, ENOMEM);
    }
    for (int target = 0; target < 3 && rc == 0; ++target) {
      rc = ::posix_spawn_file_actions_adddup2(
          fa.get(), streams[static_cast<size_t>(target)].Get(), target);
    }
    // Whatever the tool itself inherited without close-on-exec stays out of
    // the program too: it gets the three streams and nothing else.
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    }
    if (rc == 0) {
      rc = ::posix_spawn(&pid, path.c_str(), fa.get(), nullptr, argv.data(),
                         envp);
    }
  }
  // The program has its own copies now; holding ours while it runs would
  // only tie up descriptors.
  for (UniqueFd& fd : streams) {
    fd.Reset();
  }
  if (rc != 0) {
    return StartFailure(path, rc);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return PathError("wait", path, errno);
    }
  }
  return ExitFailure(status);
}

}  // namespace

Error RunCommand(const Command& command) {
  const std::vector<char*> envp = Environment();
  return Run(command, envp.data());
}

Error RunSequence(const Plan& commands) {
  const std::vector<char*> envp = Environment();
  std::vector<Error> failures;
  for (const Command& c : commands) {
    if (Error err = Run(c, envp.data())) {
      failures.push_back(std::move(err));
    }
  }
  return JoinErrors(std::move(failures));
}

}  // namespace pagecast::drawio
