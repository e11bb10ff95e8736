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

// One entry of a folder: its name (one path element), whether it is a
// folder itself, and whether it is a named pipe, a socket or a device, or a
// link to one. A symbolic link is never a folder here, whatever it points
// to. The folder scan refuses special entries unopened, so that it never
// waits on a pipe or reads a device without end.
struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool Special = false;
};

// Opens `path` read-only, whatever kind of file it is, without waiting: a
// named pipe opens at once, with or without a writer, and reads give what is
// there. A failed open reports "open <path>: <reason>", a failed read
// "read <path>: <reason>".
Result<std::unique_ptr<Reader>> OpenOsFile(const std::string& path);

// Lists `path` with its entries sorted by name in ascending byte order,
// each with the kind of file it is (a link: the kind it points to).
// Fails with "open <path>: <reason>" or "readdirent <path>: <reason>".
Result<std::vector<DirEntry>> ReadOsDir(const std::string& path);

}  // namespace pagecast::drawio
