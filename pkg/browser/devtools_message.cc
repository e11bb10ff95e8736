/*
 * Turns one frame cut by FrameReader into a DevToolsMessage, which Connection::ReadAvailable hands
 * to Dispatch. Text that is not a JSON object is an error, and ReadAvailable then breaks the whole
 * connection. An object with a non-integer id, or with neither an id nor a string method, stays
 * kOther and is dropped by Dispatch. The id is looked at before the method, so a message carrying
 * both counts as a reply.
 */
#include "browser/devtools_message.h"

namespace pagecast::browser {
namespace {

using nlohmann::json;

// The text of an error reply's "error" member: its message and code, each
// only when present with the right type.
std::string ErrorText(const json& error) {
  std::string text;
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string()) {
      text = message->get_ref<const std::string&>();
    }
    const auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) {
      // Both tests see the text as it was before the append: "Not found" with code 5 becomes "Not
      // found (code 5)", an empty text becomes "code 5".
      text += (text.empty() ? "code " : " (code ") +
              std::to_string(code->get<int64_t>()) + (text.empty() ? "" : ")");
    }
  }
  return text.empty() ? "an error without a message" : text;
}

}  // namespace

drawio::Result<DevToolsMessage> ParseDevToolsMessage(std::string_view frame) {
  json doc = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return {{},
            drawio::TextError(
                "DevTools pipe: a message from the browser is not JSON")};
  }
  if (!doc.is_object()) {
    return {{},
            drawio::TextError("DevTools pipe: a message from the browser "
                              "is not a JSON object")};
  }
  DevToolsMessage msg;
  const auto session = doc.find("sessionId");
  if (session != doc.end() && session->is_string()) {
    msg.sessionId = session->get_ref<const std::string&>();
  }
  const auto id = doc.find("id");
  if (id != doc.end()) {
    if (!id->is_number_integer()) {
      return {std::move(msg), {}};  // no command of ours has such an id
    }
    msg.kind = DevToolsMessage::Kind::kReply;
    msg.id = id->get<int64_t>();
    const auto error = doc.find("error");
    // The member's presence alone decides, so even a null error makes the reply a failed one.
    if (error != doc.end()) {
      msg.failed = true;
      msg.error = ErrorText(*error);
      return {std::move(msg), {}};
    }
    const auto result = doc.find("result");
    msg.payload = result != doc.end() ? std::move(*result) : json::object();
    return {std::move(msg), {}};
  }
  const auto method = doc.find("method");
  if (method != doc.end() && method->is_string()) {
    msg.kind = DevToolsMessage::Kind::kEvent;
    msg.method = method->get_ref<const std::string&>();
    const auto params = doc.find("params");
    // Dispatch looks up keys in the params, so anything but an object is replaced by an empty one.
    msg.payload = params != doc.end() && params->is_object()
                      ? std::move(*params)
                      : json::object();
  }
  return {std::move(msg), {}};
}

}  // namespace pagecast::browser
