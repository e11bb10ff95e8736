#pragma once

// draw.io's export page, export3.html, loaded once in a tab of its own and
// told it runs in the desktop application: the user agent names Electron
// and draw.io, the desktop's message bridge is injected (bridge.h), the
// language is en-US and the colour scheme light. Every page of every diagram
// is rendered on that one loaded page, since loading it again costs about
// half a second; what a render leaves behind is cleared before the next,
// and what cannot be cleared goes with a reload after kRendersPerLoad
// renders (Refresh). The page is opened from an origin whose files the
// renderer serves from the web application's folder (webapp_origin.h);
// every file:// request is blocked, so a diagram's images and links cannot
// reach the machine's files.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/page_report.h"
#include "render/webapp.h"
#include "render/webapp_origin.h"

namespace pagecast::render {

// What the page reports when a render is complete: the drawn area in CSS
// pixels and the number of pages of the diagram.
struct RenderInfo {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  int pageCount = 1;
};

// What a capture of the rendered page comes out as.
struct Capture {
  std::string format;  // "png" or "jpeg"
  int quality = 90;    // JPEG only
  bool transparent = false;
};

// How many renders a loaded export page serves before Refresh loads it
// again; a load costs about as much as ten renders. At 500 the renderer
// grew by 105 MB over 10,000 pages, at 250 by 63 MB.
inline constexpr size_t kRendersPerLoad = 250;

class ExportPage {
 public:
  // Opens a tab of `browser` on the web application's export page.
  static drawio::Result<std::unique_ptr<ExportPage>> Open(
      browser::Browser& browser, const Webapp& webapp,
      browser::Deadline deadline);

  // Hands the page the diagram file that the following renders draw.
  drawio::Error SetDiagram(std::string_view xml, browser::Deadline deadline);

  // render(args) with the diagram as args.xml, and the page's report.
  // Fails for input the page cannot draw: not a diagram, a page that does
  // not decode, nothing drawn.
  drawio::Result<RenderInfo> Render(const nlohmann::json& args,
                                    browser::Deadline deadline);
  // The render of the "xml" format: the file's XML as the page writes it.
  drawio::Result<std::string> RenderXml(const nlohmann::json& args,
                                        browser::Deadline deadline);

  // The rendered area `width` x `height` from the top left corner, scaled
  // by `scale`, as PNG or JPEG bytes.
  drawio::Result<std::string> Screenshot(int width, int height, double scale,
                                         const Capture& how,
                                         browser::Deadline deadline);
  // The rendered page printed to a PDF sheet of the size given in CSS
  // pixels, without margins.
  drawio::Result<std::string> PrintPdf(int width, int height,
                                       browser::Deadline deadline);
  // The page's own SVG of the last render (get-svg-data), links opened
  // with `linkTarget` ("_blank", "_top", or "" for the diagram's own).
  drawio::Result<std::string> Svg(const std::string& linkTarget,
                                  browser::Deadline deadline);

  // What the page could not draw since the last render began: unknown
  // shapes and images that did not load (page_report.h).
  drawio::Result<PageReport> Report(browser::Deadline deadline);

  // The bytes of an http(s) resource as the page's network loads it, at
  // most `maxSize` of them; an error when the page is offline.
  drawio::Result<std::string> LoadResource(const std::string& url,
                                           size_t maxSize,
                                           browser::Deadline deadline);

  const Webapp& WebApp() const { return webapp_; }
  browser::Tab* PageTab() const { return tab_; }

  // Loads the page again, for a fresh state after a failed render.
  drawio::Error Reload(browser::Deadline deadline);

  // Loads the page again once it has started kRendersPerLoad renders since
  // it was loaded: what draw.io's renders leave behind in the page (its
  // heap and the renderer's memory grow with every page) is dropped with
  // the document. Called between requests, never during one; the diagram
  // given before is dropped too, for the request to set its own.
  drawio::Error Refresh(browser::Deadline deadline);

  // One round trip to the page: an error when its browser or tab went away
  // or does not answer by the deadline.
  drawio::Error Ping(browser::Deadline deadline);

 private:
  ExportPage(browser::Browser* browser, browser::Tab* tab, Webapp webapp)
      : browser_(browser),
        tab_(tab),
        webapp_(std::move(webapp)),
        offline_(OfflineFromEnvironment()) {}

  drawio::Error Setup(browser::Deadline deadline);
  drawio::Error Load(browser::Deadline deadline);
  // Calls the page's render(args) on the loaded diagram, loading the page
  // again first when the last render failed; the page counts as dirty
  // until the caller has read a complete answer.
  drawio::Error StartRender(const nlohmann::json& args,
                            browser::Deadline deadline);
  drawio::Result<nlohmann::json> Evaluate(const std::string& expression,
                                          bool awaitPromise,
                                          browser::Deadline deadline);
  // The next message the page sent on one of `channels`; others are
  // dropped. Returns the channel in `channel`.
  drawio::Result<nlohmann::json> Message(
      std::initializer_list<std::string_view> channels, std::string& channel,
      browser::Deadline deadline);
  // Sizes the viewport and lays the page out at that size, unless it is
  // at that size and background already.
  drawio::Error SetViewport(int width, int height, bool transparent,
                            browser::Deadline deadline);
  // Drops the events this page asks for but never reads.
  void DropEvents();

  browser::Browser* browser_;  // that holds the tab
  browser::Tab* tab_;
  Webapp webapp_;
  bool offline_;         // PAGECAST_RENDER_OFFLINE=1 when it was opened
  bool dirty_ = false;   // a render failed: load the page again first
  size_t renders_ = 0;   // renders started since the page was loaded
  std::string diagram_;  // what SetDiagram gave, for a reload
  struct Viewport {
    bool set = false;  // false: not known, the next SetViewport sets it
    int width = 0;
    int height = 0;
    bool transparent = false;
  };
  Viewport viewport_;
};

}  // namespace pagecast::render
