#include "cmd/pagecast-plan/plan_json.h"

#include "drawio/export.h"

namespace pagecast::plan {

bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence's length, its own payload bits and the smallest value that
    // length may encode. A stray continuation byte such as 0x80 fits none of the patterns and is
    // refused.
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop below would read past it.
    if (n - i < len) {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) {
        return false;
      }
      // For c3 a9 the lead leaves 3, and 3 << 6 | 0x29 is 0xe9, above the minimum 0x80; c0 80
      // would give 0 and fail as overlong.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    // One byte left gives two digits and "==", two give three digits and "=". For "a", v is
    // 0x610000, whose top six bits are 24 and next six 16: "YQ==".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]))
                 << 16;
    if (left == 2) {
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Through a signed char, bytes from 0x80 up would compare below 0x20 and be escaped as control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view bytes) {
  if (IsUtf8(bytes)) {
    AppendJsonString(out, bytes);
    return;
  }
  // The base64 digits hold no quote or backslash, so they need no escaping.
  out += R"({"base64":")";
  AppendBase64(out, bytes);
  out += "\"}";
}

void AppendPlanLine(std::string& out, const drawio::PlannedPage& page,
                    const drawio::Command& command, long batch) {
  out += R"({"input":)";
  AppendJsonText(out, page.InputFile);
  out += R"(,"page":)";
  out += std::to_string(page.Index);
  out += R"(,"name":)";
  AppendJsonText(out, page.Name);
  out += R"(,"output":)";
  AppendJsonText(out, page.OutputPath);
  out += R"(,"program":)";
  AppendJsonText(out, command.LookupError ? command.Program : command.Path);
  out += R"(,"argv":[)";
  AppendJsonText(out, command.Program);
  for (const std::string& a : command.Args) {
    out += ',';
    AppendJsonText(out, a);
  }
  out += ']';
  // Group 0 is a real group, so the test is for negative, not for zero.
  if (batch >= 0) {
    out += R"(,"batch":)";
    out += std::to_string(batch);
  }
  if (command.LookupError) {
    out += R"(,"error":)";
    AppendJsonText(out, command.LookupError.Text());
  }
  out += "}\n";
}

void AppendErrorLines(std::string& out, const std::string& input,
                      const drawio::Error& err) {
  err.ForEachLeaf([&](const drawio::Error& leaf) {
    out += R"({"input":)";
    AppendJsonText(out, input);
    if (const auto* page = leaf.Record<drawio::PageErr>()) {
      out += R"(,"page":)";
      out += std::to_string(page->index);
      out += R"(,"name":)";
      AppendJsonText(out, page->name);
    }
    out += R"(,"error":)";
    AppendJsonText(out, leaf.Text());
    out += "}\n";
  });
}

}  // namespace pagecast::plan
