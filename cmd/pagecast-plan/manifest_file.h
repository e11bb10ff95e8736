#pragma once

// Where a ninja manifest goes and how it is put there: written whole
// beside the old one and renamed over it, so that ninja never reads half a
// manifest, and dated no older than anything it was planned from, so that
// a file dated in the future (clock skew, an unpacked archive) does not
// keep the manifest out of date and ninja planning again without end.

#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"

namespace pagecast::plan {

// Writes `text` to a new file in the folder of `path`, then renames it to
// `path`. Fails with the operation and path that failed, and leaves no new
// file behind.
drawio::Error ReplaceFile(const std::string& path, std::string_view text);

// Dates the file open as `fd`, or when `fd` is negative the file `path`,
// now, or at the newest modification time among `inputs` when that lies
// in the future. Inputs that cannot be read are passed over.
drawio::Error DateAfterInputs(int fd, const std::string& path,
                              const std::vector<std::string>& inputs);

// Whether the open descriptor `fd` is the regular file `path`.
bool IsSameFile(int fd, const std::string& path);

}  // namespace pagecast::plan
