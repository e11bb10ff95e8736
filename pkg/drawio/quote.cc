/*
 * Turns arbitrary bytes into text that can be shown on one line or pasted into a shell. The
 * display form decodes its input one UTF-8 sequence at a time and chooses an escape by code point,
 * while the shell form works on raw bytes and never decodes. Nothing is kept between calls.
 */
#include "drawio/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace pagecast::drawio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s`. Returns its length and
// stores the code point, or returns 0 when the first byte does not begin a
// valid sequence (overlong forms, surrogates and values above U+10FFFF
// included), so that the caller escapes that one byte.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in Quote ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  // Only the second byte's range depends on the first: after 0xE0 or 0xF0 a low one would be
  // overlong, after 0xED a high one a surrogate, after 0xF4 a high one past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (s.size() < len) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) {
    return 0;
  }
  // The shift leaves the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) |
  // 0x29 gives U+00E9.
  char32_t r = b0 & (0x7F >> len);
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) {
      return 0;
    }
    r = (r << 6) | (b & 0x3F);
  }
  rune = r;
  return len;
}

// Relies on the order of utf8proc's categories: letters, marks, numbers, punctuation and symbols
// are contiguous, with unassigned before them and separators, controls and formats after.
bool IsPrintable(char32_t r) {
  if (r == U' ') {
    return true;
  }
  const utf8proc_category_t cat =
      utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    const size_t len = DecodeRune(text, r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Dropping just one byte lets decoding resume at the next, so a valid character after a
      // stray byte survives.
      text.remove_prefix(1);
      continue;
    }
    const std::string_view seq = text.substr(0, len);
    text.remove_prefix(len);
    switch (r) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (IsPrintable(r)) {
      out += seq;
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string ShellQuote(std::string_view text) {
  static constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "@%+=:,./-_";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) {
    return std::string(text);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellWords(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    // An empty word is written as '', so `out` is empty only before the first word.
    if (!out.empty()) {
      out += ' ';
    }
    out += ShellQuote(w);
  }
  return out;
}

}  // namespace pagecast::drawio
