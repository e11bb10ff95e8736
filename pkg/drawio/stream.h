#pragma once

// What the export engine reads: a readable, closable stream of a file's
// bytes, and the entries of a folder. The operating system's versions are in
// file_system.h; tests put in-memory ones in their place through the hooks.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::drawio {

// What one read gave: n > 0 bytes, or n == 0 with no error at the end of
// the input, or n == 0 with the error of a failed read.
struct ReadResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes (buf is never empty).
  virtual ReadResult Read(std::span<char> buf) = 0;
  // Releases the stream. Reading after Close is not allowed.
  virtual Error Close() = 0;
};

// One entry of a folder: its name (one path element), whether it is a
// folder itself, and whether it is a named pipe, a socket or a device, or a
// link to one. A symbolic link is never a folder here, whatever it points
// to. The folder scan refuses special entries unopened, so that it never
// waits on a pipe or reads a device without end.
struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool Special = false;
  bool IsLink = false;  // a symbolic link, whatever it points to
};

}  // namespace pagecast::drawio
