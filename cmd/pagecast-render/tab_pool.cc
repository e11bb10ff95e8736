#include "cmd/pagecast-render/tab_pool.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cli/parallelism.h"
#include "render/status.h"

namespace pagecast::render {
namespace {

// What one export page with its browser is allowed of the memory.
constexpr unsigned long long kBytesPerTab = 512ULL << 20;
// An upper bound on the pool, whatever the setting says.
constexpr size_t kMaxTabs = 256;

// How long a waiting export page may take to answer before a request.
constexpr double kPingSeconds = 5;

drawio::Error Stopping() {
  return StatusError(kPageFailed, "the render server is stopping");
}

}  // namespace

TabPool::TabPool(std::string chromium, Webapp webapp, size_t size)
    : chromium_(std::move(chromium)),
      webapp_(std::move(webapp)),
      slots_(std::max<size_t>(size, 1)) {}

TabPool::~TabPool() {
  KillAll();
  slots_.clear();  // the renderers go before the browser they share
  const std::lock_guard lock(browserMu_);
  browser_.reset();  // its whole tree reaped, its profile removed
}

drawio::Result<std::shared_ptr<browser::Browser>> TabPool::SharedBrowser(
    browser::Deadline deadline) {
  const std::lock_guard lock(browserMu_);
  if (browser_ && browser_->Alive()) {
    return {browser_, {}};
  }
  browser_.reset();  // a dead one is reaped once its last tab goes
  {
    const std::lock_guard counted(mu_);
    ++starts_;
  }
  auto started = browser::Browser::Start(chromium_, deadline);
  if (started.err) {
    return {{}, started.err};
  }
  browser_ = std::move(started.value);
  return {browser_, {}};
}

drawio::Result<size_t> TabPool::Acquire(browser::Deadline deadline) {
  std::unique_lock lock(mu_);
  size_t slot = slots_.size();
  for (;;) {
    if (stopping_) {
      return {{}, Stopping()};
    }
    // An open page first; an empty slot only when none is free.
    for (size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i) {
      if (!slots_[i].busy && slots_[i].renderer) {
        slot = i;
      }
    }
    for (size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i) {
      if (!slots_[i].busy) {
        slot = i;
      }
    }
    if (slot < slots_.size()) {
      break;
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return {{},
              StatusError(kTimedOut,
                          "every tab of the render server "
                          "was busy until the time limit")};
    }
  }
  Slot& s = slots_[slot];
  s.busy = true;
  bool start = !s.renderer;
  lock.unlock();
  // A page whose browser died or hung while it waited is replaced before
  // the request starts, so that the request is not its victim.
  if (!start && (!s.renderer->Usable() ||
                 s.renderer->Ping(std::min(
                     deadline, browser::DeadlineAfter(kPingSeconds))))) {
    std::unique_ptr<Renderer> ended;
    {
      const std::lock_guard taken(mu_);
      ended = std::move(s.renderer);
    }
    ended.reset();  // its tab
    start = true;
  }
  if (start) {
    {
      const std::lock_guard stopped(mu_);
      if (stopping_) {
        s.busy = false;
        freed_.notify_all();
        return {{}, Stopping()};
      }
    }
    auto browser = SharedBrowser(deadline);
    drawio::Result<std::unique_ptr<Renderer>> opened{{}, browser.err};
    if (!browser.err) {
      opened = Renderer::Open(std::move(browser.value), webapp_, deadline);
    }
    lock.lock();
    if (opened.err) {
      s.busy = false;
      freed_.notify_one();
      return {{}, opened.err};
    }
    s.renderer = std::move(opened.value);
  }
  return {slot, {}};
}

Renderer& TabPool::At(size_t slot) {
  const std::lock_guard lock(mu_);
  return *slots_[slot].renderer;
}

void TabPool::Release(size_t slot) {
  std::unique_ptr<Renderer> ended;
  {
    const std::lock_guard lock(mu_);
    Slot& s = slots_[slot];
    if (s.renderer && !s.renderer->Usable()) {
      ended = std::move(s.renderer);
    }
  }
  if (ended) {
    // A request that failed this way may have met a browser that stopped
    // answering altogether: then it is ended, and the next request starts
    // another, rather than each tab timing out in turn.
    const std::shared_ptr<browser::Browser> shared = ended->BrowserOf();
    if (shared->Alive() &&
        shared
            ->Call("Browser.getVersion", nlohmann::json::object(),
                   browser::DeadlineAfter(kPingSeconds))
            .err) {
      shared->KillNow();
    }
    ended.reset();  // its tab, before the slot is taken again
  }
  const std::lock_guard lock(mu_);
  slots_[slot].busy = false;
  freed_.notify_one();
}

void TabPool::KillAll() {
  browser::Browser::KillAllNow();
}

void TabPool::Stop() {
  const std::lock_guard lock(mu_);
  stopping_ = true;
  freed_.notify_all();
}

void TabPool::Interrupt(size_t slot) {
  const std::lock_guard lock(mu_);
  const Slot& s = slots_[slot];
  if (s.busy && s.renderer) {
    s.renderer->Interrupt();
  }
}

void TabPool::CloseAll() {
  std::vector<std::unique_ptr<Renderer>> all;
  {
    const std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (s.renderer) {
        all.push_back(std::move(s.renderer));
      }
    }
  }
  all.clear();  // each closes its tab
  std::shared_ptr<browser::Browser> browser;
  {
    const std::lock_guard lock(browserMu_);
    browser = std::move(browser_);
  }
  if (browser) {
    (void)browser->Close(browser::DeadlineAfter(5));  // ended anyway
  }
}

TabPool::Counts TabPool::Count() const {
  const std::lock_guard lock(mu_);
  Counts c;
  c.size = slots_.size();
  c.starts = starts_;
  for (const Slot& s : slots_) {
    c.started += s.renderer ? 1U : 0U;
    c.busy += s.busy ? 1U : 0U;
  }
  return c;
}

drawio::Result<size_t> PoolSize() {
  if (const char* set = getenv("PAGECAST_RENDER_TABS"); set && *set) {
    char* end = nullptr;
    const unsigned long n = strtoul(set, &end, 10);
    if (*end != '\0' || set[0] == '-' || n == 0 || n > kMaxTabs) {
      return {0, drawio::TextError("PAGECAST_RENDER_TABS must be a number "
                                   "of tabs from 1 to " +
                                   std::to_string(kMaxTabs))};
    }
    return {n, {}};
  }
  return {std::clamp<size_t>(cli::ParallelJobs(kBytesPerTab), 1, kMaxTabs), {}};
}

}  // namespace pagecast::render
