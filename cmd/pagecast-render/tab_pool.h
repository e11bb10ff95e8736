#pragma once

// The render server's pool: up to `size` export pages, each loaded once in
// a tab of one shared browser and then rendering page after page, one
// request at a time. A request takes a free one, opening it when none of
// those opened is free, and waits its turn while all are busy. An export
// page whose request passed its time limit is closed and opened afresh
// for the next request; nothing else is lost.
//
// All tabs live in one browser: pkg/browser's connection serves several
// threads at once, and the server serves each request on a thread of its
// own, so concurrent requests render in parallel at the cost of one
// browser start. Each tab has a window of its own, since background tabs
// get no animation frames. When the browser dies (or stops answering) the
// requests in flight fail with the reason, and the next request starts
// one new browser; the tabs are reopened in it as requests need them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "drawio/error.h"
#include "render/renderer.h"
#include "render/webapp.h"

namespace pagecast::render {

class TabPool {
 public:
  TabPool(std::string chromium, Webapp webapp, size_t size);
  TabPool(const TabPool&) = delete;
  TabPool& operator=(const TabPool&) = delete;
  // Ends the browser at once.
  ~TabPool();

  // A slot for one request, its renderer opened and loaded, or found
  // answering (one that does not is closed and opened afresh); waits while
  // every slot is busy (until the deadline: an error of status 124). A
  // failed start frees the slot again and gives the browser's error.
  drawio::Result<size_t> Acquire(browser::Deadline deadline);
  Renderer& At(size_t slot);
  // The slot is free again; its renderer is closed first when it is no
  // longer usable, and the browser ended when it no longer answers.
  void Release(size_t slot);

  // SIGKILL to the browser, so that requests in flight fail at once.
  void KillAll();

  // A stop: from now on Acquire fails at once (status 1), those that wait
  // included, and starts no browser.
  void Stop();
  // Ends the render in flight on the busy `slot` at once, for a request
  // whose client went: its tab is closed (the browser's other tabs go on),
  // the call fails soon, and Release then replaces the slot's renderer. A
  // slot that is free is left alone.
  void Interrupt(size_t slot);
  // Ends the browser in order; no slot may be busy.
  void CloseAll();

  struct Counts {
    size_t size = 0;
    size_t started = 0;  // slots with an open export page
    size_t busy = 0;
    size_t starts = 0;  // browsers started so far
  };
  Counts Count() const;

 private:
  struct Slot {
    std::unique_ptr<Renderer> renderer;
    bool busy = false;
  };

  // The browser the tabs share, started when there is none or the last
  // one died; one start however many slots ask at once.
  drawio::Result<std::shared_ptr<browser::Browser>> SharedBrowser(
      browser::Deadline deadline);

  const std::string chromium_;
  const Webapp webapp_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Slot> slots_;
  size_t starts_ = 0;
  bool stopping_ = false;
  // browserMu_ is held while the browser starts, so that slots wait for
  // that one start; never taken while mu_ is held.
  std::mutex browserMu_;
  std::shared_ptr<browser::Browser> browser_;
};

// PAGECAST_RENDER_TABS, else one per CPU this process may use (its
// affinity and its cgroup's limit) within the memory available (one per
// 512 MiB, cli::ParallelJobs), at least one. The error names the
// setting.
drawio::Result<size_t> PoolSize();

}  // namespace pagecast::render
