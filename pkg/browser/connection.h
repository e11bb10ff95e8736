#pragma once

// One running browser and its DevTools pipe: the process group, the private
// folder, both pipe ends, and the dispatch of what the browser sends. One
// reader thread reads the pipe for the connection's whole life and routes
// each reply to the call that waits for its id, and each event to the
// handler set for it (run on the reader thread) or to its session's queue
// for whoever waits for it; replies to ids no one waits for and events of
// sessions no one knows are dropped. Commands wait in one outbox and leave
// whole, in order, written by whichever thread sends or posts (or by the
// reader when the pipe was full). So any number of threads may call,
// wait and post at once, each for its own tab, and a call's wait never
// holds up another's. Once the browser ends, or the pipe breaks, every
// pending and later call fails with the reason.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "browser/devtools_message.h"
#include "browser/frame_reader.h"
#include "browser/process_group.h"
#include "browser/temp_dir.h"
#include "drawio/error.h"
#include "drawio/unique_fd.h"

namespace pagecast::browser {

// Unread events kept per session, by count and by the size of their
// messages; beyond either the oldest go (the newest always stays). A page
// that logs without end cannot fill the memory that way.
inline constexpr size_t kMaxQueuedEvents = 100000;
inline constexpr size_t kMaxQueuedBytes = size_t{1} << 30;

class Connection {
 public:
  // Starts `program` and waits for Browser.getVersion's answer.
  static drawio::Result<std::unique_ptr<Connection>> Start(
      const std::string& program, Deadline deadline);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A command in `sessionId` (empty: the browser's own session).
  drawio::Result<nlohmann::json> Call(const std::string& sessionId,
                                      std::string_view method,
                                      nlohmann::json params, Deadline deadline);
  drawio::Result<nlohmann::json> WaitEvent(const std::string& sessionId,
                                           std::string_view method,
                                           Deadline deadline);
  std::vector<nlohmann::json> TakeEvents(const std::string& sessionId,
                                         std::string_view method);

  // Events of `method` in `sessionId` (empty: the browser's own session)
  // go to `handler` as they arrive, in order, instead of the session's
  // queue; an empty handler removes it. The handler runs on the reader
  // thread, so it may only Post: a call from it would wait for a reply
  // that only its own thread can read.
  void OnEvent(const std::string& sessionId, std::string method,
               EventHandler handler);
  // Sends a command without waiting for its reply; the reply, error or
  // not, is dropped. Commands leave in the order they were sent or posted,
  // never interleaved with another command's bytes. What the pipe does not
  // take at once leaves as soon as it does. Safe from any thread.
  drawio::Error Post(const std::string& sessionId, std::string_view method,
                     nlohmann::json params);

  // Sessions whose events are kept, and whose detaching or crash fails
  // their calls.
  void AddSession(const std::string& sessionId, const std::string& targetId);
  void DropSession(const std::string& sessionId);

  // Browser.close, a wait for the main process until `deadline` (at most a
  // few seconds), then End.
  drawio::Error Close(Deadline deadline);
  // The whole tree ended and reaped, the pipes closed, the folder removed.
  // Idempotent.
  drawio::Error End();

  // False once the browser ended or the pipe broke.
  bool Usable() const;

  const std::string& Product() const { return product_; }
  pid_t Pid() const { return pid_; }
  const std::string& Folder() const { return dir_.Path(); }
  const ProcessGroup& Group() const { return group_; }

 private:
  struct Event {
    std::string method;
    nlohmann::json params;
    size_t bytes = 0;  // the size of the message it came in
  };
  struct Session {
    std::string targetId;
    std::deque<Event> events;
    size_t queuedBytes = 0;  // the sum of the events' bytes
    drawio::Error gone;      // set once detached or crashed
  };

  // A command on its way, NUL included.
  struct Outgoing {
    int64_t id = 0;
    std::string text;
  };

  Connection() = default;

  // The reader thread: reads and dispatches what the browser sends,
  // writes what the outbox still holds, notes the browser's end.
  void ReadLoop();
  // Waits for the pipe, the browser's end or a wake-up, for at most
  // `millis` (-1: no limit), and handles what came. False once the
  // connection is unusable or ending.
  bool Pump(int millis);
  // Reads what is there; an error means the connection is unusable.
  drawio::Error ReadAvailable();
  void StartReader();
  // Stops the reader thread and waits for it; not from the thread itself.
  void StopReader();
  void Wake();
  // Writes from the outbox until it is empty or the pipe is full; with mu_
  // held.
  drawio::Error WriteSome();
  // One write of `out`; `written` is how much went (0 when the pipe is
  // full).
  drawio::Error WriteOnce(std::string_view out, size_t& written);
  // Puts a command in the outbox and gives its id; checks the session.
  // With mu_ held.
  drawio::Result<int64_t> Enqueue(const std::string& sessionId,
                                  const std::string& method,
                                  nlohmann::json params);
  // With mu_ held through `lock`; released while a handler runs.
  void Dispatch(DevToolsMessage msg, size_t bytes,
                std::unique_lock<std::mutex>& lock);
  // The handler of an event, or none.
  EventHandler HandlerOf(const DevToolsMessage& msg) const;
  // Calls `handler` for `msg` with `lock` released, noting its session in
  // dispatching_ meanwhile.
  void RunHandler(const EventHandler& handler, const DevToolsMessage& msg,
                  std::unique_lock<std::mutex>& lock);
  // With mu_ held.
  drawio::Error Broken(drawio::Error err);
  // Removes one queued event and hands out its params.
  static nlohmann::json Take(Session& session,
                             const std::deque<Event>::iterator& event);
  std::optional<nlohmann::json> TakeEvent(Session& session,
                                          std::string_view method);

  TempDir dir_;
  TempDir shortTmp_;  // the browser's TMPDIR when dir_'s path is too long
  ProcessGroup group_;
  pid_t pid_ = -1;
  drawio::UniqueFd toBrowser_;
  drawio::UniqueFd fromBrowser_;
  FrameReader reader_;  // the reader thread's alone
  std::string product_;

  // mu_ guards everything below it; changed_ tells waiting calls that a
  // reply or an event came, or that the connection broke.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t nextId_ = 1;
  // The replies of the commands being waited for, by id; empty until it
  // comes.
  std::map<int64_t, std::optional<DevToolsMessage>> waiting_;
  std::map<std::string, Session, std::less<>> sessions_;
  // Per session (empty: the browser's), per method.
  std::map<std::string, std::map<std::string, EventHandler, std::less<>>,
           std::less<>>
      handlers_;
  std::deque<Outgoing> outbox_;
  size_t frontSent_ = 0;  // how much of outbox_.front() has been written
  drawio::Error broken_;  // once set, every call fails with it
  bool stopping_ = false;
  // groupMu_ guards group_'s changes (strays noted, the end) between the
  // reader and the thread that closes.
  std::mutex groupMu_;
  drawio::UniqueFd wake_;  // an eventfd that ends the reader's poll
  std::thread readerThread_;
  // The session whose handler the reader runs now, unlocked; DropSession
  // waits until it is done, so that no handler outlives its Tab.
  std::string dispatching_;
};

}  // namespace pagecast::browser
