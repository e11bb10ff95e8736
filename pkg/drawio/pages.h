#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/byte_source.h"
#include "drawio/error.h"
#include "drawio/stream.h"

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

// How the content of a page is passed over: a block of 64 bytes at a time
// with the machine's vector instructions where this build has them (what
// Diagrams does), or byte by byte. Both give the same outcome for every
// input; the byte-by-byte way is the reference the other is tested against.
enum class ContentScan { kBlocks, kBytes };
Result<std::vector<std::string>> Diagrams(Reader& reader, ContentScan how);

// Where a page lies in its file, as byte offsets from the start: its
// `diagram` element from the "<" of its start tag to just past the ">" of
// its end tag (or of the start tag, for an empty element), and the start
// tag of the `mxfile` element that holds it.
struct PageExtent {
  std::string name;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t mxfileBegin = 0;
  uint64_t mxfileEnd = 0;
};

// The pages as Diagrams reads them, with where each lies.
Result<std::vector<PageExtent>> DiagramExtents(
    Reader& reader, ContentScan how = ContentScan::kBlocks);

// A document of one page cut from `file`, the bytes of the file whose
// extents were read: the mxfile start tag, the page's element, and
// "</mxfile>". It reads back as that one page, with the same name.
std::string OnePageCopy(std::string_view file, const PageExtent& page);

}  // namespace pagecast::drawio
