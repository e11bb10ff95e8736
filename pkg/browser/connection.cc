#include "browser/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>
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
// sending still lets the reader see the browser's end and its stop.
constexpr int kReadsPerPump = 64;
// How long Close waits for the browser to go after Browser.close.
constexpr double kCloseSeconds = 5.0;

Deadline Earlier(Deadline a, Deadline b) {
  return a < b ? a : b;
}

// Waits on `cv` until notified or `deadline`; a deadline of no limit waits
// without one (wait_until would overflow converting it).
void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               Deadline deadline) {
  if (deadline == Deadline::max()) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, deadline);
  }
}

// The signals the reader thread leaves to the others: it has no handler to
// run, and a front end's handlers must interrupt its own thread's calls.
void BlockSignalsOfThisThread() {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
    sigdelset(&all, fault);
  }
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
  conn->wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!conn->wake_) {
    Error err = drawio::TextError("eventfd: " + drawio::ErrnoText(errno));
    (void)conn->End();  // the start's failure is what the caller is told
    return {{}, err};
  }
  conn->StartReader();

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
  {
    const std::lock_guard noting(conn->groupMu_);
    conn->group_.AdoptStrays();
  }
  return {std::move(conn), {}};
}

Connection::~Connection() {
  (void)End();  // a destructor has no one to tell
}

void Connection::StartReader() {
  readerThread_ = std::thread([this] {
    BlockSignalsOfThisThread();
    ReadLoop();
  });
}

void Connection::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can fail here.
  (void)!write(wake_.Get(), &one, sizeof one);
}

void Connection::StopReader() {
  if (!readerThread_.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  readerThread_.join();
}

void Connection::ReadLoop() {
  // Without a pidfd the main process's end is looked for now and then.
  const int millis = group_.ExitFd() < 0 ? 50 : -1;
  while (Pump(millis)) {
  }
}

bool Connection::Pump(int millis) {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {fromBrowser_.Get(), POLLIN, 0};
  fds[n++] = {wake_.Get(), POLLIN, 0};
  int exitAt = -1;
  if (group_.ExitFd() >= 0) {
    exitAt = static_cast<int>(n);
    fds[n++] = {group_.ExitFd(), POLLIN, 0};
  }
  int writeAt = -1;
  {
    const std::lock_guard lock(mu_);
    if (stopping_ || broken_) {
      return false;
    }
    if (!outbox_.empty()) {
      writeAt = static_cast<int>(n);
      fds[n++] = {toBrowser_.Get(), POLLOUT, 0};
    }
  }
  const int rc = poll(fds, n, millis);
  if (rc < 0) {
    if (errno == EINTR) {
      return true;
    }
    const std::lock_guard lock(mu_);
    (void)Broken(drawio::TextError("poll: " + drawio::ErrnoText(errno)));
    return false;
  }
  if (fds[1].revents != 0) {
    uint64_t count = 0;
    (void)!read(wake_.Get(), &count, sizeof count);
  }
  if (fds[0].revents != 0) {
    if (ReadAvailable()) {
      return false;
    }
  }
  if (writeAt >= 0 && fds[writeAt].revents != 0) {
    const std::lock_guard lock(mu_);
    if (WriteSome()) {
      return false;
    }
  }
  if (exitAt >= 0 ? fds[exitAt].revents != 0 : group_.Exited()) {
    {
      const std::lock_guard noting(groupMu_);
      group_.AdoptStrays();  // before they notice and go
    }
    // What it wrote before it went still counts.
    if (ReadAvailable()) {
      return false;
    }
    const std::lock_guard lock(mu_);
    (void)Broken(GoneError("the browser ended (" + group_.ExitText() + ")"));
    return false;
  }
  return true;
}

Error Connection::ReadAvailable() {
  char buf[65536];
  std::vector<std::string> frames;
  for (int reads = 0; reads < kReadsPerPump; ++reads) {
    const ssize_t n = read(fromBrowser_.Get(), buf, sizeof buf);
    if (n > 0) {
      Error err =
          reader_.Feed(std::string_view(buf, static_cast<size_t>(n)), frames);
      std::unique_lock lock(mu_);
      for (std::string& frame : frames) {
        auto msg = ParseDevToolsMessage(frame);
        if (msg.err) {
          return Broken(msg.err);
        }
        Dispatch(std::move(msg.value), frame.size(), lock);
      }
      frames.clear();
      if (err) {
        return Broken(err);
      }
      continue;
    }
    if (n == 0) {
      const std::lock_guard lock(mu_);
      return Broken(GoneError("the browser closed the DevTools pipe"));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      return {};
    }
    const std::lock_guard lock(mu_);
    return Broken(drawio::TextError("read from the browser: " +
                                    drawio::ErrnoText(errno)));
  }
  return {};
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
  std::unique_lock lock(mu_);
  auto queued = Enqueue(sessionId, name, std::move(params));
  if (queued.err) {
    return {{}, queued.err};
  }
  const int64_t id = queued.value;
  waiting_[id];
  (void)WriteSome();  // seen in broken_
  if (!outbox_.empty()) {
    Wake();  // the reader writes the rest once the pipe takes it
  }
  for (;;) {
    const auto mine = waiting_.find(id);
    if (mine->second) {
      DevToolsMessage reply = std::move(*mine->second);
      waiting_.erase(mine);
      if (reply.failed) {
        return {{}, drawio::TextError(name + ": " + reply.error)};
      }
      return {std::move(reply.payload), {}};
    }
    Error failed;
    if (!sessionId.empty()) {
      const auto session = sessions_.find(sessionId);
      if (session == sessions_.end()) {
        failed = GoneError("the tab was closed");
      } else if (session->second.gone) {
        failed = session->second.gone;
      }
    }
    if (!failed && broken_) {
      failed = broken_;
    }
    if (failed) {
      waiting_.erase(mine);
      return {{}, Prefixed(failed, name)};
    }
    if (Clock::now() >= deadline) {
      waiting_.erase(mine);
      const auto unsent =
          std::find_if(outbox_.begin(), outbox_.end(),
                       [&](const Outgoing& o) { return o.id == id; });
      if (unsent == outbox_.begin() && frontSent_ > 0) {
        // Half a command is in the pipe; nothing sent after it would make
        // sense to the browser.
        (void)Broken(TimeoutError(
            "the DevTools pipe was left in the middle of a command"));
      } else if (unsent != outbox_.end()) {
        outbox_.erase(unsent);  // never sent: the caller was told it failed
      }
      return {{}, TimeoutError(name + ": no reply within the time limit")};
    }
    WaitUntil(changed_, lock, deadline);
  }
}

Error Connection::Post(const std::string& sessionId, std::string_view method,
                       json params) {
  const std::lock_guard lock(mu_);
  auto queued = Enqueue(sessionId, std::string(method), std::move(params));
  if (queued.err) {
    return queued.err;
  }
  // As much as the pipe takes now; a handler's answer must not wait for
  // the next round of poll.
  Error err = WriteSome();
  if (!err && !outbox_.empty()) {
    Wake();
  }
  return err;
}

void Connection::OnEvent(const std::string& sessionId, std::string method,
                         EventHandler handler) {
  const std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  for (;;) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) {
      return {{}, drawio::TextError(what + ": no such session")};
    }
    Session& session = it->second;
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
    WaitUntil(changed_, lock, deadline);
  }
}

