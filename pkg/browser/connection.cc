#include "browser/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "browser/chromium_command.h"
#include "browser/errors.h"
#include "browser/profile_preferences.h"

namespace pagecast::browser {
namespace {

using drawio::Error;
using nlohmann::json;

// What a pipe is enlarged to when the kernel allows it, so that a big
// command or reply needs fewer rounds of poll.
constexpr int kPipeBytes = 1 << 20;
// The most read() calls one Pump makes, so that a browser that never stops
// sending still lets the caller see its deadline.
constexpr int kReadsPerPump = 64;
// How long Close waits for the browser to go after Browser.close.
constexpr double kCloseSeconds = 5.0;

Deadline Earlier(Deadline a, Deadline b) {
  return a < b ? a : b;
}

// Milliseconds until `deadline` for poll: -1 for no limit, at most `cap`
// when cap is not negative.
int PollMillis(Deadline deadline, int cap) {
  long long ms = -1;
  if (deadline != Deadline::max()) {
    const auto left = deadline - Clock::now();
    ms = left.count() <= 0
             ? 0
             : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ms = std::min<long long>(ms, INT_MAX);
  }
  if (cap >= 0 && (ms < 0 || ms > cap)) {
    ms = cap;
  }
  return static_cast<int>(ms);
}

Error MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    return drawio::PathError("mkdir", path, errno);
  }
  return {};
}

// Moves a descriptor meant for the child to 10 or above, so that placing
// it at 1, 3 or 4 cannot overwrite another one on the way.
Error MoveAbove(drawio::UniqueFd& fd) {
  drawio::UniqueFd moved(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 10));
  if (!moved) {
    return drawio::TextError("fcntl F_DUPFD_CLOEXEC: " +
                             drawio::ErrnoText(errno));
  }
  fd = std::move(moved);
  return {};
}

// A pipe whose ends close on exec, our end non-blocking.
Error MakePipe(bool childReads, drawio::UniqueFd& ours,
               drawio::UniqueFd& childs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return drawio::TextError("pipe: " + drawio::ErrnoText(errno));
  }
  drawio::UniqueFd readEnd(fds[0]);
  drawio::UniqueFd writeEnd(fds[1]);
  childs = std::move(childReads ? readEnd : writeEnd);
  if (Error err = MoveAbove(childs)) {
    return err;
  }
  ours = std::move(childReads ? writeEnd : readEnd);
  // Fewer rounds of poll, where the kernel allows it; the default works too.
  (void)fcntl(ours.Get(), F_SETPIPE_SZ, kPipeBytes);
  const int flags = fcntl(ours.Get(), F_GETFL);
  if (flags < 0 || fcntl(ours.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return drawio::TextError("fcntl O_NONBLOCK: " + drawio::ErrnoText(errno));
  }
  return {};
}

}  // namespace

