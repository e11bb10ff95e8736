#pragma once

// A page's diagram as draw.io reads it: the `diagram` element's content,
// which is either the mxGraphModel element itself or, for a compressed
// page, base64 of the raw deflate of the URI-encoded model. A compressed
// page is inflated with a bound (drawio/inflate.h), since a few kilobytes
// of it may inflate to gigabytes; an uncompressed one is held to the same
// bound.

#include <cstddef>
#include <string>
#include <string_view>

#include "drawio/error.h"
#include "drawio/pages.h"

namespace pagecast::drawio {

// The page is larger than the bound.
struct PageTooLargeErr {
  bool compressed = false;  // it inflates past the bound
  size_t limit = 0;
  std::string Error() const;  // "the page inflates past 64 MiB"
};

// The model XML of `page` in `file` (the bytes its extent was read from),
// URI-decoded when the page is compressed, at most `limit` bytes of it: a
// PageTooLargeErr past that. Compressed text that does not decode or
// inflate is a TextErr (draw.io then reports the page itself).
Result<std::string> PageModel(std::string_view file, const PageExtent& page,
                              size_t limit);

// decodeURIComponent's reading of draw.io's encoded model: each "%XX" the
// byte it names; a "%" without two hex digits stays as it is.
std::string DecodeUriComponent(std::string_view text);

// "64 MiB", "512 KiB", "1000 bytes": a size as a person reads it, exact.
std::string SizeText(size_t bytes);

}  // namespace pagecast::drawio
