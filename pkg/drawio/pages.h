#pragma once

#include <string>
#include <vector>

#include "pkg/drawio/byte_source.h"
#include "pkg/drawio/error.h"
#include "pkg/drawio/stream.h"

namespace pagecast::drawio {

// The page names of a draw.io file: the `name` attribute of every `diagram`
// element that is a direct child of an `mxfile` element, byte for byte and in
// document order (empty for a page without one). Reads `reader` once, front
// to back, through a 4096-byte buffer, and does not close it.
//
// Fails with "Invalid xml" for a document that breaks the reading rules or
// holds no element at all, with "EOF" for one that ends inside an `mxfile`
// element, and with the read's own error for a read that fails there. The
// list returned beside an error holds the pages of the `mxfile` elements read
// completely before it; callers use none of them.
//
// The content of a page is skipped, not held, and not recursed into: each
// open element below a page costs a fixed 8 bytes, whatever its name.
Result<std::vector<std::string>> Diagrams(Reader& reader);

}  // namespace pagecast::drawio
