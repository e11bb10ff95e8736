#include "drawio/page_model.h"

#include "drawio/base64.h"
#include "drawio/inflate.h"

namespace pagecast::drawio {

namespace {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The content of the element that spans `element`: after the ">" of its
// start tag (quoted attribute values may hold ">") up to its end tag;
// empty for an empty element.
std::string_view Content(std::string_view element) {
  char quote = 0;
  size_t i = 0;
  for (; i < element.size(); ++i) {
    const char c = element[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= element.size() || (i > 0 && element[i - 1] == '/')) {
    return {};
  }
  const size_t end = element.rfind("</");
  if (end == std::string_view::npos || end <= i) {
    return {};
  }
  return element.substr(i + 1, end - i - 1);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string DecodeUriComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
        Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string PageTooLargeErr::Error() const {
  return compressed ? "the page inflates past " + SizeText(limit)
                    : "the page's XML is larger than " + SizeText(limit);
}

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  for (const auto& [unit, name] :
       {std::pair{kKiB * kKiB * kKiB, " GiB"}, std::pair{kKiB * kKiB, " MiB"},
        std::pair{kKiB, " KiB"}}) {
    if (bytes >= unit && bytes % unit == 0) {
      return std::to_string(bytes / unit) + name;
    }
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Result<std::string> PageModel(std::string_view file, const PageExtent& page,
                              size_t limit) {
  if (page.end > file.size() || page.begin > page.end) {
    return {{}, TextError("the page lies outside its file")};
  }
  const std::string_view content =
      Content(file.substr(page.begin, page.end - page.begin));
  size_t first = 0;
  while (first < content.size() && Space(content[first])) {
    ++first;
  }
  if (first == content.size() || content[first] == '<') {
    if (content.size() > limit) {
      return {{}, Error::Of(PageTooLargeErr{false, limit})};
    }
    return {std::string(content.substr(first)), {}};
  }
  std::string text;
  text.reserve(content.size());
  for (const char c : content) {
    if (!Space(c)) {
      text += c;
    }
  }
  const auto packed = DecodeBase64(text);
  if (!packed) {
    return {{}, TextError("the page's compressed text is not base64")};
  }
  auto inflated = Inflate(*packed, Deflate::kRaw, limit);
  if (inflated.err) {
    const InflateErr* why = inflated.err.Record<InflateErr>();
    if (why != nullptr && why->reason == InflateErr::Reason::kPastLimit) {
      return {{}, Error::Of(PageTooLargeErr{true, limit})};
    }
    return {{},
            TextError("the page's compressed text does not inflate: " +
                      inflated.err.Text())};
  }
  return {DecodeUriComponent(inflated.value), {}};
}

}  // namespace pagecast::drawio
