#include "drawio/execution.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_set>

#include "drawio/file_system.h"
#include "drawio/signal_name.h"
#include "drawio/unique_fd.h"

extern char** environ;

namespace pagecast::drawio {

namespace {

constexpr const char* kNullDevice = "/dev/null";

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

// The argument vector of a run: the program name, then the arguments, as
// C strings that borrow the command's texts. `hasNul` tells whether any of
// them, or the program path, holds a NUL byte, which exec cannot carry.
struct Argv {
  std::vector<char*> ptrs;
  bool hasNul = false;
};

Argv BuildArgv(const CommandView& command) {
  Argv argv;
  size_t n = 2;
  for (const auto& part : command.args) {
    n += part.size();
  }
  argv.ptrs.reserve(n);
  const Program& prog = *command.program;
  argv.hasNul = prog.path.find('\0') != std::string::npos ||
                prog.name.find('\0') != std::string::npos;
  argv.ptrs.push_back(const_cast<char*>(prog.name.c_str()));
  for (const auto& part : command.args) {
    for (const std::string& a : part) {
      argv.hasNul = argv.hasNul || a.find('\0') != std::string::npos;
      argv.ptrs.push_back(const_cast<char*>(a.c_str()));
    }
  }
  argv.ptrs.push_back(nullptr);
  return argv;
}

// Starts `path` with the null device as its three streams. The tool's own
// descriptors for the null device are closed before this returns, whether
// the start succeeded or not.
Error Spawn(const std::string& path, char* const* argv, char* const* envp,
            pid_t& pid) {
  std::array<UniqueFd, 3> streams;
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i].Reset(::open(kNullDevice, modes[i] | O_CLOEXEC));
    if (!streams[i]) {
      return PathError("open", kNullDevice, errno);
    }
  }
  FileActions fa;
  if (!fa.ok()) {
    return StartFailure(path, ENOMEM);
  }
  int rc = 0;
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
    rc = ::posix_spawn(&pid, path.c_str(), fa.get(), nullptr, argv, envp);
  }
  return rc == 0 ? Error() : StartFailure(path, rc);
}

// Waits for the end of `pid`, through stops and continues.
Error Wait(const std::string& path, pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return PathError("wait", path, errno);
    }
  }
  return ExitFailure(status);
}

}  // namespace

Command NewCommand(std::string program, std::vector<std::string> args) {
  Program found = LookupProgram(std::move(program));
  Command cmd;
  cmd.Program = std::move(found.name);
  cmd.Args = std::move(args);
  cmd.Path = std::move(found.path);
  cmd.LookupError = std::move(found.err);
  return cmd;
}

Runner::Runner() : env_(Environment()) {}

Error Runner::Run(const CommandView& command) const {
  const Program& prog = *command.program;
  if (prog.err) {
    return prog.err;
  }
  const Argv argv = BuildArgv(command);
  if (argv.hasNul) {
    // exec cannot take it, and a folder made from a path cut short at the
    // NUL would be one nobody asked for.
    return StartFailure(prog.path, EINVAL);
  }
  if (!command.outputDir.empty() &&
      command.outputDir.find('\0') == std::string_view::npos) {
    if (Error err = MakeDirs(std::string(command.outputDir))) {
      return err;
    }
  }
  pid_t pid = -1;
  if (Error err = Spawn(prog.path, argv.ptrs.data(), env_.data(), pid)) {
    return err;
  }
  return Wait(prog.path, pid);
}

Error RunCommand(const Command& command) {
  Program prog{command.Program, command.Path, Program::Lookup::kFound,
               command.LookupError};
  CommandView view;
  view.program = &prog;
  view.args[0] = command.Args;
  view.outputDir = command.OutputDir;
  return Runner().Run(view);
}

}  // namespace pagecast::drawio
