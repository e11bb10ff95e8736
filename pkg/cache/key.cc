#include "cache/key.h"

#include <cstdint>

#include "drawio/page_model.h"
#include "drawio/pages.h"

namespace pagecast::cache {
namespace {

// A page's model is read to see what it reads; one larger than this is
// not cached (pagecast-render refuses it before this, by its own bound).
constexpr size_t kMaxPageModel = size_t{64} << 20;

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

KeyBuilder::KeyBuilder() : KeyBuilder(kKeyVersion) {}

KeyBuilder::KeyBuilder(std::string_view version) {
  Field("version", version);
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

std::string_view LastName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

drawio::Result<PageReads> ReadsOf(std::string_view file,
                                  const drawio::PageExtent& page) {
  auto model = drawio::PageModel(file, page, kMaxPageModel);
  if (model.err.Record<drawio::PageTooLargeErr>() != nullptr) {
    return {{}, model.err};
  }
  if (model.err) {
    // Text that does not inflate draws nothing of the rest of the file:
    // draw.io fails on it, and a failed page is never kept.
    return {PageReads{}, {}};
  }
  const std::string& xml = model.value;
  PageReads reads;
  reads.placeholders = xml.find("placeholders=\"1\"") != std::string::npos ||
                       xml.find("placeholders='1'") != std::string::npos;
  reads.pageLinks = xml.find("data:page/id,") != std::string::npos;
  if (reads.placeholders) {
    for (std::string_view clock : {"%date", "%time%", "%timestamp%"}) {
      reads.clock = reads.clock || xml.find(clock) != std::string::npos;
    }
  }
  return {reads, {}};
}

drawio::Result<std::string> KeyedDocument(std::string_view file,
                                          const ExportRequest& request,
                                          size_t position,
                                          std::string_view fileName) {
  auto [extents, err] = drawio::DiagramExtentsOf(file);
  if (err) {
    return {{}, err};
  }
  if (extents.empty() && request.wholeFile) {
    return {std::string(file), {}};  // a bare model: no pages to read
  }
  if (position >= extents.size()) {
    return {{},
            drawio::TextError("the file has " + std::to_string(extents.size()) +
                              " pages")};
  }
  // Whatever is keyed, the pages drawn may read the clock or the file's
  // name and positions.
  bool placeholders = false;
  bool wholeFile = request.wholeFile;
  for (size_t p = 0; p < extents.size(); ++p) {
    if (!request.wholeFile && p != position) {
      continue;
    }
    auto reads = ReadsOf(file, extents[p]);
    if (reads.err) {
      return {{}, reads.err};
    }
    if (reads.value.clock) {
      return {{},
              drawio::TextError("the page's placeholders read the date "
                                "or time, which is never cached")};
    }
    placeholders = placeholders || reads.value.placeholders;
    wholeFile = wholeFile || reads.value.placeholders || reads.value.pageLinks;
  }
  if (!wholeFile) {
    return {drawio::OnePageCopy(file, extents[position]), {}};
  }
  if (!placeholders && request.wholeFile) {
    return {std::string(file), {}};
  }
  // The file, and where the page lies in it, by what names it.
  std::string document = "page " + std::to_string(position) + " of " +
                         std::to_string(extents.size()) + " in " +
                         std::to_string(fileName.size()) + ":";
  document += fileName;
  document += '\n';
  document += file;
  return {std::move(document), {}};
}

}  // namespace pagecast::cache
