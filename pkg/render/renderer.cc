#include "render/renderer.h"

#include <cmath>

#include "drawio/pages.h"
#include "drawio/stream.h"
#include "render/editable_image.h"
#include "render/file_io.h"
#include "render/page_limit.h"
#include "render/page_report.h"
#include "render/pdf_merge.h"
#include "render/png_text.h"
#include "render/source_stamp.h"
#include "render/status.h"
#include "render/svg_images.h"
#include "render/webapp_version.h"

namespace pagecast::render {

using browser::Deadline;
using drawio::Error;
using drawio::Result;
using drawio::TextError;
using nlohmann::json;

namespace {

// A diagram file is read whole; beyond this it is refused.
constexpr size_t kMaxDiagram = size_t{1} << 30;
// The desktop refuses a drawn area below 5 px: nothing was drawn.
constexpr double kMinSide = 5;
// Chromium prints a CSS pixel larger than the desktop's page size asks for.
constexpr double kPdfFix = 0.959;

// The diagram file, its pages, and the XML of one page on its own.
struct Diagram {
  std::string bytes;
  std::vector<drawio::PageExtent> pages;  // empty: a file without mxfile
  size_t Count() const { return pages.empty() ? 1 : pages.size(); }
  std::string Name(size_t p) const {
    return p < pages.size() ? pages[p].name : "";
  }
  std::string PageXml(size_t p) const {
    return pages.empty() ? bytes : drawio::OnePageCopy(bytes, pages[p]);
  }
  // The start tag of the mxfile that holds page `p`, "" without one.
  std::string_view MxfileTag(size_t p) const {
    if (p >= pages.size()) {
      return {};
    }
    return std::string_view(bytes).substr(
        pages[p].mxfileBegin, pages[p].mxfileEnd - pages[p].mxfileBegin);
  }
};

std::string PageLabel(const std::string& file, size_t position,
                      const std::string& name) {
  return file + ": page " + std::to_string(position) + " \"" + name + "\"";
}

// The request's bg. An empty one has the page paint the diagram's own
// background behind PNG, JPEG and SVG, as current releases do, and white
// (PNG: the capture's default, transparent with -t) where it has none. A
// PDF keeps the desktop's request: white or the diagram's own, none for -t.
const char* Background(const ExportArgs& a) {
  if (a.format == Format::kPdf) {
    return a.transparent ? "none" : "#ffffff";
  }
  return "";
}

// The render request of the desktop application for one page.
json RenderArgs(const ExportArgs& a, size_t position) {
  json args = {{"format", FormatName(a.format)},
               {"w", a.width > 0 ? json(a.width) : json()},
               {"h", a.height > 0 ? json(a.height) : json()},
               {"border", a.border},
               {"bg", Background(a)},
               {"from", position},
               {"to", position},
               {"allPages", false},
               // "Any value other than 1 crops the PDF" on 14.x pages;
               // current ones read crop.
               {"scale", a.crop && a.scale == 1 ? 1.00001 : a.scale},
               {"crop", a.crop && a.format == Format::kPdf ? "1" : "0"},
               {"embedXml", "0"},
               {"jpegQuality", a.quality},
               {"uncompressed", a.uncompressed}};
  if (!a.layers.empty()) {
    args["extras"] = json({{"layers", a.layers}}).dump();
  }
  return args;
}

Error CheckDrawn(const RenderInfo& info) {
  // One short side is enough to fail: 300 by 4.9 is refused, 5 by 5 passes.
  if (info.width < kMinSide || info.height < kMinSide) {
    return TextError("the page is empty: nothing to draw");
  }
  return {};
}

int Ceil(double v) {
  return static_cast<int>(std::ceil(v));
}

// Escapes `text` for an XML attribute value, line breaks included.
std::string AttributeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // An XML parser turns a literal line break or tab in an attribute value into a space;
      // written as character references they survive, so the diagram reads back unchanged.
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the root element of an SVG document starts: past an XML
// declaration (current pages write one), the doctype, comments and
// processing instructions; npos when it is not an svg element.
size_t SvgRoot(std::string_view svg) {
  size_t at = 0;
  for (;;) {
    at = svg.find('<', at);
    if (at == std::string_view::npos) {
      return at;
    }
    const std::string_view rest = svg.substr(at);
    size_t end = std::string_view::npos;
    if (rest.substr(0, 4) == "<!--") {
      end = svg.find("-->", at);
    } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!") {
      // A doctype with an internal subset ends at "]>".
      const size_t subset = svg.find('[', at);
      const size_t close = svg.find('>', at);
      end = subset < close ? svg.find("]>", subset) : close;
    } else {
      const bool named =
          rest.size() > 4 && rest.substr(0, 4) == "<svg" &&
          std::string_view(" \t\r\n>/").find(rest[4]) != std::string_view::npos;
      return named ? at : std::string_view::npos;
    }
    if (end == std::string_view::npos) {
      return end;
    }
    at = end + 1;
  }
}

Result<std::string> WithContent(std::string svg, std::string_view xml) {
  const size_t root = SvgRoot(svg);
  if (root == std::string::npos) {
    return {{}, TextError("the page's SVG has no svg element")};
  }
  svg.insert(root + 4, " content=\"" + AttributeText(xml) + "\"");
  return {std::move(svg), {}};
}

std::string LinkTarget(const std::string& choice) {
  if (choice == "new-win") {
    return "_blank";
  }
  if (choice == "same-win") {
    return "_top";
  }
  return "";
}

// Errors after which the browser cannot be relied on. Start passes them on unchanged, and
// ExportDiagram ends the run on them instead of trying the next page.
bool Fatal(const Error& err) {
  return browser::IsTimeout(err) || browser::IsBrowserGone(err);
}

// Adds what the page could not draw in its last render to `report`.
Error AddReport(ExportPage& page, PageReport& report, Deadline deadline) {
  auto r = page.Report(deadline);
  if (r.err) {
    return r.err;
  }
  report.Merge(r.value);
  return {};
}

// One print per page on the desktop's sheet size: the drawn area less
// Chromium's excess, two pixels more in height against an extra empty
// sheet; the prints joined.
Result<std::string> ExportPdf(ExportPage& page, const ExportArgs& args,
                              const Diagram& d, size_t position,
                              PageReport& report, Deadline deadline) {
  size_t first = position;
  size_t last = position;
  if (args.allPages) {
    first = 0;
    last = d.Count() - 1;
  } else if (args.pageTo) {
    last = std::min(*args.pageTo, d.Count() - 1);
  }
  std::vector<std::string> prints;
  for (size_t p = first; p <= last; ++p) {
    auto info = page.Render(RenderArgs(args, p), deadline);
    if (info.err) {
      return {{}, info.err};
    }
    if (Error err = CheckDrawn(info.value)) {
      return {{}, err};
    }
    const int width = Ceil(info.value.width * kPdfFix);
    const int height = Ceil(info.value.height * kPdfFix + 0.1) + 2;
    auto pdf = page.PrintPdf(width, height, deadline);
    if (pdf.err) {
      return {{}, pdf.err};
    }
    if (Error err = AddReport(page, report, deadline)) {
      return {{}, err};
    }
    prints.push_back(std::move(pdf.value));
  }
  std::string attachment;
  if (args.embedDiagram) {
    attachment = first == last ? d.PageXml(first) : d.bytes;
  }
  return MergePdfs(prints, attachment);
}

// The bytes of the output of page `position` of `d`, and in `report` what
// the page could not draw.
Result<std::string> ExportOne(ExportPage& page, const ExportArgs& args,
                              const Diagram& d, size_t position,
                              PageReport& report, Deadline deadline) {
  const json request = RenderArgs(args, position);
  switch (args.format) {
    case Format::kPng:
    case Format::kJpeg: {
      auto info = page.Render(request, deadline);
      if (info.err) {
        return {{}, info.err};
      }
      if (Error err = CheckDrawn(info.value)) {
        return {{}, err};
      }
      const RenderInfo& b = info.value;
      const int width = Ceil(b.width + b.x) + 1;
      const int height = Ceil(b.height + b.y) + 1;
      // --height wins over --width, as in the desktop application.
      double scale = 1;
      if (args.height > 0) {
        scale = args.height / static_cast<double>(height);
      } else if (args.width > 0) {
        scale = args.width / static_cast<double>(width);
      }
      Capture how;
      how.format = args.format == Format::kPng ? "png" : "jpeg";
      how.quality = args.quality;
      how.transparent = args.transparent && args.format == Format::kPng;
      auto image = page.Screenshot(width, height, scale, how, deadline);
      if (!image.err) {
        image.err = AddReport(page, report, deadline);
      }
      if (image.err || !args.embedDiagram || args.format != Format::kPng) {
        return image;
      }
      return EmbedXmlInPng(image.value, d.PageXml(position));
    }
    case Format::kPdf:
      return ExportPdf(page, args, d, position, report, deadline);
    case Format::kSvg: {
      auto info = page.Render(request, deadline);
      if (info.err) {
        return {{}, info.err};
      }
      if (Error err = CheckDrawn(info.value)) {
        return {{}, err};
      }
      auto svg = page.Svg(LinkTarget(args.svgLinksTarget), deadline);
      if (!svg.err) {
        svg.err = AddReport(page, report, deadline);
      }
      if (!svg.err) {
        svg = EmbedSvgImages(page, svg.value, args.embedSvgImages, deadline);
      }
      if (svg.err || !args.embedDiagram) {
        return svg;
      }
      return WithContent(std::move(svg.value), d.PageXml(position));
    }
    case Format::kXml: {
      if (Error err = page.SetDiagram(d.PageXml(position), deadline)) {
        return {{}, err};
      }
      json xmlRequest = request;
      xmlRequest["from"] = 0;
      xmlRequest["to"] = 0;
      return page.RenderXml(xmlRequest, deadline);
    }
    case Format::kVsdx:
      break;
  }
  return {{}, TextError("draw.io has no export page for VSDX")};
}

}  // namespace

