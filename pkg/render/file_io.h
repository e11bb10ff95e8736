#pragma once

// Reading a file whole, bounded in size, and writing an output so that it
// appears complete or not at all: under a temporary name beside it (same
// folder, O_EXCL, mode 0666 less the umask), renamed into place once every
// byte is written and synced. A failure leaves neither file behind.

#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::render {

// The bytes of `path`; more than `maxSize` bytes is an error naming it.
drawio::Result<std::string> ReadWholeFile(const std::string& path,
                                          size_t maxSize);

// Writes `bytes` to `path`. The folder must exist: a missing one is an
// error naming it.
drawio::Error WriteOutput(const std::string& path, std::string_view bytes);

// Removes every temporary that WriteOutput of this process still has open
// (async-signal-safe: unlink only), for a signal handler.
void RemovePendingOutputs() noexcept;

}  // namespace pagecast::render
