#pragma once

// Base64 (RFC 4648, padded): binary data in the DevTools protocol
// (screenshots, printed PDFs) and draw.io's compressed pages.

#include <optional>
#include <string>
#include <string_view>

namespace pagecast::drawio {

// `bytes` as base64.
std::string EncodeBase64(std::string_view bytes);

// The bytes `text` encodes, or nothing for text that is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace pagecast::drawio
