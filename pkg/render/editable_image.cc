#include "render/editable_image.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <qpdf/qpdf-c.h>

#include "drawio/inflate.h"
#include "drawio/page_model.h"
#include "drawio/path.h"
#include "drawio/xml_text.h"
#include "render/base64.h"
#include "render/png_text.h"

namespace pagecast::render {

using drawio::Deflate;
using drawio::Result;
using drawio::TextError;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) {
    s.remove_prefix(1);
  }
  return s;
}

// Past a byte order mark, white space, the XML declaration, comments,
// processing instructions and a document type: where the root element
// starts, or an empty view for a document that ends first.
std::string_view PastProlog(std::string_view s) {
  if (s.starts_with("\xef\xbb\xbf")) {
    s.remove_prefix(3);
  }
  for (;;) {
    s = SkipSpace(s);
    std::string_view end;
    if (s.starts_with("<?")) {
      end = "?>";
    } else if (s.starts_with("<!--")) {
      end = "-->";
    } else if (s.starts_with("<!")) {
      // A document type, its internal subset in brackets.
      int depth = 0;
      size_t i = 2;
      for (; i < s.size(); ++i) {
        if (s[i] == '[') {
          ++depth;
        } else if (s[i] == ']') {
          --depth;
        } else if (s[i] == '>' && depth <= 0) {
          break;
        }
      }
      if (i >= s.size()) {
        return {};
      }
      s.remove_prefix(i + 1);
      continue;
    } else {
      return s;
    }
    const size_t at = s.find(end);
    if (at == std::string_view::npos) {
      return {};
    }
    s.remove_prefix(at + end.size());
  }
}

// Whether `s` starts with the start tag of element `name`.
bool StartsElement(std::string_view s, std::string_view name) {
  if (!s.starts_with('<') || s.substr(1, name.size()) != name) {
    return false;
  }
  const std::string_view rest = s.substr(1 + name.size());
  return !rest.empty() &&
         (IsSpace(rest.front()) || rest.front() == '>' || rest.front() == '/');
}

// What draw.io's readers do last with the text they found: URI-encoded text
// is decoded, and the result must be a diagram. A bare mxGraphModel becomes
// a file of one page.
Result<std::string> AsDiagram(std::string text, std::string_view where) {
  if (SkipSpace(text).starts_with('%')) {
    text = drawio::DecodeUriComponent(text);
  }
  const std::string_view root = PastProlog(text);
  if (StartsElement(root, "mxfile")) {
    return {std::move(text), {}};
  }
  if (StartsElement(root, "mxGraphModel")) {
    std::string file = "<mxfile><diagram name=\"Page-1\">";
    file += root;
    file += "</diagram></mxfile>";
    return {std::move(file), {}};
  }
  return {{},
          TextError(std::string(where) +
                    " is not a diagram: it holds no mxfile or mxGraphModel")};
}

Result<std::string> Inflated(std::string_view data, Deflate wrapping,
                             size_t limit, std::string_view where) {
  auto r = drawio::Inflate(data, wrapping, limit);
  if (r.err) {
    return {
        {},
        TextError(std::string(where) + " does not inflate: " + r.err.Text())};
  }
  return r;
}

// The value of attribute `name` in the start tag at the front of `tag`
// (its "<" already passed), references unread; nothing when it has none
// or the tag does not end.
std::optional<std::string_view> AttributeValue(std::string_view tag,
                                               std::string_view name) {
  size_t i = 0;
  const size_t n = tag.size();
  while (i < n) {
    while (i < n && IsSpace(tag[i])) {
      ++i;
    }
    if (i >= n || tag[i] == '>' || tag[i] == '/') {
      return std::nullopt;
    }
    const size_t nameStart = i;
    while (i < n && !IsSpace(tag[i]) && tag[i] != '=' && tag[i] != '>') {
      ++i;
    }
    const std::string_view attr = tag.substr(nameStart, i - nameStart);
    while (i < n && IsSpace(tag[i])) {
      ++i;
    }
    if (i >= n || tag[i] != '=') {
      return std::nullopt;  // not well formed
    }
    ++i;
    while (i < n && IsSpace(tag[i])) {
      ++i;
    }
    if (i >= n || (tag[i] != '"' && tag[i] != '\'')) {
      return std::nullopt;
    }
    const char quote = tag[i++];
    const size_t close = tag.find(quote, i);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    if (attr == name) {
      return tag.substr(i, close - i);
    }
    i = close + 1;
  }
  return std::nullopt;
}

