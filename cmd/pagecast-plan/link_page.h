#pragma once

// The link page of an export plan: a Markdown or AsciiDoc document that
// shows, for every diagram file, its exported pages as images under their
// page names, for a README or a docs site to hold or include. Paths are
// relative to the page's own folder, so that the page works wherever the
// tree is checked out.
//
// A page is shown under its name as draw.io shows it, its XML references
// read. Page names and paths are bytes: every text is escaped for the format (a
// name with spaces, "&", "<", brackets, "#" or "*" reads as itself), every
// path is percent-encoded except for its unreserved characters and "/",
// and control characters in a name become spaces, since a heading is one
// line.

#include <string>
#include <string_view>
#include <vector>

#include "drawio/plan.h"

namespace pagecast::plan {

enum class LinkPageFormat { kMarkdown, kAsciiDoc };

// The format of a link page by its file's extension: ".md" or ".markdown"
// for Markdown, ".adoc" or ".asciidoc" for AsciiDoc. False for any other.
bool LinkPageFormatOf(std::string_view path, LinkPageFormat& format);

// `path` relative to the folder `dir`, both absolute and clean:
// ("/w/docs", "/w/export/a.svg") -> "../export/a.svg".
std::string RelativeTo(const std::string& dir, const std::string& path);

// The link page of the entries `entries` of `plan`, in their order, one section
// per diagram file. `cwd` is the absolute folder the plan's relative paths
// start from, and `pageFile` the link page's own path.
std::string LinkPage(const drawio::Plan& plan,
                     const std::vector<size_t>& entries, LinkPageFormat format,
                     const std::string& cwd, const std::string& pageFile);

}  // namespace pagecast::plan