Result<std::unique_ptr<Renderer>> Renderer::Start(const std::string& chromium,
                                                  const Webapp& webapp,
                                                  Deadline deadline) {
  auto started = browser::Browser::Start(chromium, deadline);
  if (started.err) {
    return {{}, started.err};
  }
  auto r = Open(std::move(started.value), webapp, deadline);
  if (r.value) {
    r.value->shared_ = false;
  }
  return r;
}

Result<std::unique_ptr<Renderer>> Renderer::Open(
    std::shared_ptr<browser::Browser> browser, const Webapp& webapp,
    Deadline deadline) {
  std::unique_ptr<Renderer> r(new Renderer());
  auto maxPage = MaxPageSize();
  if (maxPage.err) {
    return {{}, StatusError(kBadUsage, maxPage.err.Text())};
  }
  r->maxPage_ = maxPage.value;
  r->browser_ = std::move(browser);
  r->shared_ = true;
  auto page = ExportPage::Open(*r->browser_, webapp, deadline);
  if (page.err) {
    if (Fatal(page.err)) {
      return {{}, page.err};
    }
    return {{},
            StatusError(kNotInstalled,
                        "the web application in " + WebappLocation(webapp) +
                            " does not load: " + page.err.Text() +
                            " (set PAGECAST_WEBAPP to another one)")};
  }
  r->page_ = std::move(page.value);
  return {std::move(r), {}};
}

