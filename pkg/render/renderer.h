#pragma once

// pagecast-render's work: one browser and one loaded export page for a
// whole run, and for each requested page of a diagram file the desktop
// application's steps after the render, format by format:
//   PNG, JPEG  the drawn area captured at ceil(x+w)+1 by ceil(y+h)+1 pixels,
//              rescaled to --width/--height, -t for a transparent
//              background, -e embedding the page in a zTXt chunk;
//   PDF        one print per page on a sheet of the desktop's size, joined,
//              -a or --page-range for several pages, -e as an attachment;
//   SVG        the page's own SVG export, -e adding the page's XML as the
//              svg element's content attribute;
//   XML        the page's XML as draw.io writes it, -u uncompressed.
// Where the desktop waits a fixed second before a capture, this waits for
// what the page still loads (the page's own count of images, fonts and
// math) and, only when the viewport grows for a page larger than any before
// it, two animation frames. After each page, the export page is asked
// what it could not draw (page_report.h), which is warned of, or with
// --strict fails the page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/export_args.h"
#include "render/export_page.h"
#include "render/webapp.h"

namespace pagecast::render {

struct PageJob {
  size_t position = 0;  // in the file, from 0
  std::string output;
};

class Renderer {
 public:
  // Starts `chromium` and loads the export page of `webapp`.
  static drawio::Result<std::unique_ptr<Renderer>> Start(
      const std::string& chromium, const Webapp& webapp,
      browser::Deadline deadline);
  // Loads the export page of `webapp` in a new tab of `browser`, which
  // other renderers share; the tab is closed when the renderer goes.
  static drawio::Result<std::unique_ptr<Renderer>> Open(
      std::shared_ptr<browser::Browser> browser, const Webapp& webapp,
      browser::Deadline deadline);

  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Where the warning line of a page that the export page could not draw
  // in full goes (page_report.h), with the page's job: one line per page,
  // naming the file, the page's position and name and what was not drawn.
  // With args.strict such a page fails with that line instead, and its
  // output is not written.
  using WarningSink =
      std::function<void(const PageJob& job, const std::string& line)>;

  // Exports `jobs` of the diagram file args.input with the options of
  // `args`. One error per failed page, each naming the file, the page's
  // position and name and the reason; a time limit or a lost browser ends
  // the run at once.
  drawio::Error ExportFile(const ExportArgs& args,
                           const std::vector<PageJob>& jobs,
                           browser::Deadline deadline,
                           const WarningSink& warn = {});

  // Where the bytes of a finished output go: a file (ExportFile), or the
  // render server's reply, whose client writes the file.
  using OutputSink =
      std::function<drawio::Error(const PageJob& job, std::string_view bytes)>;
  // ExportFile on the bytes of the diagram file (args.input only names it
  // in messages), each output's bytes handed to `sink`.
  drawio::Error ExportDiagram(const ExportArgs& args, std::string diagram,
                              const std::vector<PageJob>& jobs,
                              const OutputSink& sink,
                              browser::Deadline deadline,
                              const WarningSink& warn = {});

  // False once a time limit passed or the browser went: the renderer then
  // serves no further run.
  bool Usable() const { return !broken_ && browser_->Alive(); }

  // Ends the render in flight at once, from any thread, for a request
  // whose client went: a browser of its own is killed; in a shared one only
  // this renderer's tab is closed, so the others go on. The call in flight
  // fails soon, and the renderer is no longer usable.
  void Interrupt() const;
  // Ends the browser in order (a shared one: closes the tab); its
  // destructor does the same at once.
  drawio::Error Close(browser::Deadline deadline);

  const std::shared_ptr<browser::Browser>& BrowserOf() const {
    return browser_;
  }

  // Whether the browser and its export page still answer, before a run:
  // one round trip, until `deadline`.
  drawio::Error Ping(browser::Deadline deadline) {
    return page_->Ping(deadline);
  }

 private:
  Renderer() = default;

  std::shared_ptr<browser::Browser> browser_;
  bool shared_ = false;  // the browser serves other renderers too
  std::unique_ptr<ExportPage> page_;
  size_t maxPage_ = 0;  // PAGECAST_RENDER_MAX_PAGE (page_limit.h)
  bool broken_ = false;
};

}  // namespace pagecast::render
