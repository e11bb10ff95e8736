#pragma once

#include <string>
#include <string_view>

namespace pagecast::drawio {

// The text of an XML attribute value or character data with its references
// read: the five predefined entities and decimal or hexadecimal character
// references (as UTF-8). A reference that is not one of these, or whose
// number is not a character (0, a surrogate, past U+10FFFF), is kept as it
// stands, so that nothing is lost from text that was not well formed.
std::string DecodeXmlText(std::string_view text);

}  // namespace pagecast::drawio