Result<std::string> FromSvg(std::string_view svg, size_t limit) {
  const std::string_view root = PastProlog(svg);
  if (!StartsElement(root, "svg")) {
    return {{}, TextError("not an SVG: its root element is not svg")};
  }
  const auto content = AttributeValue(root.substr(4), "content");
  if (!content) {
    return {{},
            TextError("no diagram in the SVG: its svg element has no "
                      "content attribute")};
  }
  if (content->size() > limit) {
    return {{},
            TextError("the SVG's content attribute is larger than " +
                      std::to_string(limit >> 20) + " MiB")};
  }
  std::string text = drawio::DecodeXmlText(*content);
  const std::string_view front = SkipSpace(text);
  if (!front.empty() && front.front() != '<' && front.front() != '%') {
    // Older releases wrote the file in base64.
    auto decoded = DecodeBase64(front);
    if (!decoded) {
      return {{},
              TextError("the SVG's content attribute is not a diagram: "
                        "neither XML nor base64")};
    }
    text = std::move(*decoded);
  }
  return AsDiagram(std::move(text), "the SVG's content attribute");
}

uint32_t ReadBe32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

bool IsCorrupt(const drawio::Error& err) {
  const auto* why = err.Record<drawio::InflateErr>();
  return why != nullptr && why->reason == drawio::InflateErr::Reason::kCorrupt;
}

// The text of a diagram chunk, or nothing for a chunk of another key.
Result<std::optional<std::string>> ChunkText(std::string_view type,
                                             std::string_view d, size_t limit) {
  const size_t nul = d.find('\0');
  if (nul == std::string_view::npos) {
    return {};
  }
  const std::string_view key = d.substr(0, nul);
  if (key != "mxfile" && key != "mxGraphModel") {
    return {};
  }
  const std::string where =
      "the PNG's " + std::string(type) + " chunk " + std::string(key);
  std::string_view rest = d.substr(nul + 1);
  if (type == "tEXt") {
    return {std::string(rest), {}};
  }
  if (type == "zTXt") {
    if (rest.empty()) {
      return {{}, TextError(where + " is cut short")};
    }
    // draw.io writes raw deflate, and reads it so; a PNG tool writes the
    // zlib stream of the PNG standard.
    // Only data that is no raw stream at all is tried as zlib; a bomb or
    // a cut stream is reported as what it is.
    rest.remove_prefix(1);  // compression method
    auto raw = drawio::Inflate(rest, Deflate::kRaw, limit);
    if (raw.err && IsCorrupt(raw.err)) {
      auto z = drawio::Inflate(rest, Deflate::kZlib, limit);
      if (!z.err || !IsCorrupt(z.err)) {
        raw = std::move(z);
      }
    }
    if (raw.err) {
      return {{}, TextError(where + " does not inflate: " + raw.err.Text())};
    }
    // Java's URL encoder wrote "+" for a space.
    for (char& c : raw.value) {
      c = c == '+' ? ' ' : c;
    }
    return {std::move(raw.value), {}};
  }
  // iTXt: compression flag and method, then a language tag and a
  // translated keyword, each ended by a NUL.
  if (rest.size() < 2) {
    return {{}, TextError(where + " is cut short")};
  }
  const bool compressed = rest[0] != '\0';
  rest.remove_prefix(2);
  for (int k = 0; k < 2; ++k) {
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
      return {{}, TextError(where + " is cut short")};
    }
    rest.remove_prefix(end + 1);
  }
  if (!compressed) {
    return {std::string(rest), {}};
  }
  auto z = Inflated(rest, Deflate::kZlib, limit, where);
  if (z.err) {
    return {{}, z.err};
  }
  return {std::move(z.value), {}};
}