drawio::Result<std::unique_ptr<Connection>> Connection::Start(
    const std::string& program, Deadline deadline) {
  std::unique_ptr<Connection> conn(new Connection());
  auto dir = TempDir::Make("pagecast-chromium");
  if (dir.err) {
    return {{}, dir.err};
  }
  conn->dir_ = std::move(dir.value);
  const std::string profile = conn->dir_.Path() + "/profile";
  std::string tmp = conn->dir_.Path() + "/tmp";
  Error made = MakeFolder(tmp);
  // Chromium's singleton socket lives in TMPDIR, and a socket's path is
  // short: when the caller's TMPDIR is deep, the browser's is a folder of
  // its own in /tmp.
  if (!LeavesRoomForSocket(tmp)) {
    auto shortTmp = TempDir::MakeIn("/tmp", "pagecast-chromium");
    if (shortTmp.err) {
      return {{}, shortTmp.err};
    }
    conn->shortTmp_ = std::move(shortTmp.value);
    tmp = conn->shortTmp_.Path();
  }
  drawio::UniqueFd childCommands;
  drawio::UniqueFd childReplies;
  Error profiled = MakeFolder(profile);
  if (!profiled) {
    profiled = WriteProfilePreferences(profile);
  }
  for (const Error& err :
       {made, profiled, MakePipe(true, conn->toBrowser_, childCommands),
        MakePipe(false, conn->fromBrowser_, childReplies)}) {
    if (err) {
      return {{}, err};
    }
  }
  SpawnRequest request;
  request.path = program;
  request.argv = ChromiumArgs(program, profile);
  request.env = ChromiumEnv(tmp, conn->dir_.Path() + "/crash");
  // Every process of the browser inherits that TMPDIR; it tells the
  // helpers that leave the group (the crash handler) from other children.
  request.marker = "TMPDIR=" + tmp;
  request.commandFd = childCommands.Get();
  request.replyFd = childReplies.Get();
  // The browser's own chatter goes nowhere unless a log is asked for.
  drawio::UniqueFd log;
  if (const char* logPath = getenv("PAGECAST_RENDER_LOG");
      logPath != nullptr && logPath[0] != '\0') {
    log.Reset(open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log) {
      return {{},
              drawio::PathError("open PAGECAST_RENDER_LOG", logPath, errno)};
    }
    if (Error err = MoveAbove(log)) {
      return {{}, err};
    }
    request.outputFd = log.Get();
  }
  auto group = ProcessGroup::Spawn(request);
  if (group.err) {
    return {{}, group.err};
  }
  conn->group_ = std::move(group.value);
  conn->pid_ = conn->group_.Pid();
  // Only the browser holds its ends now, so its end shows as the pipe's.
  childCommands.Reset();
  childReplies.Reset();
  log.Reset();

  auto version = conn->Call("", "Browser.getVersion", json::object(), deadline);
  Error err = version.err;
  if (!err) {
    const auto product = version.value.find("product");
    if (product != version.value.end() && product->is_string()) {
      conn->product_ = product->get<std::string>();
    } else {
      err =
          drawio::TextError("Browser.getVersion: the answer names no product");
    }
  }
  if (err) {
    // A program that ended at once says more by how it ended.
    if (IsBrowserGone(err) &&
        conn->group_.WaitExit(Earlier(deadline, DeadlineAfter(0.5)))) {
      err = GoneError(
          "the browser ended before it answered on the DevTools pipe (" +
          conn->group_.ExitText() + ")");
    }
    err = Prefixed(err, "start " + program);
    (void)conn->End();  // the start's failure is what the caller is told
    return {{}, err};
  }
  // The crash handler has left the group by now; it is noted while it
  // still shows whose it is.
  conn->group_.AdoptStrays();
  return {std::move(conn), {}};
}

Connection::~Connection() {
  (void)End();  // a destructor has no one to tell
}

drawio::Result<int64_t> Connection::Enqueue(const std::string& sessionId,
                                            const std::string& method,
                                            json params) {
  if (broken_) {
    return {0, Prefixed(broken_, method)};
  }
  if (!sessionId.empty() && sessions_.find(sessionId) == sessions_.end()) {
    return {0, drawio::TextError(method + ": no such session")};
  }
  const int64_t id = nextId_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) {
    msg["sessionId"] = sessionId;
  }
  // A text that is not UTF-8 would make dump throw; it is replaced instead,
  // as the browser would not take it either.
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  outbox_.push_back({id, std::move(text)});
  return {id, {}};
}

