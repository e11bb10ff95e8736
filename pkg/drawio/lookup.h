#pragma once

// Finding the program a command runs: a name with a slash is a path as it
// stands; any other name is searched for in the folders of "PATH", at the
// moment the command is built.

#include <string>

#include "drawio/error.h"

namespace pagecast::drawio {

// What the lookup settled for a program name.
struct Program {
  enum class Lookup { kFound, kNotFound, kRelative };
  std::string name;  // as given: "drawio", "xvfb-run", "./bin/drawio"
  std::string path;  // what is executed
  Lookup lookup = Lookup::kFound;
  // The failure a run of the program reports instead of starting it:
  //   exec: "drawio": executable file not found in $PATH
  //   exec: "drawio": cannot run executable found relative to current
  //   directory
  Error err;
};

// Looks `name` up. The first folder of "PATH" (an empty entry meaning ".")
// that holds an executable file of that name, not a folder, ends the search;
// a match found through a relative folder is refused rather than run. An
// unset or empty "PATH" finds nothing.
Program LookupProgram(std::string name);

// LookupProgram in two steps, for callers that look the same name up again
// and again: the outcome and the path, then the failure's text, which only
// depends on the name and the outcome.
Program::Lookup SearchProgram(const std::string& name, std::string& path);
Error LookupFailure(const std::string& name, Program::Lookup lookup);

}  // namespace pagecast::drawio
