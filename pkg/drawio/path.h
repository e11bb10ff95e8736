#pragma once

// Slash-separated paths as plain text. These are lexical operations only:
// nothing here looks at the file system.

#include <span>
#include <string>
#include <string_view>

namespace pagecast::drawio {

// The shortest equivalent of `path`: runs of slashes become one, "."
// elements are dropped, ".." removes the element before it where there is
// one (and is dropped right after the root), a trailing slash is dropped,
// and an empty result becomes ".".
//   "a//b/./c/" -> "a/b/c"    "a/b/.." -> "a"    "/../x" -> "/x"
//   "../a/.."   -> ".."       ""       -> "."    "out/"  -> "out"
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" between them, cleaned.
std::string JoinPath(std::span<const std::string_view> elems);
std::string JoinPath(std::string_view a, std::string_view b);

// The text after the final slash, trailing slashes ignored: "a/b.c/" ->
// "b.c". An empty path gives "" and a path of slashes gives "/".
std::string_view LastElement(std::string_view path);

// The text from the last "." of the last element to its end, dot included,
// or "" when that element has no dot: "docs/net.old.drawio" -> ".drawio".
std::string_view Extension(std::string_view path);

// The folder part of `path`: everything before its last element, cleaned.
// "export/net/b.png" -> "export/net"; "b.png" -> ".".
std::string DirPath(std::string_view path);

}  // namespace pagecast::drawio
