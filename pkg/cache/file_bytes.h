#pragma once

// Whole files read with a bound and written so that they appear whole: the
// store's entries, the outputs it writes on a hit and its small records.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::cache {

// The bytes of `path`, or an error naming it; a file of more than `max`
// bytes is refused ("read PATH: file too large"). A named pipe is opened
// without waiting for a writer.
drawio::Result<std::string> ReadBounded(const std::string& path, uint64_t max);

// The same for an open descriptor; `path` names it in errors.
drawio::Result<std::string> ReadBounded(int fd, const std::string& path,
                                        uint64_t max);

// Writes `bytes` to a fresh name beside `path` (same folder, created
// O_EXCL with `mode` & ~umask) and renames it onto `path`, so that readers
// see the old file or the new one and never a part. The new file has a
// fresh modification time. On failure nothing is left behind.
drawio::Error ReplaceFile(const std::string& path, std::string_view bytes,
                          mode_t mode);

// The same for the name `name` in the open folder `dir` (AT_FDCWD for the
// working folder), never through a link; `dirPath` names the folder in
// errors ("" for none).
drawio::Error ReplaceFileAt(int dir, const std::string& dirPath,
                            const std::string& name, std::string_view bytes,
                            mode_t mode);

// Twelve random hexadecimal digits, for temporary names.
std::string RandomTag();

}  // namespace pagecast::cache
