#pragma once

// The few draw.io arguments the adapter looks at in an argument vector it
// otherwise passes on as it is.

#include <optional>
#include <string>
#include <vector>

namespace pagecast::adapter {

// Where a value sits: argument `at`, from byte `offset` on (past "=" in
// "--output=x", 0 for a value of its own).
struct ValueAt {
  size_t at = 0;
  size_t offset = 0;
};

struct DrawioArgs {
  std::vector<std::string> args;     // what follows the program name
  std::optional<ValueAt> pageIndex;  // --page-index N, -p N, --page-index=N
  std::optional<ValueAt> output;     // --output F, -o F, --output=F
  bool enablePlugins = false;
  bool noSandbox = false;

  std::string Value(const ValueAt& v) const {
    return args[v.at].substr(v.offset);
  }
  void SetValue(const ValueAt& v, const std::string& value) {
    args[v.at].replace(v.offset, std::string::npos, value);
  }
};

DrawioArgs ReadDrawioArgs(std::vector<std::string> args);

// A page position moved from counting from 0 to counting from 1; anything
// that is not a position is returned as it is, for draw.io to judge.
std::string NextPosition(const std::string& value);

}  // namespace pagecast::adapter