drawio::Result<json> Connection::Call(const std::string& sessionId,
                                      std::string_view method, json params,
                                      Deadline deadline) {
  const std::string name(method);
  auto queued = Enqueue(sessionId, name, std::move(params));
  if (queued.err) {
    return {{}, queued.err};
  }
  const int64_t id = queued.value;
  Session* session = nullptr;
  if (!sessionId.empty()) {
    session = &sessions_.find(sessionId)->second;
  }
  awaited_ = id;
  reply_.reset();
  for (;;) {
    if (reply_) {
      break;
    }
    if (session != nullptr && session->gone) {
      awaited_ = 0;
      return {{}, Prefixed(session->gone, name)};
    }
    if (broken_) {
      awaited_ = 0;
      return {{}, Prefixed(broken_, name)};
    }
    if (Clock::now() >= deadline) {
      awaited_ = 0;
      Error err = TimeoutError(name + ": no reply within the time limit");
      const auto mine =
          std::find_if(outbox_.begin(), outbox_.end(),
                       [&](const Outgoing& o) { return o.id == id; });
      if (mine == outbox_.begin() && frontSent_ > 0) {
        // Half a command is in the pipe; nothing sent after it would make
        // sense to the browser.
        broken_ = TimeoutError(
            "the DevTools pipe was left in the middle of a command");
      } else if (mine != outbox_.end()) {
        outbox_.erase(mine);  // never sent: the caller was told it failed
      }
      return {{}, err};
    }
    (void)Pump(deadline);  // seen in broken_
  }
  awaited_ = 0;
  DevToolsMessage reply = std::move(*reply_);
  reply_.reset();
  if (reply.failed) {
    return {{}, drawio::TextError(name + ": " + reply.error)};
  }
  return {std::move(reply.payload), {}};
}

Error Connection::Post(const std::string& sessionId, std::string_view method,
                       json params) {
  auto queued = Enqueue(sessionId, std::string(method), std::move(params));
  if (queued.err) {
    return queued.err;
  }
  // As much as the pipe takes now; a handler's answer must not wait for
  // the next round of poll.
  return WriteSome();
}

void Connection::OnEvent(const std::string& sessionId, std::string method,
                         EventHandler handler) {
  if (handler) {
    handlers_[sessionId][std::move(method)] = std::move(handler);
    return;
  }
  const auto it = handlers_.find(sessionId);
  if (it != handlers_.end()) {
    it->second.erase(method);
    if (it->second.empty()) {
      handlers_.erase(it);
    }
  }
}

json Connection::Take(Session& session,
                      const std::deque<Event>::iterator& event) {
  json params = std::move(event->params);
  session.queuedBytes -= event->bytes;
  session.events.erase(event);
  return params;
}

std::optional<json> Connection::TakeEvent(Session& session,
                                          std::string_view method) {
  const auto it =
      std::find_if(session.events.begin(), session.events.end(),
                   [&](const Event& e) { return e.method == method; });
  if (it == session.events.end()) {
    return std::nullopt;
  }
  return Take(session, it);
}

drawio::Result<json> Connection::WaitEvent(const std::string& sessionId,
                                           std::string_view method,
                                           Deadline deadline) {
  const std::string what = "waiting for " + std::string(method);
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) {
    return {{}, drawio::TextError(what + ": no such session")};
  }
  Session& session = it->second;
  for (;;) {
    if (auto params = TakeEvent(session, method)) {
      return {std::move(*params), {}};
    }
    if (session.gone) {
      return {{}, Prefixed(session.gone, what)};
    }
    if (broken_) {
      return {{}, Prefixed(broken_, what)};
    }
    if (Clock::now() >= deadline) {
      return {{},
              TimeoutError(what + ": it did not come within the time limit")};
    }
    (void)Pump(deadline);  // seen in broken_
  }
}

std::vector<json> Connection::TakeEvents(const std::string& sessionId,
                                         std::string_view method) {
  std::vector<json> out;
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) {
    return out;
  }
  Session& session = it->second;
  std::deque<Event> kept;
  for (Event& e : session.events) {
    if (e.method == method) {
      out.push_back(std::move(e.params));
      session.queuedBytes -= e.bytes;
    } else {
      kept.push_back(std::move(e));
    }
  }
  session.events = std::move(kept);
  return out;
}

