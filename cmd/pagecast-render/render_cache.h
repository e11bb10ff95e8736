#pragma once

// The export cache in a pagecast-render run, turned on by
// PAGECAST_CACHE_DIR (see pkg/cache/settings.h). It sits where the run
// has decided which pages go to which outputs and nothing has been started
// or contacted yet: every output whose key the store holds is written from
// it and taken out of the run, so that only the misses reach the browser
// (or whatever renders them), and a run whose pages all hit starts none.
// After the render, each miss whose output the render put in place is
// kept; a page that failed leaves its output as it was and keeps nothing,
// and one that was warned of (not drawn in full) is not kept either.
//
// A page's key is the renderer's identity (render_identity.h), the format
// the run renders, the export options without paths and, as the bytes,
// the page's one-page copy, or the whole file when the output depends on
// it (-e, -a, --page-range, xml), together with the page's position.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "cache/key.h"
#include "cache/session.h"
#include "render/export_args.h"
#include "render/export_plan.h"
#include "render/webapp.h"

namespace pagecast::render {

class RenderCache {
 public:
  // The cache for the run `argv` asks for (its command line, --batch
  // included; `args` as ReadExportArgs read it), or null when the
  // environment leaves it off, the command line is not one the cache
  // serves (no --output, an option it does not know) or the renderer
  // cannot be told. Messages go to `say`.
  static std::unique_ptr<RenderCache> Open(const std::vector<std::string>& argv,
                                           const ExportArgs& args,
                                           const Webapp& webapp,
                                           const std::string& chromium,
                                           browser::Deadline deadline,
                                           const cache::Store::Say& say);

  // Writes every output of `plan` that the store holds and takes it out of
  // `plan`, with the files left without a page; remembers the keys of the
  // rest.
  void TakeHits(std::vector<FileJobs>& plan);

  // Keeps each output of the pages left in the plan that the render has
  // put in place since TakeHits. The destructor does it too, so that every
  // way a run ends after its render (in this process or through another
  // route) keeps what it made; a run ended by a signal keeps nothing.
  void KeepWritten();
  // Keeps none of `outputs`: pages that were warned of, not drawn in full,
  // are drawn (and warned of) again by the next run instead of served.
  void Forget(const std::vector<std::string>& outputs);
  ~RenderCache() { KeepWritten(); }
  RenderCache(const RenderCache&) = delete;
  RenderCache& operator=(const RenderCache&) = delete;

  // A page to render, with the state its output had before.
  struct Miss {
    cache::Key key;
    std::string output;
    bool existed = false;  // the output's state before the render
    struct stat before {};
  };

 private:
  RenderCache(std::unique_ptr<cache::Session> session,
              cache::ExportRequest request)
      : session_(std::move(session)), request_(std::move(request)) {}

  std::unique_ptr<cache::Session> session_;
  cache::ExportRequest request_;
  std::vector<Miss> misses_;
};

}  // namespace pagecast::render
