#pragma once

// A headless Chromium driven over the DevTools protocol through
// --remote-debugging-pipe: no TCP port, so no other process can reach it.
// The browser runs in a process group of its own with a private profile
// folder; whatever happens (a time limit, a crash, a killed browser) its
// whole process tree is ended and reaped and the folder removed before the
// Browser goes. Any number of threads may use its tabs at once, each call
// waiting for its own reply until its deadline, so a stuck browser never
// holds past it; one reader thread per browser reads the pipe. The calling
// process becomes a child subreaper, so that the browser's orphaned helpers
// come back to it to be ended.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"

namespace pagecast::browser {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max(): no limit

// The point `seconds` from now; 0 or less: no limit.
inline Deadline DeadlineAfter(double seconds) {
  if (!(seconds > 0)) {  // NaN too
    return Deadline::max();
  }
  const auto span = std::chrono::duration<double>(seconds);
  // Beyond a century the limit is no limit.
  if (span > std::chrono::hours(24 * 365 * 100)) {
    return Deadline::max();
  }
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

// A time limit passed: pagecast-render ends with status 124.
bool IsTimeout(const drawio::Error& err);
// The browser went away: it died, closed the pipe, or the tab crashed or
// was detached.
bool IsBrowserGone(const drawio::Error& err);

// PAGECAST_CHROMIUM if set (a path, or a name looked up on PATH), else the
// first of chromium, chromium-browser, google-chrome-stable and
// google-chrome on PATH. The error names PAGECAST_CHROMIUM.
drawio::Result<std::string> FindChromium();

class Tab;
class Connection;

// Takes the params of an event as it arrives; see Connection::OnEvent.
using EventHandler = std::function<void(const nlohmann::json& params)>;

class Browser {
 public:
  // Starts `program` (a path, as FindChromium gives it) headless with a
  // private temporary profile folder (and TMPDIR inside it, since a killed
  // Chromium leaves org.chromium.* folders in TMPDIR; in a folder of its
  // own in /tmp when that path is too long for Chromium's socket),
  // --remote-debugging-pipe (fd 3: commands to the browser, fd 4: its
  // replies, NUL-separated JSON), --no-sandbox only as root. Its output
  // goes to /dev/null, or is appended to the file PAGECAST_RENDER_LOG
  // names. Returns once the pipe answered Browser.getVersion.
  static drawio::Result<std::unique_ptr<Browser>> Start(
      const std::string& program, Deadline deadline);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Ends the whole process tree (TERM, a short grace, KILL), reaps it and
  // removes the profile folder.
  ~Browser();

  // The orderly end: Browser.close, a wait for the browser to go until
  // `deadline`, then the same clean-up as the destructor. Idempotent; an
  // error says what did not go as planned, the clean-up happens anyway.
  drawio::Error Close(Deadline deadline);

  // False once the browser ended, was killed or its pipe broke: its tabs
  // serve no more calls.
  bool Alive() const;

  // Browser.getVersion's "product", e.g. "Chrome/156.0.8078.159".
  const std::string& Product() const;
  // The browser's main process, which leads its process group.
  pid_t Pid() const;
  // The private profile folder (TMPDIR of the browser is inside it); empty
  // once removed.
  const std::string& ProfileDir() const;

  // A new page target in a window of its own (background tabs get no
  // animation frames), attached with flatten:true. The Browser owns the
  // Tab; it stays valid until CloseTab, Close or the Browser's end. Tabs,
  // and calls in one tab, may be used from several threads at once.
  drawio::Result<Tab*> NewTab(Deadline deadline);
  drawio::Error CloseTab(Tab* tab, Deadline deadline);
  // Asks the browser to close `tab` without waiting for its answer, from
  // any thread: a call waiting in the tab then fails as the tab goes. The
  // Tab stays this Browser's until CloseTab.
  drawio::Error CloseTabNow(const Tab& tab);

  // A command in the browser's own session (Target.*, Browser.*), as
  // Tab::Call does it.
  drawio::Result<nlohmann::json> Call(std::string_view method,
                                      nlohmann::json params, Deadline deadline);

  // SIGKILL to the browser's process group, nothing else: safe in a signal
  // handler. A call pending meanwhile then fails with IsBrowserGone; the
  // destructor still reaps the tree and removes the folder.
  void KillNow() const noexcept;
  // The same for every Browser alive in this process. How a front end ends
  // on INT, TERM or HUP: its handler notes the signal and calls KillAllNow;
  // the pending call (poll is never restarted) fails with IsBrowserGone
  // within a moment; the front end sees the noted signal after that call
  // (or after whatever it was doing), destroys its Browser, which reaps the
  // tree and removes the profile, and exits with 128+signal. A caller
  // killed outright leaves its profile folder behind; the browser itself
  // sees the pipe close and goes.
  static void KillAllNow() noexcept;

 private:
  Browser();

  std::unique_ptr<Connection> conn_;
  std::mutex tabsMu_;  // tabs are opened and closed from several threads
  std::map<std::string, std::unique_ptr<Tab>, std::less<>> tabs_;
};

class Tab {
 public:
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  ~Tab();

  // Sends a DevTools command in this tab's session and waits for its reply.
  // A protocol error reply becomes an Error whose text holds the method and
  // the message. Bytes in strings that are not UTF-8 go as U+FFFD, as the
  // protocol takes nothing else.
  drawio::Result<nlohmann::json> Call(std::string_view method,
                                      nlohmann::json params, Deadline deadline);
  // Waits for the next event of this session with this method and returns
  // its params. Events that arrive while a Call or another wait is pending
  // are queued per session, so none is lost; Runtime.bindingCalled is an
  // event like any other.
  drawio::Result<nlohmann::json> WaitEvent(std::string_view method,
                                           Deadline deadline);
  // The events already queued for this session with this method, in order,
  // removed from the queue.
  std::vector<nlohmann::json> TakeEvents(std::string_view method);
  // Events of `method` in this tab go to `handler` as they arrive, in
  // order, even while a Call or a wait of this or another tab is pending,
  // instead of the queue; an empty handler removes it. The handler may
  // only Post.
  void OnEvent(std::string method, EventHandler handler);
  // Sends a command in this tab's session without waiting for its reply;
  // the reply, error or not, is dropped. Commands leave in the order they
  // were sent or posted, never interleaved with another command's bytes.
  drawio::Error Post(std::string_view method, nlohmann::json params);

  const std::string& TargetId() const { return targetId_; }
  const std::string& SessionId() const { return sessionId_; }

 private:
  friend class Browser;
  Tab(Connection* conn, std::string targetId, std::string sessionId);

  Connection* conn_;
  std::string targetId_;
  std::string sessionId_;
};

}  // namespace pagecast::browser
