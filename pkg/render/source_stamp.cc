#include "render/source_stamp.h"

#include <charconv>
#include <cstdint>

#include "cache/export_request.h"
#include "cache/key.h"
#include "drawio/page_model.h"
#include "drawio/pages.h"
#include "render/pdf_merge.h"
#include "render/png_text.h"

namespace pagecast::render {

using drawio::Result;
using drawio::TextError;

namespace {

// Raised when the fields or their meaning change: every recorded key then
// reads as stale, so only for a change that needs it.
constexpr std::string_view kSourceKeyVersion = "pagecast-source-key 1";

constexpr std::string_view kPngKeyword = "pagecast-source";
constexpr std::string_view kSvgAttribute = " data-pagecast-source=\"";
constexpr const char* kPdfEntry = "/PagecastSource";
constexpr std::string_view kJpegComment = "pagecast-source=";
constexpr size_t kKeyLength = 64;
// A model read for its key, as the cache bounds it.
constexpr size_t kMaxPageModel = size_t{64} << 20;

bool IsKey(std::string_view key) {
  if (key.size() != kKeyLength) {
    return false;
  }
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string Number(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// The bytes the key holds for the page: the page's model when it reads
// nothing else (not the file's start tag, whose modified, etag and agent
// draw.io rewrites on every save and which draws nothing), else the
// cache's, or, for a page the cache never keeps (placeholders that read
// the clock) or cannot read (a model past its bound), the whole file with
// the page's place in it.
Result<std::string> Document(const cache::ExportRequest& request,
                             std::string_view diagram, size_t position,
                             std::string_view fileName) {
  auto extents = drawio::DiagramExtentsOf(diagram);
  if (extents.err) {
    return {{}, extents.err};
  }
  const size_t count = extents.value.empty() ? 1 : extents.value.size();
  if (position >= count) {
    return {{}, TextError("the file has " + std::to_string(count) + " pages")};
  }
  if (!request.wholeFile && !extents.value.empty()) {
    const drawio::PageExtent& page = extents.value[position];
    auto reads = cache::ReadsOf(diagram, page);
    if (!reads.err && !reads.value.placeholders && !reads.value.pageLinks) {
      // The model as draw.io reads it: a page compressed again (by
      // another release, at another level) keeps its key.
      auto model = drawio::PageModel(diagram, page, kMaxPageModel);
      if (!model.err) {
        return {"model:" + model.value, {}};
      }
    }
  }
  auto document = cache::KeyedDocument(diagram, request, position, fileName);
  if (!document.err) {
    return document;
  }
  std::string whole = "page " + std::to_string(position) + " of " +
                      std::to_string(count) + " in " +
                      std::to_string(fileName.size()) + ":";
  whole += fileName;
  whole += '\n';
  whole += diagram;
  return {std::move(whole), {}};
}

uint32_t Be16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}

// Calls f(offset, marker, payload) for each segment of the JPEG `jpeg`
// before its image data, until f returns true. False for bytes that are
// not a JPEG with sound segment lengths, or when f never returned true.
template <class F>
bool EachJpegSegment(std::string_view jpeg, F&& f) {
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xff ||
      static_cast<unsigned char>(jpeg[1]) != 0xd8) {
    return false;
  }
  size_t at = 2;
  while (at + 4 <= jpeg.size() &&
         static_cast<unsigned char>(jpeg[at]) == 0xff) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker == 0xda || marker == 0xd9) {
      return false;  // the image data: no header segment past it
    }
    const uint32_t length = Be16(jpeg, at + 2);
    if (length < 2 || at + 2 + length > jpeg.size()) {
      return false;
    }
    if (f(at, marker, jpeg.substr(at + 4, length - 2))) {
      return true;
    }
    at += 2 + length;
  }
  return false;
}

Result<std::string> JpegWithComment(std::string jpeg, std::string_view text) {
  size_t insert = 2;
  bool sound = false;
  // After the JFIF (APP0) segment when there is one: it must come first.
  EachJpegSegment(
      jpeg, [&](size_t at, unsigned char marker, std::string_view payload) {
        sound = true;
        if (marker == 0xe0) {
          insert = at + 4 + payload.size();
        }
        return true;
      });
  if (!sound) {
    return {{}, TextError("the image is not a sound JPEG")};
  }
  std::string segment = "\xff\xfe";
  const size_t length = 2 + text.size();
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xff);
  segment += text;
  jpeg.insert(insert, segment);
  return {std::move(jpeg), {}};
}

Result<std::string> JpegComment(std::string_view jpeg) {
  std::string text;
  const bool found = EachJpegSegment(
      jpeg, [&](size_t, unsigned char marker, std::string_view payload) {
        if (marker != 0xfe ||
            payload.substr(0, kJpegComment.size()) != kJpegComment) {
          return false;
        }
        text = payload.substr(kJpegComment.size());
        return true;
      });
  if (!found) {
    return {{}, TextError("no pagecast comment in the JPEG")};
  }
  return {std::move(text), {}};
}

