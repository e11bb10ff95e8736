#pragma once

// Running outside programs: the program lookup on the search path, one run
// with the null device as its three streams, and a plan run in sequence.

#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "pkg/drawio/error.h"

namespace pagecast::drawio {

// An argument list made of a head and a tail that other lists may share and
// the list's own arguments between them. A plan holds one list per page, and
// most of each is the same for every page of a file or of the whole export,
// so sharing those parts keeps the plan small.
class ArgList {
 public:
  using Shared = std::shared_ptr<const std::vector<std::string>>;

  ArgList() = default;
  ArgList(std::vector<std::string> own) : own_(std::move(own)) {}  // NOLINT
  ArgList(std::initializer_list<std::string> own) : own_(own) {}
  ArgList(Shared head, std::vector<std::string> own, Shared tail)
      : head_(std::move(head)), own_(std::move(own)), tail_(std::move(tail)) {}

  size_t size() const;
  // Calls f(const std::string&) for every argument, in order.
  template <class F>
  void ForEach(F&& f) const {
    if (head_) {
      for (const std::string& a : *head_) {
        f(a);
      }
    }
    for (const std::string& a : own_) {
      f(a);
    }
    if (tail_) {
      for (const std::string& a : *tail_) {
        f(a);
      }
    }
  }
  std::vector<std::string> ToVector() const;

 private:
  Shared head_;
  std::vector<std::string> own_;
  Shared tail_;
};

// What the program lookup settled for a program name.
struct Program {
  enum class Lookup { kFound, kNotFound, kRelative };
  std::string name;  // as given: "drawio", "xvfb-run", "./bin/drawio"
  std::string path;  // what is executed
  Lookup lookup = Lookup::kFound;
  Error err;  // the stored lookup failure, if any
};

// One planned run of an outside program.
struct Command {
  std::shared_ptr<const Program> program;
  ArgList args;
  // The folder that is created, parents included, right before the program
  // is started; none when null or empty.
  std::shared_ptr<const std::string> outputDir;

  const std::string& Name() const { return program->name; }
  const std::string& Path() const { return program->path; }
  const Error& LookupError() const { return program->err; }
};

using Plan = std::deque<Command>;

// Builds a command and looks its program up at once: a name with a slash is
// used as it is; any other is searched for in the folders of "PATH". The
// lookup never fails here: its failure is stored and becomes the result of
// running the command. When `like` is given and its lookup came out the
// same, the new command shares its program record.
Command NewCommand(std::string program, ArgList args,
                   const Command* like = nullptr);

// Runs one command and waits for it, without time limit, to end. No error
// exactly when the program exited with status 0. Otherwise, the stored
// lookup failure; "mkdir <dir>: <reason>" when its output folder cannot be
// made; "open /dev/null: <reason>"; "fork/exec <path>: <reason>" when the
// program cannot be started; "exit status N"; or "signal: <name>", followed
// by " (core dumped)" when a core image was written.
Error RunCommand(const Command& command);

// Runs the commands one after another, each awaited, carrying on after
// failures, and returns them joined, in run order.
Error RunSequence(const Plan& commands);

// Creates `dir` and its missing parents, like mkdir -p. Fails with
// "mkdir <folder>: <reason>", naming the folder that could not be made.
Error MakeDirs(const std::string& dir);

// The name of a signal ("killed", "segmentation fault"), or "signal N" for
// a number without one.
std::string SignalName(int signum);

}  // namespace pagecast::drawio
