#pragma once

// The launcher's own messages: one line on standard error behind its name,
// written whole, so that a message never mixes with what draw.io relays.

#include <string>

namespace pagecast::adapter {

inline constexpr const char* kName = "pagecast-drawio-adapter";

// Writes "pagecast-drawio-adapter: <text>\n" to standard error.
void Say(const std::string& text);

}  // namespace pagecast::adapter
