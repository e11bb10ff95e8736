#pragma once

// The diagram inside a PNG, as draw.io embeds and reads it: one zTXt chunk
// with the keyword "mxGraphModel", inserted before the first IDAT chunk,
// holding the raw deflate of the URL-encoded XML (draw.io's reader inflates
// it raw). Unlike the desktop's 14.6.12, which computes the CRC over part of
// the chunk and cuts off the file's last eight bytes, the chunk written here
// has a correct CRC and everything after it is kept.

#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::render {

// encodeURIComponent of JavaScript: every byte but A-Z a-z 0-9 - _ . ! ~ * '
// ( ) as %XX, upper-case hex.
std::string EncodeUriComponent(std::string_view text);

// `png` with the chunk for `xml` inserted, in place of any diagram chunk it
// had already. Fails for bytes that are not a PNG with an IDAT chunk and
// sound chunk lengths.
drawio::Result<std::string> EmbedXmlInPng(std::string_view png,
                                          std::string_view xml);

// The XML that EmbedXmlInPng put into `png` (decoded back), or an error
// when there is no such chunk or it does not inflate.
drawio::Result<std::string> XmlFromPng(std::string_view png);

// `png` with a tEXt chunk `keyword` holding `text` (Latin-1, no NUL)
// before the first IDAT chunk, in place of any text chunk of that keyword
// it had. Fails for bytes that are not a sound PNG with an IDAT chunk.
drawio::Result<std::string> WithPngText(std::string_view png,
                                        std::string_view keyword,
                                        std::string_view text);

// The text of the tEXt chunk `keyword` of `png` whose CRC is sound, or an
// error when there is none.
drawio::Result<std::string> PngText(std::string_view png,
                                    std::string_view keyword);

}  // namespace pagecast::render
