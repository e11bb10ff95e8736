#pragma once

// Reading and writing through a descriptor, the one place that does it by
// hand: every call is retried after EINTR, a short write is carried on, and
// a read to the end is bounded, so that a file no one checked cannot make
// its reader hold more than it asked for.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::drawio {

// One read or write, retried after EINTR: what read(2) or write(2) gives,
// with errno set for -1.
ssize_t ReadSome(int fd, char* buf, size_t size);
ssize_t WriteSome(int fd, const char* data, size_t size);

// Writes all of `data`. 0, or the error number of the write that failed
// (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view data);
// The same as an error: "write <name>: <reason>".
Error WriteAll(int fd, std::string_view data, const std::string& name);

// Appends what `fd` holds, from where it stands to its end, to `out`: at
// most `maxSize` bytes. 0, the error number of the read that failed, or
// EFBIG when there is more than `maxSize`.
int ReadAll(int fd, size_t maxSize, std::string& out);
// The same as an error: "read <name>: <reason>".
Error ReadAll(int fd, size_t maxSize, std::string& out,
              const std::string& name);

// Reads exactly `size` bytes from `offset` on into `out`; a file that ends
// before is "read <name>: unexpected end of file".
Error ReadAt(int fd, uint64_t offset, size_t size, std::string& out,
             const std::string& name);

// Takes the exclusive lock of the file open at `fd` (flock(2)), waiting
// for it through interruptions. 0, or the error number.
int LockExclusive(int fd);

// The whole of the file at `path`, at most `maxSize` bytes.
Result<std::string> ReadFileAll(const std::string& path, size_t maxSize);

}  // namespace pagecast::drawio
