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

namespace pagecast::cache {

// Raised whenever the fields or their meaning change, so that entries of
// an older layout are never taken for this one's.
constexpr std::string_view kKeyVersion = "pagecast-cache-key 1";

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

// The bytes a page's export is keyed by: the one-page copy of page
// `position` of `file`, or `file` itself when the request keys the whole
// file. Fails for a file whose pages cannot be read and for a position
// past its last page; the caller then exports without the cache.
drawio::Result<std::string> KeyedDocument(std::string_view file,
                                          const ExportRequest& request,
                                          size_t position);

}  // namespace pagecast::cache