// Where the attributes of the root svg element start, and where its start
// tag ends (its ">", quotes minded); npos for no root.
std::pair<size_t, size_t> SvgRootTag(std::string_view svg) {
  const size_t root = svg.find("<svg");
  if (root == std::string_view::npos) {
    return {root, root};
  }
  char quote = 0;
  for (size_t i = root + 4; i < svg.size(); ++i) {
    const char c = svg[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return {root + 4, i};
    }
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

Result<std::string> SourceKey(const ExportArgs& args, std::string_view diagram,
                              size_t position, std::string_view fileName) {
  cache::ExportRequest request;
  request.format = FormatName(args.format);
  request.wholeFile = args.embedDiagram || args.allPages ||
                      args.pageTo.has_value() || args.format == Format::kXml;
  auto document = Document(request, diagram, position, fileName);
  if (document.err) {
    return {{}, document.err};
  }
  std::vector<std::string> layers;
  layers.reserve(args.layers.size());
  for (const int layer : args.layers) {
    layers.push_back(std::to_string(layer));
  }
  cache::KeyBuilder key(kSourceKeyVersion);
  key.Field("format", request.format)
      .Field("transparent", args.transparent ? "1" : "0")
      .Field("embed-diagram", args.embedDiagram ? "1" : "0")
      .Field("crop", args.crop ? "1" : "0")
      .Field("all-pages", args.allPages ? "1" : "0")
      .Field("border", std::to_string(args.border))
      .Field("scale", Number(args.scale))
      .Field("width", std::to_string(args.width))
      .Field("height", std::to_string(args.height))
      .Field("page-to", args.pageTo ? std::to_string(*args.pageTo) : "")
      .List("layers", layers);
  // Options that only one format reads: another format's output does not
  // go stale when they change.
  if (args.format == Format::kJpeg) {
    key.Field("quality", std::to_string(args.quality));
  }
  // Only XML and an embedded copy of the diagram are written compressed
  // or not.
  if (args.format == Format::kXml || args.embedDiagram) {
    key.Field("uncompressed", args.uncompressed ? "1" : "0");
  }
  if (args.format == Format::kSvg) {
    key.Field("embed-svg-images", args.embedSvgImages ? "1" : "0")
        .Field("svg-theme", args.svgTheme)
        .Field("svg-links-target", args.svgLinksTarget);
  }
  if (request.wholeFile) {
    // The whole file is keyed; which of its pages is drawn is not in it.
    key.Field("position", std::to_string(position));
  }
  key.Field("document", document.value);
  return {key.Finish().Hex(), {}};
}

Result<std::string> StampOutput(const ExportArgs& args,
                                std::string_view diagram, size_t position,
                                std::string output) {
  if (!RecordsSource(args.format)) {
    return {std::move(output), {}};
  }
  auto key = SourceKey(args, diagram, position, cache::LastName(args.input));
  if (key.err) {
    return {{}, key.err};
  }
  return WithSourceKey(args.format, std::move(output), key.value);
}

bool RecordsSource(Format format) {
  return format == Format::kPng || format == Format::kSvg ||
         format == Format::kPdf || format == Format::kJpeg;
}

Result<std::string> WithSourceKey(Format format, std::string output,
                                  std::string_view key) {
  switch (format) {
    case Format::kPng:
      return WithPngText(output, kPngKeyword, key);
    case Format::kSvg: {
      const size_t root = SvgRootTag(output).first;
      if (root == std::string::npos) {
        return {{}, TextError("the page's SVG has no svg element")};
      }
      output.insert(root, std::string(kSvgAttribute) + std::string(key) + "\"");
      return {std::move(output), {}};
    }
    case Format::kPdf:
      return WithPdfInfo(output, kPdfEntry, std::string(key));
    case Format::kJpeg:
      return JpegWithComment(std::move(output),
                             std::string(kJpegComment) + std::string(key));
    case Format::kXml:
    case Format::kVsdx:
      break;
  }
  return {std::move(output), {}};
}

Result<std::string> RecordedSourceKey(Format format,
                                      const std::string& output) {
  Result<std::string> key;
  switch (format) {
    case Format::kPng:
      key = PngText(output, kPngKeyword);
      break;
    case Format::kSvg: {
      const auto [attrs, end] = SvgRootTag(output);
      const size_t at = attrs == std::string::npos
                            ? attrs
                            : std::string_view(output)
                                  .substr(attrs, end - attrs)
                                  .find(kSvgAttribute);
      if (at == std::string::npos) {
        return {{}, TextError("no data-pagecast-source on the svg element")};
      }
      const size_t value = attrs + at + kSvgAttribute.size();
      key.value = output.substr(value, output.find('"', value) - value);
      break;
    }
    case Format::kPdf:
      key = PdfInfo(output, kPdfEntry);
      break;
    case Format::kJpeg:
      key = JpegComment(output);
      break;
    case Format::kXml:
    case Format::kVsdx:
      return {{}, TextError("the format records no source")};
  }
  if (key.err) {
    return key;
  }
  if (!IsKey(key.value)) {
    return {{}, TextError("the recorded source is not a key")};
  }
  return key;
}

}  // namespace pagecast::render