void Connection::AddSession(const std::string& sessionId,
                            const std::string& targetId) {
  sessions_[sessionId].targetId = targetId;
}

void Connection::DropSession(const std::string& sessionId) {
  sessions_.erase(sessionId);
  handlers_.erase(sessionId);
}

Error Connection::Pump(Deadline deadline) {
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {fromBrowser_.Get(), POLLIN, 0};
  int exitAt = -1;
  if (group_.ExitFd() >= 0) {
    exitAt = static_cast<int>(n);
    fds[n++] = {group_.ExitFd(), POLLIN, 0};
  }
  int writeAt = -1;
  if (!outbox_.empty()) {
    writeAt = static_cast<int>(n);
    fds[n++] = {toBrowser_.Get(), POLLOUT, 0};
  }
  // Without a pidfd the main process's end is looked for now and then.
  const int rc = poll(fds, n, PollMillis(deadline, exitAt < 0 ? 50 : -1));
  if (rc < 0) {
    if (errno == EINTR) {
      return {};
    }
    return Broken(drawio::TextError("poll: " + drawio::ErrnoText(errno)));
  }
  if (fds[0].revents != 0) {
    if (Error err = ReadAvailable()) {
      return err;
    }
  }
  if (writeAt >= 0 && fds[writeAt].revents != 0) {
    if (Error err = WriteSome()) {
      return err;
    }
  }
  if (exitAt >= 0 ? fds[exitAt].revents != 0 : group_.Exited()) {
    group_.AdoptStrays();  // before they notice and go
    // What it wrote before it went still counts.
    if (Error err = ReadAvailable()) {
      return err;
    }
    return Broken(GoneError("the browser ended (" + group_.ExitText() + ")"));
  }
  return {};
}

Error Connection::ReadAvailable() {
  if (broken_) {
    return broken_;
  }
  char buf[65536];
  std::vector<std::string> frames;
  for (int reads = 0; reads < kReadsPerPump; ++reads) {
    const ssize_t n = read(fromBrowser_.Get(), buf, sizeof buf);
    if (n > 0) {
      Error err =
          reader_.Feed(std::string_view(buf, static_cast<size_t>(n)), frames);
      for (std::string& frame : frames) {
        auto msg = ParseDevToolsMessage(frame);
        if (msg.err) {
          return Broken(msg.err);
        }
        Dispatch(std::move(msg.value), frame.size());
      }
      frames.clear();
      if (err) {
        return Broken(err);
      }
      continue;
    }
    if (n == 0) {
      return Broken(GoneError("the browser closed the DevTools pipe"));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      return {};
    }
    return Broken(drawio::TextError("read from the browser: " +
                                    drawio::ErrnoText(errno)));
  }
  return {};
}

Error Connection::WriteSome() {
  if (broken_) {
    return broken_;
  }
  while (!outbox_.empty()) {
    const std::string& text = outbox_.front().text;
    const std::string_view rest = std::string_view(text).substr(frontSent_);
    size_t written = 0;
    if (Error err = WriteOnce(rest, written)) {
      return err;
    }
    if (written < rest.size()) {
      frontSent_ += written;
      return {};  // the pipe is full for now
    }
    outbox_.pop_front();
    frontSent_ = 0;
  }
  return {};
}

