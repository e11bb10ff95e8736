#pragma once

// One running browser and its DevTools pipe: the process group, the private
// folder, both pipe ends, and the dispatch of what the browser sends. A
// command waits for its own reply; events that come meanwhile are queued
// per session for whoever waits for them later, or go to the handler set
// for them as they arrive. Replies to ids no one waits for and events of
// sessions no one knows are dropped. Commands wait in one outbox and leave
// whole, in order, while any call or wait pumps the pipe.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
  // queue; an empty handler removes it. The handler runs inside whatever
  // call or wait is pumping the pipe, so it may only Post.
  void OnEvent(const std::string& sessionId, std::string method,
               EventHandler handler);
  // Sends a command without waiting for its reply; the reply, error or
  // not, is dropped. Commands leave in the order they were sent or posted,
  // never interleaved with another command's bytes. What the pipe does not
  // take at once leaves while the next call or wait pumps it.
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

  // Waits until something happens or the deadline passes: reads and
  // dispatches what the browser sent, writes what the outbox holds, notes
  // the browser's end. An error means the connection is unusable.
  drawio::Error Pump(Deadline deadline);
  drawio::Error ReadAvailable();
  // Writes from the outbox until it is empty or the pipe is full.
  drawio::Error WriteSome();
  // One write of `out`; `written` is how much went (0 when the pipe is
  // full).
  drawio::Error WriteOnce(std::string_view out, size_t& written);
  // Puts a command in the outbox and gives its id; checks the session.
  drawio::Result<int64_t> Enqueue(const std::string& sessionId,
                                  const std::string& method,
                                  nlohmann::json params);
  void Dispatch(DevToolsMessage msg, size_t bytes);
  // Gives an event to its handler; false when it has none.
  bool Handle(const DevToolsMessage& msg);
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
  FrameReader reader_;
  std::string product_;
  int64_t nextId_ = 1;
  int64_t awaited_ = 0;  // the id of the command being waited for
  std::optional<DevToolsMessage> reply_;
  std::map<std::string, Session, std::less<>> sessions_;
  // Per session (empty: the browser's), per method.
  std::map<std::string, std::map<std::string, EventHandler, std::less<>>,
           std::less<>>
      handlers_;
  std::deque<Outgoing> outbox_;
  size_t frontSent_ = 0;  // how much of outbox_.front() has been written
  drawio::Error broken_;  // once set, every call fails with it
};

}  // namespace pagecast::browser