void Renderer::Interrupt() const {
  if (!shared_ || !page_) {
    browser_->KillNow();
    return;
  }
  // A failed post means a browser that went already: nothing to end.
  (void)browser_->CloseTabNow(*page_->PageTab());
}

Renderer::~Renderer() {
  if (shared_ && page_ && browser_->Alive()) {
    // The tab goes, the browser stays for the others; a browser that does
    // not answer soon is the pool's to replace.
    (void)browser_->CloseTab(page_->PageTab(), browser::DeadlineAfter(2));
  }
}

Error Renderer::Close(Deadline deadline) {
  if (shared_) {
    Error err;
    if (page_ && browser_->Alive()) {
      err = browser_->CloseTab(page_->PageTab(), deadline);
    }
    page_.reset();
    return err;
  }
  page_.reset();
  return browser_ ? browser_->Close(deadline) : Error();
}

Error Renderer::ExportFile(const ExportArgs& args,
                           const std::vector<PageJob>& jobs, Deadline deadline,
                           const WarningSink& warn) {
  auto read = ReadWholeFile(args.input, kMaxDiagram);
  if (read.err) {
    return StatusError(kPageFailed, read.err.Text());
  }
  return ExportDiagram(
      args, std::move(read.value), jobs,
      [](const PageJob& job, std::string_view bytes) {
        return WriteOutput(job.output, bytes);
      },
      deadline, warn);
}

