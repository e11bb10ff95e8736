#include "render/png_text.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>

#include "drawio/inflate.h"
#include "drawio/page_model.h"

namespace pagecast::render {

using drawio::Result;
using drawio::TextError;

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kKeyword = "mxGraphModel";
// Far more than any diagram; a PNG claiming more is not trusted.
constexpr size_t kMaxXml = size_t{1} << 30;

uint32_t ReadBe32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void AppendBe32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// deflateBound gives a size that one deflate call with Z_FINISH fits into, so there is no output
// loop and anything but Z_STREAM_END is a failure. The negative window bits, -15, select raw
// deflate without zlib's header and checksum; InflateRaw must use the same.
Result<std::string> DeflateRaw(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {{}, TextError("deflate: cannot start")};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return {{}, TextError("deflate: " + std::to_string(rc))};
  }
  return {std::move(out), {}};
}

// The chunks of a PNG: calls f(offset of the chunk, length, type) for each
// in order until f returns true. False for a PNG that is not sound.
template <class F>
bool EachChunk(std::string_view png, F&& f) {
  if (png.substr(0, kSignature.size()) != kSignature) {
    return false;
  }
  size_t at = kSignature.size();
  // Besides its data a chunk takes 12 bytes: length, type and CRC, four each. This condition also
  // keeps the subtraction below from wrapping. A first chunk at 8 with 13 data bytes puts the next
  // one at 8 + 12 + 13 = 33.
  while (at + 12 <= png.size()) {
    const uint32_t length = ReadBe32(png, at);
    if (length > png.size() - at - 12) {
      return false;
    }
    if (f(at, length, png.substr(at + 4, 4))) {
      return true;
    }
    at += 12 + size_t{length};
  }
  return false;
}

// `png` with the chunk `body` (its type and data) right before the first
// IDAT chunk, in place of every text chunk before it whose data starts with
// `prefix` (a keyword and its NUL). Empty for a PNG that is not sound.
std::optional<std::string> WithTextChunk(std::string_view png,
                                         std::string_view prefix,
                                         std::string_view body) {
  std::string head(png.substr(0, kSignature.size()));
  size_t idat = 0;
  if (!EachChunk(png, [&](size_t at, uint32_t length, std::string_view type) {
        if (type == "IDAT") {
          idat = at;
          return true;
        }
        const bool same =
            (type == "zTXt" || type == "tEXt" || type == "iTXt") &&
            png.substr(at + 8, length).substr(0, prefix.size()) == prefix;
        if (!same) {
          head.append(png.substr(at, 12 + size_t{length}));
        }
        return false;
      })) {
    return std::nullopt;
  }
  std::string out = std::move(head);
  out.reserve(png.size() + body.size() + 8);
  AppendBe32(out, static_cast<uint32_t>(body.size() - 4));
  out += body;
  AppendBe32(out, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()))));
  out.append(png.substr(idat));
  return out;
}

// The data after `prefix` of the first chunk of type `type` whose data
// starts with `prefix` and whose CRC is sound.
std::optional<std::string_view> SoundChunk(std::string_view png,
                                           std::string_view type,
                                           std::string_view prefix) {
  std::optional<std::string_view> data;
  EachChunk(png, [&](size_t at, uint32_t length, std::string_view t) {
    const std::string_view d = png.substr(at + 8, length);
    if (t != type || d.substr(0, prefix.size()) != prefix) {
      return false;
    }
    const std::string_view whole = png.substr(at + 4, 4 + size_t{length});
    if (ReadBe32(png, at + 8 + length) !=
        crc32(0, reinterpret_cast<const Bytef*>(whole.data()),
              static_cast<uInt>(whole.size()))) {
      return false;
    }
    data = d.substr(prefix.size());
    return true;
  });
  return data;
}

}  // namespace

std::string EncodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> EmbedXmlInPng(std::string_view png, std::string_view xml) {
  auto deflated = DeflateRaw(EncodeUriComponent(xml));
  if (deflated.err) {
    return {{}, deflated.err};
  }
  const std::string prefix = std::string(kKeyword) + std::string(1, '\0');
  std::string body = "zTXt" + prefix;
  body += '\0';  // compression method 0
  body += deflated.value;
  // Any diagram already there goes, so that the one written here is the
  // one draw.io reads.
  auto out = WithTextChunk(png, prefix, body);
  if (!out) {
    return {{}, TextError("the browser's image is not a sound PNG")};
  }
  return {std::move(*out), {}};
}

Result<std::string> XmlFromPng(std::string_view png) {
  const auto data =
      SoundChunk(png, "zTXt", std::string(kKeyword) + std::string(2, '\0'));
  if (!data) {
    return {{}, TextError("no embedded diagram in the PNG")};
  }
  auto encoded = drawio::Inflate(*data, drawio::Deflate::kRaw, kMaxXml);
  if (encoded.err) {
    return {{}, TextError("the embedded diagram does not inflate")};
  }
  return {drawio::DecodeUriComponent(encoded.value), {}};
}

Result<std::string> WithPngText(std::string_view png, std::string_view keyword,
                                std::string_view text) {
  const std::string prefix = std::string(keyword) + std::string(1, '\0');
  std::string body = "tEXt" + prefix;
  body += text;
  auto out = WithTextChunk(png, prefix, body);
  if (!out) {
    return {{}, TextError("the image is not a sound PNG")};
  }
  return {std::move(*out), {}};
}

Result<std::string> PngText(std::string_view png, std::string_view keyword) {
  const auto text =
      SoundChunk(png, "tEXt", std::string(keyword) + std::string(1, '\0'));
  if (!text) {
    return {
        {},
        TextError("no \"" + std::string(keyword) + "\" text chunk in the PNG")};
  }
  return {std::string(*text), {}};
}

}  // namespace pagecast::render
