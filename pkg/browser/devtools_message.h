#pragma once

// What one message from the browser is: the reply to a command (by its id),
// or an event (by its method, in the session it names, or the browser's own
// session when it names none). Anything else the protocol might grow is
// ignored; text that is not a JSON object is an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::browser {

// nlohmann::json's noexcept move only asserts its invariant, which the
// check takes for a throw.
struct DevToolsMessage {  // NOLINT(bugprone-exception-escape)
  enum class Kind { kReply, kEvent, kOther };
  Kind kind = Kind::kOther;
  int64_t id = 0;          // kReply: the command's id
  bool failed = false;     // kReply: an error reply
  std::string error;       // kReply with failed: "<message> (code N)"
  std::string method;      // kEvent
  std::string sessionId;   // empty: the browser's own session
  nlohmann::json payload;  // kReply: result; kEvent: params (an object)
};

// Parses and classifies one frame, without an exception whatever the text.
drawio::Result<DevToolsMessage> ParseDevToolsMessage(std::string_view frame);

}  // namespace pagecast::browser