Result<std::string> FromPng(std::string_view png, size_t limit) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) {
    return {{}, TextError("not a PNG: no PNG signature")};
  }
  size_t at = kSignature.size();
  while (at < png.size()) {
    if (png.size() - at < 12) {
      return {{},
              TextError("the PNG is cut short: no diagram chunk before "
                        "its end")};
    }
    const uint32_t length = ReadBe32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    if (length > png.size() - at - 12) {
      return {{},
              TextError("the PNG is cut short in its " + std::string(type) +
                        " chunk")};
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      auto text = ChunkText(type, png.substr(at + 8, length), limit);
      if (text.err) {
        return {{}, text.err};
      }
      if (text.value) {
        return AsDiagram(std::move(*text.value), "the PNG's diagram chunk");
      }
    }
    if (type == "IEND") {
      break;
    }
    at += 12 + size_t{length};
  }
  return {{},
          TextError("no diagram in the PNG: no text chunk mxfile or "
                    "mxGraphModel")};
}

// qpdf's C interface, which reports errors as values.
struct QpdfFree {
  void operator()(qpdf_data q) const { qpdf_cleanup(&q); }
};
using Qpdf = std::unique_ptr<std::remove_pointer_t<qpdf_data>, QpdfFree>;

// The attachment "diagram.xml" of a flat EmbeddedFiles name tree, inflated.
Result<std::optional<std::string>> PdfAttachment(qpdf_data q, size_t limit) {
  const qpdf_oh names = qpdf_oh_get_key_if_dict(
      q,
      qpdf_oh_get_key_if_dict(
          q, qpdf_oh_get_key_if_dict(q, qpdf_get_root(q), "/Names"),
          "/EmbeddedFiles"),
      "/Names");
  if (qpdf_oh_is_array(q, names) == QPDF_FALSE) {
    return {};
  }
  const int n = qpdf_oh_get_array_n_items(q, names);
  for (int i = 0; i + 1 < n; i += 2) {
    const qpdf_oh name = qpdf_oh_get_array_item(q, names, i);
    if (qpdf_oh_is_string(q, name) == QPDF_FALSE ||
        std::string_view(qpdf_oh_get_utf8_value(q, name)) != "diagram.xml") {
      continue;
    }
    const qpdf_oh stream = qpdf_oh_get_key_if_dict(
        q,
        qpdf_oh_get_key_if_dict(q, qpdf_oh_get_array_item(q, names, i + 1),
                                "/EF"),
        "/F");
    if (qpdf_oh_is_stream(q, stream) == QPDF_FALSE) {
      return {{}, TextError("the PDF's attachment diagram.xml has no data")};
    }
    // Read raw, and inflated here within the limit: qpdf would inflate
    // without one.
    unsigned char* buf = nullptr;
    size_t len = 0;
    if (qpdf_oh_get_stream_data(q, stream, qpdf_dl_none, nullptr, &buf, &len) !=
        QPDF_SUCCESS) {
      return {{},
              TextError("the PDF's attachment diagram.xml cannot be "
                        "read")};
    }
    const std::unique_ptr<unsigned char, decltype(&std::free)> owned(
        buf, &std::free);
    const std::string_view data(reinterpret_cast<const char*>(buf), len);
    qpdf_oh filter = qpdf_oh_get_key(q, qpdf_oh_get_dict(q, stream), "/Filter");
    if (qpdf_oh_is_array(q, filter) != QPDF_FALSE &&
        qpdf_oh_get_array_n_items(q, filter) == 1) {
      filter = qpdf_oh_get_array_item(q, filter, 0);
    }
    if (qpdf_oh_is_null(q, filter) != QPDF_FALSE) {
      if (len > limit) {
        return {{},
                TextError("the PDF's attachment diagram.xml is larger "
                          "than " +
                          std::to_string(limit >> 20) + " MiB")};
      }
      return {std::string(data), {}};
    }
    if (qpdf_oh_is_name_and_equals(q, filter, "/FlateDecode") == QPDF_FALSE) {
      return {{},
              TextError("the PDF's attachment diagram.xml has a filter "
                        "other than FlateDecode")};
    }
    auto z = Inflated(data, Deflate::kZlib, limit,
                      "the PDF's attachment diagram.xml");
    if (z.err) {
      return {{}, z.err};
    }
    return {std::move(z.value), {}};
  }
  return {};
}

