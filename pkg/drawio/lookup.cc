/*
 * Turns a program name into something to execute plus a recorded outcome. LookupProgram runs
 * SearchProgram for the outcome and path, then LookupFailure for the matching error; a failed
 * search is stored in the result, so building a command does not fail here. The search walks
 * "PATH" from left to right and tests each candidate against the file system.
 */
#include "drawio/lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "drawio/path.h"
#include "drawio/quote.h"

namespace pagecast::drawio {

namespace {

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
  // errno still belongs to faccessat here, so no call may come between them. Another error, such
  // as EACCES, is a final refusal.
  if (errno == ENOSYS || errno == EPERM) {
    return (st.st_mode & 0111) != 0;
  }
  return false;
}

}  // namespace

Program::Lookup SearchProgram(const std::string& name, std::string& path) {
  // Callers get the bare name back in `path` unless an absolute match replaces it. A name with a
  // slash returns as found without a check that the file exists.
  path = name;
  if (name.find('/') != std::string::npos) {
    return Program::Lookup::kFound;
  }
  const char* env = ::getenv("PATH");
  const std::string_view folders = env != nullptr ? env : "";
  if (folders.empty()) {
    return Program::Lookup::kNotFound;
  }
  size_t start = 0;
  for (;;) {
    const size_t colon = folders.find(':', start);
    // For the last entry colon is npos, and substr cuts the oversized count at the end of the
    // text. A trailing ":" gives one more, empty entry, hence ".".
    std::string_view entry = folders.substr(start, colon - start);
    if (entry.empty()) {
      entry = ".";
    }
    std::string candidate = JoinPath(entry, name);
    if (Executable(candidate)) {
      // A relative match ends the search even if a later absolute folder also holds the program.
      // With entry "." and name "drawio" the candidate is cleaned to "drawio", which has no
      // leading slash.
      if (candidate.front() != '/') {
        return Program::Lookup::kRelative;
      }
      path = std::move(candidate);
      return Program::Lookup::kFound;
    }
    if (colon == std::string_view::npos) {
      return Program::Lookup::kNotFound;
    }
    start = colon + 1;
  }
}

Error LookupFailure(const std::string& name, Program::Lookup lookup) {
  switch (lookup) {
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

Program LookupProgram(std::string name) {
  Program p;
  p.lookup = SearchProgram(name, p.path);
  p.err = LookupFailure(name, p.lookup);
  // Moved last, because both calls above still read `name`.
  p.name = std::move(name);
  return p;
}

}  // namespace pagecast::drawio
