#pragma once

// The two seams between the export engine and the file system: a readable,
// closable stream of a file's bytes, and a folder listing. The operating
// system's versions live here; tests put in-memory ones in their place
// through the hooks of Options.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/drawio/error.h"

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

// One entry of a folder: its name (one path element) and whether it is a
// folder itself. A symbolic link is never a folder here, whatever it points
// to.
struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

// Opens `path` read-only. Only regular files and folders are opened:
// anything else (a named pipe, a socket, a device, or a link to one) is
// refused with "open <path>: not a regular file", so that a scan never
// blocks on a pipe without a writer or reads a device without end. A failed
// read reports "read <path>: <reason>".
Result<std::unique_ptr<Reader>> OpenOsFile(const std::string& path);

// Lists `path` with its entries sorted by name in ascending byte order.
// Fails with "open <path>: <reason>" or "readdirent <path>: <reason>".
Result<std::vector<DirEntry>> ReadOsDir(const std::string& path);

}  // namespace pagecast::drawio