std::vector<json> Connection::TakeEvents(const std::string& sessionId,
                                         std::string_view method) {
  std::vector<json> out;
  const std::lock_guard lock(mu_);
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
  const std::lock_guard lock(mu_);
  sessions_[sessionId].targetId = targetId;
}

void Connection::DropSession(const std::string& sessionId) {
  std::unique_lock lock(mu_);
  sessions_.erase(sessionId);
  handlers_.erase(sessionId);
  changed_.notify_all();  // a call still waiting in it fails
  // A handler of the session that runs now (it may use the Tab) ends
  // before the Tab goes; the reader itself never waits for itself.
  if (std::this_thread::get_id() != readerThread_.get_id()) {
    changed_.wait(lock, [&] { return dispatching_ != sessionId; });
  }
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

void Connection::Dispatch(DevToolsMessage msg, size_t bytes,
                          std::unique_lock<std::mutex>& lock) {
  if (msg.kind == DevToolsMessage::Kind::kReply) {
    const auto it = waiting_.find(msg.id);
    if (it != waiting_.end() && !it->second) {
      it->second = std::move(msg);
      changed_.notify_all();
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
    changed_.notify_all();
    if (const EventHandler handler = HandlerOf(msg)) {
      RunHandler(handler, msg, lock);
    }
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
  if (const EventHandler handler = HandlerOf(msg)) {
    changed_.notify_all();
    RunHandler(handler, msg, lock);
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
  changed_.notify_all();
}

void Connection::RunHandler(const EventHandler& handler,
                            const DevToolsMessage& msg,
                            std::unique_lock<std::mutex>& lock) {
  // Unlocked, so that the handler may Post; the reader is the only thread
  // that dispatches, so events still reach handlers in order.
  dispatching_ = msg.sessionId;
  lock.unlock();
  handler(msg.payload);
  lock.lock();
  dispatching_.clear();
  changed_.notify_all();
}

EventHandler Connection::HandlerOf(const DevToolsMessage& msg) const {
  const auto session = handlers_.find(msg.sessionId);
  if (session == handlers_.end()) {
    return {};
  }
  const auto it = session->second.find(msg.method);
  if (it == session->second.end()) {
    return {};
  }
  // A copy, so that the handler stays whole whatever is done to the map.
  return it->second;
}

bool Connection::Usable() const {
  const std::lock_guard lock(mu_);
  return !broken_;
}

Error Connection::Broken(Error err) {
  if (!broken_) {
    broken_ = std::move(err);
    changed_.notify_all();
  }
  return broken_;
}

Error Connection::Close(Deadline deadline) {
  if (pid_ <= 0 || !toBrowser_) {
    return End();
  }
  const Deadline limit = Earlier(deadline, DeadlineAfter(kCloseSeconds));
  {
    const std::lock_guard noting(groupMu_);
    group_.AdoptStrays();  // while the browser's helpers still run
  }
  Error err;
  bool usable = false;
  {
    const std::lock_guard lock(mu_);
    usable = !broken_;
  }
  if (usable) {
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
  StopReader();
  // Closing our ends first lets the browser see the pipe go and quit on
  // its own while TERM is on its way.
  {
    const std::lock_guard lock(mu_);
    toBrowser_.Reset();
    fromBrowser_.Reset();
    wake_.Reset();
    (void)Broken(GoneError("the browser was closed"));
  }
  Error ended;
  {
    const std::lock_guard ending(groupMu_);
    ended = group_.End();
  }
  return drawio::JoinErrors({ended, dir_.Remove(), shortTmp_.Remove()});
}

}  // namespace pagecast::browser