Error Connection::WriteOnce(std::string_view out, size_t& written) {
  written = 0;
  // A browser gone mid-write must fail the call, not raise SIGPIPE in the
  // caller: the signal is blocked for the write, and one it raised is
  // taken back before the mask returns.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = write(toBrowser_.Get(), out.data(), out.size());
  const int errnum = errno;
  if (n < 0 && errnum == EPIPE && !wasPending) {
    const timespec now{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n >= 0) {
    written = static_cast<size_t>(n);
    return {};
  }
  if (errnum == EAGAIN || errnum == EINTR) {
    return {};
  }
  if (errnum == EPIPE) {
    return Broken(GoneError("the browser closed the DevTools pipe"));
  }
  return Broken(
      drawio::TextError("write to the browser: " + drawio::ErrnoText(errnum)));
}

void Connection::Dispatch(DevToolsMessage msg, size_t bytes) {
  if (msg.kind == DevToolsMessage::Kind::kReply) {
    if (awaited_ != 0 && msg.id == awaited_) {
      reply_ = std::move(msg);
    }
    return;
  }
  if (msg.kind != DevToolsMessage::Kind::kEvent) {
    return;
  }
  if (msg.sessionId.empty()) {
    // The browser's own session tells of tabs that went away.
    auto text = [&](const char* key) {
      const auto v = msg.payload.find(key);
      return v != msg.payload.end() && v->is_string() ? v->get<std::string>()
                                                      : std::string();
    };
    if (msg.method == "Target.detachedFromTarget") {
      const auto it = sessions_.find(text("sessionId"));
      if (it != sessions_.end() && !it->second.gone) {
        it->second.gone = GoneError("the tab was detached");
      }
    } else if (msg.method == "Target.targetCrashed" ||
               msg.method == "Target.targetDestroyed") {
      const std::string target = text("targetId");
      for (auto& [id, session] : sessions_) {
        if (!target.empty() && session.targetId == target && !session.gone) {
          session.gone = GoneError(msg.method == "Target.targetCrashed"
                                       ? "the tab crashed"
                                       : "the tab was closed");
        }
      }
    }
    (void)Handle(msg);
    return;
  }
  const auto it = sessions_.find(msg.sessionId);
  if (it == sessions_.end()) {
    return;
  }
  Session& session = it->second;
  if (msg.method == "Inspector.targetCrashed" && !session.gone) {
    session.gone = GoneError("the tab crashed");
  } else if (msg.method == "Inspector.detached" && !session.gone) {
    session.gone = GoneError("the tab was detached");
  }
  if (Handle(msg)) {
    return;
  }
  session.events.push_back(
      {std::move(msg.method), std::move(msg.payload), bytes});
  session.queuedBytes += bytes;
  while (session.events.size() > 1 &&
         (session.events.size() > kMaxQueuedEvents ||
          session.queuedBytes > kMaxQueuedBytes)) {
    (void)Take(session, session.events.begin());  // the oldest goes unread
  }
}

bool Connection::Handle(const DevToolsMessage& msg) {
  const auto session = handlers_.find(msg.sessionId);
  if (session == handlers_.end()) {
    return false;
  }
  const auto it = session->second.find(msg.method);
  if (it == session->second.end()) {
    return false;
  }
  // A copy, so that the handler stays whole whatever it does to the map.
  const EventHandler handler = it->second;
  handler(msg.payload);
  return true;
}

Error Connection::Broken(Error err) {
  if (!broken_) {
    broken_ = std::move(err);
  }
  return broken_;
}

Error Connection::Close(Deadline deadline) {
  if (pid_ <= 0 || !toBrowser_) {
    return End();
  }
  const Deadline limit = Earlier(deadline, DeadlineAfter(kCloseSeconds));
  group_.AdoptStrays();  // while the browser's helpers still run
  Error err;
  if (!broken_) {
    auto closed = Call("", "Browser.close", json::object(), limit);
    // The browser may well go before it answers.
    if (closed.err && !IsBrowserGone(closed.err)) {
      err = closed.err;
    }
  }
  group_.WaitExit(limit);
  return drawio::JoinErrors({err, End()});
}

Error Connection::End() {
  // Closing our ends first lets the browser see the pipe go and quit on
  // its own while TERM is on its way.
  toBrowser_.Reset();
  fromBrowser_.Reset();
  (void)Broken(GoneError("the browser was closed"));
  Error ended = group_.End();
  return drawio::JoinErrors({ended, dir_.Remove(), shortTmp_.Remove()});
}

}  // namespace pagecast::browser
