#pragma once

// Running an outside program: started directly, never through a shell, with
// the null device as its three streams and nothing else of the tool's, and
// waited for without time limit.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"
#include "drawio/lookup.h"

namespace pagecast::drawio {

// One run of an outside program, with what the lookup settled when it was
// built.
struct Command {
  std::string Program;            // the name as given: "drawio", "./x"
  std::vector<std::string> Args;  // the arguments after the program name
  std::string Path;               // what is executed
  Error LookupError;              // reported instead of starting, if set
  // The folder made, parents included, right before the program starts;
  // none when empty.
  std::string OutputDir;
};

// Builds a command and looks its program up at once (LookupProgram). The
// lookup never fails here: its failure is stored and becomes the result of
// running the command.
Command NewCommand(std::string program, std::vector<std::string> args);

// A command as a run needs it, wherever its parts are kept: the program
// record and the arguments in up to three pieces, run in order.
struct CommandView {
  const drawio::Program* program = nullptr;
  std::array<std::span<const std::string>, 3> args;
  std::string_view outputDir;
};

// Starts and awaits commands, with the tool's environment read once.
class Runner {
 public:
  Runner();

  // Runs one command and waits for it to end. No error exactly when the
  // program exited with status 0. Otherwise the stored lookup failure;
  // "mkdir <dir>: <reason>" when its output folder cannot be made;
  // "open /dev/null: <reason>"; "fork/exec <path>: <reason>" when the
  // program cannot be started; "exit status N"; or "signal: <name>",
  // followed by " (core dumped)" when a core image was written.
  Error Run(const CommandView& command) const;

 private:
  // The tool's environment with each variable once, with its first value.
  std::vector<char*> env_;
};

// Runs one command as Runner::Run does.
Error RunCommand(const Command& command);

}  // namespace pagecast::drawio
