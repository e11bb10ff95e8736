/*
 * Feeds the inputs of an export into one SHA-256, each framed by its lengths, and picks the
 * document bytes that go in. A caller first gets those bytes from KeyedDocument and then passes
 * them to ExportKey with the same request, so that both agree on page or whole file.
 */
#include "cache/key.h"

#include <cstdint>

#include "drawio/pages.h"

namespace pagecast::cache {
namespace {

// Writes `n` lowest byte first by shifting, so the bytes do not depend on the machine's byte
// order: 300 in 4 bytes is 2c 01 00 00. `bytes` may be at most 8, the size of `buf`.
void AddLength(Sha256& h, uint64_t n, int bytes) {
  char buf[8];
  for (int i = 0; i < bytes; ++i) {
    buf[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  h.Add(std::string_view(buf, static_cast<size_t>(bytes)));
}

}  // namespace

KeyBuilder::KeyBuilder() {
  Field("version", kKeyVersion);
}

KeyBuilder& KeyBuilder::Field(std::string_view name, std::string_view value) {
  AddLength(hash_, name.size(), 4);
  hash_.Add(name);
  AddLength(hash_, value.size(), 8);
  hash_.Add(value);
  return *this;
}

KeyBuilder& KeyBuilder::List(std::string_view name,
                             const std::vector<std::string>& v) {
  // The value's length goes in before its items, so it is summed first: 8 for the count and 8 more
  // than its text for each item. {"-x", "png"} gives 8 + 10 + 11 = 29.
  uint64_t size = 8;
  for (const std::string& item : v) {
    size += 8 + item.size();
  }
  AddLength(hash_, name.size(), 4);
  hash_.Add(name);
  AddLength(hash_, size, 8);
  AddLength(hash_, v.size(), 8);
  for (const std::string& item : v) {
    AddLength(hash_, item.size(), 8);
    hash_.Add(item);
  }
  return *this;
}

Key KeyBuilder::Finish() {
  return Key{hash_.Finish()};
}

// The order of the fields is part of the key: swapping two of them changes every key.
Key ExportKey(std::string_view renderer, const ExportRequest& request,
              std::string_view document) {
  return KeyBuilder()
      .Field("renderer", renderer)
      .Field("format", request.format)
      .List("arguments", request.keyArgs)
      .Field("content", request.wholeFile ? "file" : "page")
      .Field("document", document)
      .Finish();
}

drawio::Result<std::string> KeyedDocument(std::string_view file,
                                          const ExportRequest& request,
                                          size_t position) {
  if (request.wholeFile) {
    return {std::string(file), {}};
  }
  auto [extents, err] = drawio::DiagramExtentsOf(file);
  if (err) {
    return {{}, err};
  }
  // Positions count from 0, so one equal to the page count is already past the end.
  if (position >= extents.size()) {
    return {{},
            drawio::TextError("the file has " + std::to_string(extents.size()) +
                              " pages")};
  }
  return {drawio::OnePageCopy(file, extents[position]), {}};
}

}  // namespace pagecast::cache
