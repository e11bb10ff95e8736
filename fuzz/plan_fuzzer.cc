// The texts a plan is written in keep every byte: the JSON value of any
// bytes reads back as those bytes, a ninja path unescapes to its bytes (or
// is refused for a newline, a carriage return or a NUL), and a shell word
// unquotes to its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/pagecast-plan/ninja_manifest.h"
#include "cmd/pagecast-plan/plan_json.h"
#include "drawio/quote.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  Fail("a \\u escape with a digit that is not lower-case hex");
}

// Reads back what AppendJsonText wrote.
std::string FromJson(std::string_view j) {
  std::string out;
  constexpr std::string_view kB64 = R"({"base64":")";
  if (j.substr(0, kB64.size()) == kB64) {
    // The size check comes first so that neither size() - 2 nor the length of the digits below can
    // wrap around; the two extra bytes are the closing quote and brace.
    if (j.size() < kB64.size() + 2 || j.substr(j.size() - 2) != "\"}") {
      Fail("a base64 object that is not closed");
    }
    const std::string_view digits =
        j.substr(kB64.size(), j.size() - kB64.size() - 2);
    static constexpr std::string_view kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (digits.size() % 4 != 0) {
      Fail("base64 without its padding");
    }
    // acc takes six bits per digit and bits counts those not yet written out. For "QUI=" the
    // digits are 16, 20 and 8: after U, 12 bits are held and 1044 >> 4 gives 65, 'A'; after I, 10
    // are held and 66824 >> 2, masked to a byte, gives 66, 'B'. The '=' then ends the loop with
    // two bits left over. The mask drops bytes that were already written.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : digits) {
      if (c == '=') {
        break;
      }
      const size_t d = kDigits.find(c);
      if (d == std::string_view::npos) {
        Fail("a byte that is no base64 digit");
      }
      acc = acc << 6 | static_cast<uint32_t>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    return out;
  }
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') {
    Fail("neither a string nor a base64 object");
  }
  // Walks the bytes between the outer quotes. The bound i + 1 < j.size() also means that a
  // backslash has a byte after it to read.
  for (size_t i = 1; i + 1 < j.size(); ++i) {
    const auto c = static_cast<unsigned char>(j[i]);
    if (c < 0x20) {
      Fail("a control byte left unescaped");
    }
    if (c == '"') {
      Fail("a quote left unescaped");
    }
    if (c != '\\') {
      out += j[i];
      continue;
    }
    const char e = j[++i];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u':
        if (i + 4 >= j.size() || j[i + 1] != '0' || j[i + 2] != '0') {
          Fail("a \\u escape beyond one byte");
        }
        out += static_cast<char>(Hex(j[i + 3]) * 16 + Hex(j[i + 4]));
        i += 4;
        break;
      default:
        Fail("an unknown escape");
    }
  }
  return out;
}

// Undoes the escapes in one pass and fails on a separator that stands bare, so a path that reads
// back correctly but would be split by ninja is caught too.
std::string FromNinjaPath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '$') {
      if (p[i] == ' ' || p[i] == ':' || p[i] == '|' || p[i] == '\n') {
        Fail("a byte that ends a ninja path left unescaped");
      }
      out += p[i];
      continue;
    }
    const std::string_view rest = p.substr(i + 1);
    if (rest.substr(0, 5) == "{bar}") {
      out += '|';
      // Moves onto the closing brace, and the loop's own step goes past it: in "a${bar}b" i goes
      // from 1 to 6, then 7, giving "a|b".
      i += 5;
    } else if (!rest.empty() &&
               (rest[0] == '$' || rest[0] == ' ' || rest[0] == ':')) {
      out += rest[0];
      ++i;
    } else {
      Fail("a lone $ in a ninja path");
    }
  }
  return out;
}

std::string FromShellWord(std::string_view w) {
  // A word that does not start with a quote must need none at all. An empty word fails here, so
  // the empty string has to be written as ''.
  if (w.empty() || w[0] != '\'') {
    if (w.empty() || w.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~") !=
                         std::string_view::npos) {
      Fail("a shell word left bare that the shell would change");
    }
    return std::string(w);
  }
  std::string out;
  size_t i = 0;
  // Each round starts on an opening quote and copies up to the next quote, since nothing is
  // escaped inside single quotes. For 'it'\''s' the first round yields it, the \'' between yields
  // a quote, and the second round yields s.
  while (i < w.size()) {
    if (w[i] != '\'') {
      Fail("bytes outside the quotes");
    }
    const size_t close = w.find('\'', i + 1);
    if (close == std::string_view::npos) {
      Fail("quotes not closed");
    }
    out.append(w.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i < w.size()) {
      if (w.substr(i, 3) != "\\''") {
        Fail("a quote not written as '\\''");
      }
      out += '\'';
      // Skips the backslash and the escaped quote only; the third byte opens the next quoted run,
      // which the next round expects to find at i.
      i += 2;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string json;
  pagecast::plan::AppendJsonText(json, in);
  if (FromJson(json) != in) {
    Fail("the JSON value does not read back");
  }
  // Runs after FromJson has accepted the value, so json is not empty and starts with either a
  // quote or a brace. Base64 is thus allowed only for bytes that are not UTF-8, and required for
  // them.
  if (pagecast::plan::IsUtf8(in) != (json.front() == '"')) {
    Fail("valid UTF-8 not written as a string, or the reverse");
  }
  std::string path;
  const bool held = pagecast::plan::NinjaPath(in, path);
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there and NUL
  // would not be looked for.
  if (held !=
      (in.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos)) {
    Fail("a ninja path refused or held wrongly");
  }
  // The path is read back only when NinjaPath accepted the input.
  if (held && FromNinjaPath(path) != in) {
    Fail("the ninja path does not unescape");
  }
  if (FromShellWord(pagecast::drawio::ShellQuote(in)) != in) {
    Fail("the shell word does not unquote");
  }
  return 0;
}