Result<std::string> FromPdf(std::string_view pdf, size_t limit) {
  Qpdf q(qpdf_init());
  qpdf_silence_errors(q.get());
  qpdf_set_suppress_warnings(q.get(), QPDF_TRUE);
  if ((qpdf_read_memory(q.get(), "pdf", pdf.data(), pdf.size(), nullptr) &
       QPDF_ERRORS) != 0) {
    std::string text = "not a PDF that can be read";
    if (qpdf_has_error(q.get()) != QPDF_FALSE) {
      text += ": ";
      text += qpdf_get_error_full_text(q.get(), qpdf_get_error(q.get()));
    }
    return {{}, TextError(text)};
  }
  auto attached = PdfAttachment(q.get(), limit);
  if (attached.err) {
    return {{}, attached.err};
  }
  if (attached.value) {
    return AsDiagram(std::move(*attached.value),
                     "the PDF's attachment diagram.xml");
  }
  const qpdf_oh subject = qpdf_oh_get_key_if_dict(
      q.get(),
      qpdf_oh_get_key_if_dict(q.get(), qpdf_get_trailer(q.get()), "/Info"),
      "/Subject");
  if (qpdf_oh_is_string(q.get(), subject) != QPDF_FALSE) {
    size_t len = 0;
    const char* s = qpdf_oh_get_binary_utf8_value(q.get(), subject, &len);
    const std::string_view text(s, len);
    if (SkipSpace(text).starts_with('%') || SkipSpace(text).starts_with('<')) {
      return AsDiagram(std::string(text), "the PDF's Subject");
    }
  }
  return {{},
          TextError("no diagram in the PDF: no attachment diagram.xml "
                    "and no Subject that holds one")};
}

}  // namespace

EditableKind EditableKindOf(std::string_view path) {
  std::string ext(drawio::Extension(path));
  for (char& c : ext) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ext == ".svg") {
    return EditableKind::kSvg;
  }
  if (ext == ".png") {
    return EditableKind::kPng;
  }
  if (ext == ".pdf") {
    return EditableKind::kPdf;
  }
  return EditableKind::kNone;
}

Result<std::string> EmbeddedDiagram(std::string_view bytes, EditableKind kind,
                                    size_t limit) {
  switch (kind) {
    case EditableKind::kSvg:
      return FromSvg(bytes, limit);
    case EditableKind::kPng:
      return FromPng(bytes, limit);
    case EditableKind::kPdf:
      return FromPdf(bytes, limit);
    case EditableKind::kNone:
      break;
  }
  return {std::string(bytes), {}};
}

Result<std::string> DiagramOfInput(const std::string& path, std::string bytes) {
  const EditableKind kind = EditableKindOf(path);
  if (kind == EditableKind::kNone) {
    return {std::move(bytes), {}};
  }
  auto r = EmbeddedDiagram(bytes, kind);
  if (r.err) {
    return {{}, TextError(path + ": " + r.err.Text())};
  }
  return r;
}

drawio::Error OwnInputRefused(const std::string& input,
                              const std::string& output) {
  struct stat in {};
  struct stat out {};
  const bool same =
      drawio::CleanPath(input) == drawio::CleanPath(output) ||
      (stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 &&
       in.st_dev == out.st_dev && in.st_ino == out.st_ino);
  if (!same) {
    return {};
  }
  return TextError(input + ": the output " + output +
                   " is the input itself, which it would overwrite: export "
                   "to another folder or format");
}

}  // namespace pagecast::render
