#pragma once

// What the export page could not draw in a render, so that a wrong picture
// is never silent: the shapes whose name the page's registries do not know
// (draw.io then draws a plain box in the fill colour, with no error), and
// the images that did not load. The page gathers both while it draws:
// PageReportScript() is injected into every document before the page's own
// scripts (it catches the error events of images, which do not bubble);
// PageReportHooks() is evaluated once the page has loaded, and wraps the
// cell renderer's createShape to ask the registries of every shape drawn.
// Each render starts afresh (__pagecastReport.reset()), and
// __pagecastReport.take() gives {shapes: [...], images: [...]}, each list
// bounded and without repeats.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pagecast::render {

struct PageReport {
  std::vector<std::string> shapes;  // unknown shape names
  std::vector<std::string> images;  // URLs of images that did not load

  bool Empty() const { return shapes.empty() && images.empty(); }
  // Adds what `other` holds and this does not.
  void Merge(const PageReport& other);
};

// At most this many names of each kind, each at most kMaxNameBytes long,
// are kept: a page is no peer to trust with the size of its answer.
inline constexpr size_t kMaxReportNames = 64;
inline constexpr size_t kMaxNameBytes = 512;

const char* PageReportScript();
const char* PageReportHooks();

// The report in the page's answer to __pagecastReport.take(); what is not
// a string, is too long or is past the bound is left out.
PageReport ReadPageReport(const nlohmann::json& answer);

// The warning line of a page whose report is not empty, after `label`
// ("a.drawio: page 1 \"Network\""): the shapes unknown to draw.io
// `pageVersion`, the images that did not load, and, when `fileVersion`
// (the mxfile's version attribute) is newer than the page's, that the file
// was saved by that release. Empty for an empty report.
std::string ReportLine(const std::string& label, const PageReport& report,
                       const std::string& pageVersion,
                       const std::string& fileVersion);

// Whether release `a` ("24.7.17") is newer than `b` ("14.7.3"), comparing
// their dotted numbers; false when either is not such a number.
bool NewerRelease(const std::string& a, const std::string& b);

// The version attribute of an mxfile start tag (`tag` from its "<" to its
// ">"), or "" without one.
std::string SavedVersion(std::string_view tag);

}  // namespace pagecast::render
