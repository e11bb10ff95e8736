#pragma once

// The key of a cached export: SHA-256 over named, length-prefixed fields,
// so that no two different sets of inputs give the same byte stream. The
// fields are everything that decides the output bytes, and nothing else:
// paths and modification times never enter it, so a fresh clone, another
// folder or another machine finds the same entries.

#include <string>
#include <string_view>
#include <vector>

#include "cache/export_request.h"
#include "cache/sha256.h"
#include "drawio/error.h"
#include "drawio/pages.h"

namespace pagecast::cache {

// Raised whenever the fields or their meaning change, so that entries of
// an older layout are never taken for this one's.
constexpr std::string_view kKeyVersion = "pagecast-cache-key 2";

struct Key {
  Digest digest{};
  std::string Hex() const { return HexOf(digest); }
  bool operator==(const Key&) const = default;
};

// Builds a key field by field: each field is its name's length (4 bytes),
// its name, its value's length (8 bytes) and its value.
class KeyBuilder {
 public:
  KeyBuilder();  // begins with the key format's version
  // Begins with `version` instead, for a key of another kind whose
  // layout changes on its own (render/source_stamp).
  explicit KeyBuilder(std::string_view version);
  KeyBuilder& Field(std::string_view name, std::string_view value);
  // A list, each item length-prefixed inside the field's value.
  KeyBuilder& List(std::string_view name, const std::vector<std::string>& v);
  Key Finish();

 private:
  Sha256 hash_;
};

// The key of one page's export. `renderer` names the program that draws
// it (its release and a hash of its files), `request` is the export's
// command line as ReadExportRequest or ReadBatchRequest read it, and
// `document` the bytes the renderer is given for the page: its one-page
// copy, or the whole file when request.wholeFile.
Key ExportKey(std::string_view renderer, const ExportRequest& request,
              std::string_view document);

// The last name of `path` ("a.drawio" of "docs/a.drawio"), as draw.io's
// %filename% gives it.
std::string_view LastName(std::string_view path);

// What the drawing of a page reads beyond its own copy. draw.io fills
// the placeholders of a label (placeholders="1" on the cell or one above
// it) from the whole file: %pagenumber%, %pagecount%, %filename%, other
// pages' values; a link to another page (data:page/id,...) is drawn from
// the page it names; and %date%, %time% and %timestamp% read the clock.
struct PageReads {
  bool placeholders = false;
  bool pageLinks = false;
  bool clock = false;  // placeholders of date or time
};

// The reads of page `page` of `file`, from its model (inflated, within a
// bound, when the page is compressed). Fails for a page past the bound;
// one whose compressed text does not inflate reads nothing.
drawio::Result<PageReads> ReadsOf(std::string_view file,
                                  const drawio::PageExtent& page);

// The bytes a page's export is keyed by: the one-page copy of page
// `position` of `file`, or `file` itself when the request keys the whole
// file. A page whose placeholders or links read the rest of the file is
// keyed by the whole file with its position, its page count and the
// file's name (`fileName`, the input's last name). Fails for a file whose
// pages cannot be read, for a position past its last page, and for a
// page whose placeholders read the clock, which is never cached; the
// caller then exports without the cache.
drawio::Result<std::string> KeyedDocument(std::string_view file,
                                          const ExportRequest& request,
                                          size_t position,
                                          std::string_view fileName);

}  // namespace pagecast::cache
