#pragma once

// The launcher's own messages: one line on standard error behind its name.

#include <string>

namespace pagecast::adapter {

inline constexpr const char* kName = "pagecast-drawio-adapter";

// How long a message waits for a reader that is behind.
inline constexpr double kSayWithin = 2.0;

// Writes "pagecast-drawio-adapter: <text>\n" to standard error, waiting
// at most kSayWithin seconds for a reader that is behind.
void Say(const std::string& text);

}  // namespace pagecast::adapter