Error Renderer::ExportDiagram(const ExportArgs& args, std::string diagram,
                              const std::vector<PageJob>& jobs,
                              const OutputSink& sink, Deadline deadline,
                              const WarningSink& warn) {
  Diagram d;
  // An editable image is exported from the diagram inside it.
  auto embedded = DiagramOfInput(args.input, std::move(diagram));
  if (embedded.err) {
    return StatusError(kPageFailed, embedded.err.Text());
  }
  d.bytes = std::move(embedded.value);
  auto scanned = drawio::DiagramExtentsOf(d.bytes);
  if (scanned.err) {
    std::vector<Error> bad;
    bad.reserve(jobs.size());
    for (const PageJob& job : jobs) {
      bad.push_back(StatusError(
          kPageFailed, args.input + ": page " + std::to_string(job.position) +
                           ": bad XML: " + scanned.err.Text()));
    }
    return JoinErrors(std::move(bad));
  }
  d.pages = std::move(scanned.value);

  // Positions past the last page fail before anything is drawn.
  std::vector<Error> errs;
  std::vector<const PageJob*> todo;
  for (const PageJob& job : jobs) {
    if (job.position >= d.Count()) {
      errs.push_back(StatusError(
          kPageFailed,
          args.input + ": page " + std::to_string(job.position) +
              ": no such page, the file has " + std::to_string(d.Count()) +
              (d.Count() == 1 ? " page" : " pages") + " (counted from 0)"));
    } else {
      todo.push_back(&job);
    }
  }
  if (todo.empty()) {
    return JoinErrors(std::move(errs));
  }
  // A page past the bound (a compressed page that inflates to gigabytes)
  // never reaches the browser.
  std::vector<PageJob> checked;
  checked.reserve(todo.size());
  for (const PageJob* job : todo) {
    checked.push_back(*job);
  }
  if (Error big =
          CheckPageSizes(args.input, d.bytes, d.pages, checked, maxPage_)) {
    errs.push_back(std::move(big));
    return JoinErrors(std::move(errs));
  }
  // A page that has served many renders is loaded afresh first, so that
  // its memory stays flat over a long run or a server's life.
  Error ready = page_->Refresh(deadline);
  if (!ready && args.format != Format::kXml) {
    ready = page_->SetDiagram(d.bytes, deadline);
  }
  if (ready) {
    broken_ = broken_ || Fatal(ready);
    errs.push_back(
        StatusError(browser::IsTimeout(ready) ? kTimedOut : kPageFailed,
                    args.input + ": " + ready.Text()));
    return JoinErrors(std::move(errs));
  }
  for (const PageJob* job : todo) {
    const size_t p = job->position;
    const std::string label = PageLabel(args.input, p, d.Name(p));
    PageReport report;
    auto bytes = ExportOne(*page_, args, d, p, report, deadline);
    if (!bytes.err) {
      bytes = StampOutput(args, d.bytes, p, std::move(bytes.value));
    }
    Error err = bytes.err;
    std::string line;
    if (!err) {
      line = ReportLine(label, report, WebappVersion(page_->WebApp()),
                        SavedVersion(d.MxfileTag(p)));
    }
    if (!line.empty() && args.strict) {
      errs.push_back(StatusError(kPageFailed, line));
      continue;
    }
    if (!line.empty() && warn) {
      warn(*job, line);
    }
    if (!err) {
      err = sink(*job, bytes.value);
    }
    if (err) {
      if (Fatal(err)) {
        broken_ = true;
        // The run ends here; the time limit keeps its status.
        errs.push_back(
            StatusError(browser::IsTimeout(err) ? kTimedOut : kPageFailed,
                        label + ": " + err.Text()));
        return JoinErrors(std::move(errs));
      }
      errs.push_back(StatusError(kPageFailed, label + ": " + err.Text()));
    }
  }
  return JoinErrors(std::move(errs));
}

}  // namespace pagecast::render
