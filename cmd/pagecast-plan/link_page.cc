#include "cmd/pagecast-plan/link_page.h"

#include <initializer_list>
#include <vector>

#include "drawio/path.h"
#include "drawio/xml_text.h"

namespace pagecast::plan {

bool LinkPageFormatOf(std::string_view path, LinkPageFormat& format) {
  const std::string_view ext = drawio::Extension(path);
  if (ext == ".md" || ext == ".markdown") {
    format = LinkPageFormat::kMarkdown;
    return true;
  }
  if (ext == ".adoc" || ext == ".asciidoc") {
    format = LinkPageFormat::kAsciiDoc;
    return true;
  }
  return false;
}

namespace {

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elems;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    if (slash > at) {
      elems.push_back(path.substr(at, slash - at));
    }
    at = slash + 1;
  }
  return elems;
}

std::string Absolute(const std::string& cwd, const std::string& path) {
  return drawio::CleanPath(path.starts_with('/') ? path : cwd + "/" + path);
}

// Every byte but the unreserved ones (RFC 3986) and "/" as %XX, so that a
// link target holds no space, bracket or parenthesis for a parser to end
// it at.
std::string PercentEncoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

// Text for a Markdown heading or image description: the characters that
// start emphasis, code, links or headings behind a backslash, and those of
// HTML as references, which CommonMark and Python-Markdown both read back.
// A backslash before anything else would stay visible in Python-Markdown.
std::string MarkdownText(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '#':
        out += '\\';
        out += ch;
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += IsControl(ch) ? ' ' : ch;
    }
  }
  return out;
}

// Text for an AsciiDoc heading: a passthrough with only the HTML characters
// escaped, so that no quote, attribute reference or macro in a name is
// read. Its closing bracket is escaped within, and a backslash at the end,
// which would escape that bracket, gets a space behind it.
std::string AsciiDocTitle(std::string_view text) {
  std::string out = "pass:c[";
  for (char ch : text) {
    if (ch == ']') {
      out += "\\]";
    } else {
      out += IsControl(ch) ? ' ' : ch;
    }
  }
  if (out.ends_with('\\')) {
    out += ' ';
  }
  return out + "]";
}

// Text for an image's alt attribute in a quoted AsciiDoc attribute value:
// the HTML converter writes it as it is, so the characters that would end
// the value or be read as an attribute reference are character references.
std::string AsciiDocAlt(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '{':
        out += "&#123;";
        break;
      case ']':
        out += "&#93;";
        break;
      case '\\':
        out += "&#92;";
        break;
      default:
        out += IsControl(ch) ? ' ' : ch;
    }
  }
  return out;
}

}  // namespace

std::string RelativeTo(const std::string& dir, const std::string& path) {
  const std::vector<std::string_view> from = Elements(dir);
  const std::vector<std::string_view> to = Elements(path);
  size_t common = 0;
  while (common < from.size() && common < to.size() &&
         from[common] == to[common]) {
    ++common;
  }
  std::string out;
  for (size_t i = common; i < from.size(); ++i) {
    out += "../";
  }
  for (size_t i = common; i < to.size(); ++i) {
    out += to[i];
    out += '/';
  }
  if (out.empty()) {
    return ".";
  }
  out.pop_back();
  return out;
}

std::string LinkPage(const drawio::Plan& plan,
                     const std::vector<size_t>& entries, LinkPageFormat format,
                     const std::string& cwd, const std::string& pageFile) {
  const bool md = format == LinkPageFormat::kMarkdown;
  const std::string dir = drawio::DirPath(Absolute(cwd, pageFile));
  std::string out = md ? "# Diagrams\n" : "= Diagrams\n";
  std::string lastInput;
  bool first = true;
  for (size_t i : entries) {
    const drawio::PlannedPage page = plan.PageAt(i);
    if (first || page.InputFile != lastInput) {
      first = false;
      lastInput = page.InputFile;
      const std::string file = RelativeTo(dir, Absolute(cwd, page.InputFile));
      out += md ? "\n## " + MarkdownText(file) + "\n"
                : "\n== " + AsciiDocTitle(file) + "\n";
    }
    const std::string target =
        PercentEncoded(RelativeTo(dir, Absolute(cwd, page.OutputPath)));
    // The name as draw.io shows it: the planner keeps the attribute's
    // bytes, references and all.
    const std::string shown = drawio::DecodeXmlText(page.Name);
    if (md) {
      const std::string name = MarkdownText(shown);
      for (const std::string_view part :
           std::initializer_list<std::string_view>{"\n### ", name, "\n\n![",
                                                   name, "](", target, ")\n"}) {
        out += part;
      }
    } else {
      const std::string title = AsciiDocTitle(shown);
      const std::string alt = AsciiDocAlt(shown);
      for (const std::string_view part :
           std::initializer_list<std::string_view>{"\n=== ", title,
                                                   "\n\nimage::", target,
                                                   "[alt=\"", alt, "\"]\n"}) {
        out += part;
      }
    }
  }
  return out;
}

}  // namespace pagecast::plan
