#pragma once

// The render server's pool: up to `size` export pages, each loaded once and
// then rendering page after page, one request at a time. A request takes a
// free one, starting it when none of those started is free, and waits its
// turn while all are busy. An export page whose browser went away or whose
// request passed its time limit is ended and started afresh for the next
// request; nothing else is lost.
//
// Each export page runs in a browser of its own: pkg/browser drives a
// browser from one thread at a time, and the server serves each request on
// a thread of its own, so that concurrent requests render in parallel.
// Calls one after another use the first page alone, and so start one
// browser.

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
  // Ends every browser at once.
  ~TabPool();

  // A slot for one request, its renderer started and loaded, or found
  // answering (one that does not is ended and started afresh); waits while
  // every slot is busy (until the deadline: an error of status 124). A
  // failed start frees the slot again and gives the browser's error.
  drawio::Result<size_t> Acquire(browser::Deadline deadline);
  Renderer& At(size_t slot);
  // The slot is free again; its renderer is ended first when it is no
  // longer usable.
  void Release(size_t slot);

  // SIGKILL to every browser, so that requests in flight fail at once.
  void KillAll();

  // A stop: from now on Acquire fails at once (status 1), those that wait
  // included, and starts no browser.
  void Stop();
  // Ends the render in flight on the busy `slot` at once, for a request
  // whose client went: the call fails soon, and Release then replaces the
  // slot's renderer. A slot that is free is left alone.
  void Interrupt(size_t slot);
  // Ends every browser in order; no slot may be busy.
  void CloseAll();

  struct Counts {
    size_t size = 0;
    size_t started = 0;  // slots with a running browser
    size_t busy = 0;
    size_t starts = 0;  // browsers started so far
  };
  Counts Count() const;

 private:
  struct Slot {
    std::unique_ptr<Renderer> renderer;
    bool busy = false;
  };

  const std::string chromium_;
  const Webapp webapp_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Slot> slots_;
  size_t starts_ = 0;
  bool stopping_ = false;
};

// PAGECAST_RENDER_TABS, else one per CPU this process may use (its
// affinity and its cgroup's limit) within the memory available (one per
// 512 MiB, cli::ParallelJobs), at least one. The error names the
// setting.
drawio::Result<size_t> PoolSize();

}  // namespace pagecast::render
