#include "cmd/pagecast-render/render_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "browser/browser.h"
#include "browser/proc_info.h"
#include "cmd/pagecast-render/command.h"
#include "cmd/pagecast-render/protocol.h"
#include "cmd/pagecast-render/server_temp.h"
#include "cmd/pagecast-render/tab_pool.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"
#include "render/status.h"
#include "render/webapp.h"
#include "render/webapp_version.h"

namespace pagecast::render {
namespace {

using browser::Clock;
using drawio::Error;
using drawio::UniqueFd;

// The bytes of requests that all connections together may hold: two of
// the largest requests.
constexpr size_t kRequestBudgetBytes = 2 * kMaxRequestBytes;
// How long an answer may take to leave when the client does not read it.
constexpr double kSendSeconds = 30;
// Connections served at once; more wait in the listen queue.
constexpr size_t kMaxConnections = 512;
// How often the program, the browser and the web application are looked at.
constexpr auto kCheckEvery = std::chrono::seconds(1);

// The last signal taken, 0 for none.
std::atomic<int> gSignal{0};
int gWakeFd = -1;  // the write end of the self-pipe

// Stores the signal before it writes the byte, so that the loop the byte wakes finds the signal
// set. Without the byte, a signal that lands just before poll would go unseen until the poll times
// out.
void OnSignal(int sig) {
  gSignal.store(sig);
  const char c = 's';
  (void)!write(gWakeFd, &c, 1);
}

// The line is put together first and written with one call, so that threads do not log it piece by
// piece.
void Log(const std::string& text) {
  const std::string line =
      "pagecast-render server " + std::to_string(getpid()) + ": " + text + "\n";
  (void)!write(2, line.data(), line.size());
}

Message BadRequest(const std::string& why) {
  return Encode(
      Reply{kBadUsage, {"the render server refused a request: " + why}});
}

Message Stopped() {
  return Encode(Reply{kPageFailed, {kStoppedText}});
}

// Watches a client's connection while its request runs, and calls
// `onGone` once when the client closes it: the request is abandoned. The
// client sends nothing after its request, so anything readable is the end
// (or bytes it should not send, after which the watch ends).
class ClientWatch {
 public:
  ClientWatch(int conn, std::function<void()> onGone)
      : onGone_(std::move(onGone)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;  // no watch: the request runs to its end, as before
    }
    stopRead_.Reset(fds[0]);
    stopWrite_.Reset(fds[1]);
    thread_ = std::thread([this, conn] { Watch(conn); });
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() {
    if (thread_.joinable()) {
      const char c = 'x';
      (void)!write(stopWrite_.Get(), &c, 1);
      thread_.join();
    }
  }
  bool Gone() const { return gone_.load(); }

 private:
  void Watch(int conn) {
    for (;;) {
      pollfd p[2] = {{conn, POLLIN | POLLRDHUP, 0},
                     {stopRead_.Get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (p[1].revents != 0) {
        return;
      }
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        char c = 0;
        if (recv(conn, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
          return;  // bytes after the request: no longer watched
        }
      }
      gone_.store(true);
      onGone_();
      return;
    }
  }

  std::function<void()> onGone_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

class Server {
 public:
  Server(const ServerSettings& s, Webapp webapp)
      : settings_(s),
        webapp_(std::move(webapp)),
        pool_(s.id.chromium, webapp_, s.tabs),
        lastRequest_(Clock::now()) {}

  Error Setup();
  int Run();

 private:
  struct Worker {
    std::thread thread;
    // Shared with the thread, which may set it before the Worker is even in the list.
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Serve(UniqueFd conn);
  // The reply to what was read on `conn`.
  Message Answer(drawio::Result<Message> message, int conn);
  Message Render(RenderRequest request, int conn);
  Message Status() const;
  Message Stop();
  void Wake() const;
  void Accept();
  void JoinFinished(bool all);
  void Withdraw();
  // Why the server should end now, or empty.
  std::string EndReason();

  const ServerSettings settings_;
  const Webapp webapp_;
  TabPool pool_;
  ByteBudget budget_{kRequestBudgetBytes};
  UniqueFd listen_{kListenFd};
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  // Taken once in Setup; any later difference from them ends the server.
  std::vector<FileStamp> stamps_;
  FileStamp socketStamp_;
  // Touched by the main thread alone, so it needs no lock.
  Clock::time_point lastCheck_ = Clock::now();
  const Clock::time_point started_ = Clock::now();

  mutable std::mutex mu_;
  Clock::time_point lastRequest_;
  size_t rendering_ = 0;
  uint64_t pages_ = 0;
  uint64_t requests_ = 0;
  std::atomic<bool> stop_{false};
  std::list<Worker> workers_;
  // The connections whose request is still being read, which a stop
  // shuts for reading so that their workers end at once.
  std::set<int> reading_;
};

Error Server::Setup() {
  int fds[2];
  // Non-blocking, so that a full pipe cannot hold up the signal handler or a worker, and so that
  // the loop in Run that empties it stops when nothing is left. Close-on-exec keeps it out of the
  // browsers.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return drawio::TextError(std::string("pipe: ") + drawio::ErrnoText(errno));
  }
  wakeRead_.Reset(fds[0]);
  wakeWrite_.Reset(fds[1]);
  // Set before the handlers are installed, since they write to it.
  gWakeFd = wakeWrite_.Get();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
  }
  // Writing to a client that has gone then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  int listening = 0;
  socklen_t size = sizeof listening;
  const int flags = fcntl(kListenFd, F_GETFD);
  // SO_ACCEPTCONN is nonzero only for a socket that is listening, so a plain file or a connected
  // socket on this descriptor is turned down here. FD_CLOEXEC keeps the browsers from inheriting
  // the socket.
  if (getsockopt(kListenFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) !=
          0 ||
      listening == 0 || flags < 0 ||
      fcntl(kListenFd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return drawio::TextError("no listening socket on descriptor " +
                             std::to_string(kListenFd));
  }
  (void)fcntl(kListenFd, F_SETFL, fcntl(kListenFd, F_GETFL) | O_NONBLOCK);
  stamps_ = StampsOf(settings_.id);
  socketStamp_ = StampOf(settings_.address.socket);
  return {};
}

// A write that fails on a full pipe loses nothing: the bytes already there wake the loop.
void Server::Wake() const {
  const char c = 'w';
  (void)!write(wakeWrite_.Get(), &c, 1);
}

std::string Server::EndReason() {
  if (const int sig = gSignal.load()) {
    return "signal " + std::to_string(sig);
  }
  if (stop_.load()) {
    return "asked to stop";
  }
  const auto now = Clock::now();
  if (now - lastCheck_ >= kCheckEvery) {
    lastCheck_ = now;
    if (StampsOf(settings_.id) != stamps_) {
      return "its program, browser, web application or fonts changed";
    }
    if (!(StampOf(settings_.address.socket) == socketStamp_)) {
      return "its socket was removed or replaced";
    }
  }
  const std::lock_guard lock(mu_);
  if (workers_.empty() && rendering_ == 0 &&
      std::chrono::duration<double>(now - lastRequest_).count() >=
          settings_.idleSeconds) {
    return "idle for " + SecondsText(settings_.idleSeconds) + " s";
  }
  return "";
}

// Takes the workers out under the lock but joins them without it: a worker locks mu_ while it
// renders, so joining with the lock held could deadlock. With `all`, it also waits for those still
// running.
void Server::JoinFinished(bool all) {
  std::list<Worker> finished;
  {
    const std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        // `it` is advanced before the splice, which moves its node into the other list.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : finished) {
    w.thread.join();
  }
}

void Server::Accept() {
  UniqueFd conn(accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) {
    return;  // EAGAIN, or a client that went before it was taken
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The worker does not take INT, TERM or HUP: they are the main thread's.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&block, sig);
  }
  // A new thread inherits the mask of its creator, so blocking the signals before the thread
  // exists leaves no moment in which it could take one.
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread t([this, done, c = std::move(conn)]() mutable {
    Serve(std::move(c));
    // Set before the wake, so that the loop finds this worker finished and joins it in the same
    // round.
    done->store(true);
    Wake();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const std::lock_guard lock(mu_);
  workers_.push_back({std::move(t), std::move(done)});
}

void Server::Serve(UniqueFd conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != geteuid()) {
    Log("refused a connection of user id " + std::to_string(peer.uid));
    (void)SendMessage(
        conn.Get(),
        Encode(
            Reply{kPageFailed,
                  {"refused: this render server belongs to user id " +
                   std::to_string(geteuid()) + " and serves no other user"}}),
        browser::DeadlineAfter(1));
    return;
  }
  // Held until the answer is sent: a render uses its request's bytes.
  BudgetShare share(&budget_);
  const ReceiveBounds bounds{
      kMaxRequestBytes, browser::DeadlineAfter(settings_.firstByteSeconds),
      browser::DeadlineAfter(settings_.receiveSeconds), &share};
  {
    const std::lock_guard lock(mu_);
    reading_.insert(conn.Get());
  }
  auto message = ReceiveMessage(conn.Get(), bounds);
  {
    const std::lock_guard lock(mu_);
    reading_.erase(conn.Get());
  }
  if (message.err && !stop_.load()) {
    if (IsConnectionLost(message.err)) {
      return;  // the client went; no one to answer
    }
    Log("a bad request: " + message.err.Text());
  }
  const Message reply = Answer(std::move(message), conn.Get());
  if (Error err = SendMessage(conn.Get(), reply,
                              browser::DeadlineAfter(kSendSeconds))) {
    Log("an answer was not delivered: " + err.Text());
  }
}

Message Server::Answer(drawio::Result<Message> message, int conn) {
  if (message.err && stop_.load()) {
    return Stopped();  // read no further: the server stops
  }
  if (message.err && message.err.Record<OverBudgetErr>() != nullptr) {
    // Not the request's fault: others hold the budget now.
    return Encode(Reply{kPageFailed, {message.err.Text()}});
  }
  if (message.err) {
    return BadRequest(message.err.Text());
  }
  auto request = DecodeRequest(std::move(message.value));
  if (request.err) {
    return BadRequest(request.err.Text());
  }
  if (std::holds_alternative<StopRequest>(request.value)) {
    return Stop();  // a second stop is told the same process
  }
  if (stop_.load()) {
    return Stopped();
  }
  if (auto* render = std::get_if<RenderRequest>(&request.value)) {
    return Render(std::move(*render), conn);
  }
  return Status();
}

Message Server::Stop() {
  StopReply r;
  r.pid = getpid();
  if (const auto self = browser::ReadStat(r.pid)) {
    r.startTicks = self->startTicks;
  }
  stop_.store(true);
  pool_.Stop();  // waiting requests end now, and no browser starts
  Wake();
  return Encode(r);
}

Message Server::Status() const {
  const TabPool::Counts c = pool_.Count();
  StatusReply r;
  const std::lock_guard lock(mu_);
  r.pid = getpid();
  r.tabs = c.size;
  r.started = c.started;
  r.busy = c.busy;
  r.browserStarts = c.starts;
  r.requests = requests_;
  r.pages = pages_;
  r.rendering = rendering_;
  r.idle =
      rendering_ > 0
          ? 0.0
          : std::chrono::duration<double>(Clock::now() - lastRequest_).count();
  r.idleLimit = settings_.idleSeconds;
  r.uptime = std::chrono::duration<double>(Clock::now() - started_).count();
  r.program = settings_.id.program;
  r.chromium = settings_.id.chromium;
  r.webapp = settings_.id.webapp;
  r.webappVersion = WebappVersion(webapp_);
  return Encode(r);
}

Message Server::Render(RenderRequest request, int conn) {
  auto command = ReadCommand(request.argv);
  if (command.err) {
    return Encode(Reply{kBadUsage, {command.err.Text()}});
  }
  const double limit = request.timeout;
  const browser::Deadline deadline = browser::DeadlineAfter(limit);
  {
    const std::lock_guard lock(mu_);
    ++rendering_;
    ++requests_;
    lastRequest_ = Clock::now();
  }
  struct Done {
    Server* s;
    ~Done() {
      const std::lock_guard lock(s->mu_);
      --s->rendering_;
      s->lastRequest_ = Clock::now();
    }
  } done{this};

  // The slot in use, which a client that goes has reset at once.
  std::mutex slotMu;
  std::optional<size_t> inUse;
  ClientWatch watch(conn, [&] {
    const std::lock_guard lock(slotMu);
    if (inUse) {
      pool_.Interrupt(*inUse);
    }
  });

  RenderReply reply;
  std::vector<Error> errs;
  // The pages the export page could not draw in full: warned of by the
  // client, before any failure, and kept out of its export cache.
  std::vector<std::string> lines;
  for (size_t f = 0; f < request.files.size() && !watch.Gone(); ++f) {
    RenderRequest::File& file = request.files[f];
    ExportArgs one = command.value.args;
    one.input = file.name;
    std::vector<PageJob> jobs;
    jobs.reserve(file.positions.size());
    for (const size_t p : file.positions) {
      jobs.push_back({p, ""});  // no output: the client has those
    }
    Error err;
    auto slot = pool_.Acquire(deadline);
    if (slot.err) {
      if (slot.err.Record<StatusErr>() != nullptr) {  // busy, or stopping
        err = slot.err;
      } else {
        const StartFailure failed =
            StartFailed(slot.err, settings_.id.chromium, limit);
        Log(failed.line);
        err = StatusError(failed.status, failed.line);
      }
    } else {
      {
        const std::lock_guard lock(slotMu);
        inUse = slot.value;
      }
      if (watch.Gone()) {
        pool_.Interrupt(slot.value);  // gone while the slot was taken
      }
      err = pool_.At(slot.value)
                .ExportDiagram(
                    one, std::move(file.bytes), jobs,
                    [&](const PageJob& job, std::string_view bytes) {
                      reply.outputs.push_back(
                          {f, static_cast<size_t>(&job - jobs.data()),
                           std::string(bytes)});
                      return Error();
                    },
                    deadline,
                    [&](const PageJob& job, const std::string& line) {
                      lines.push_back(line);
                      reply.warned.push_back(
                          {f, static_cast<size_t>(&job - jobs.data())});
                    });
      {
        const std::lock_guard lock(slotMu);
        inUse.reset();
      }
      pool_.Release(slot.value);
    }
    errs.push_back(err);
    const int status = StatusOf(err);
    if (status == kTimedOut || status == kNotInstalled || stop_.load()) {
      break;  // the rest would meet the same end
    }
  }
  if (watch.Gone()) {
    Log("a client went before its answer; its request was ended");
  }
  if (stop_.load()) {
    return Stopped();
  }
  const Error err = drawio::JoinErrors(std::move(errs));
  for (std::string& line : FailureLines(err, limit)) {
    lines.push_back(std::move(line));
  }
  reply.status = StatusOf(err);
  reply.lines = std::move(lines);
  const std::lock_guard lock(mu_);
  pages_ += reply.outputs.size();
  return Encode(std::move(reply));
}

void Server::Withdraw() {
  // Under the start lock, so that a socket a new server bound meanwhile is
  // never removed.
  const UniqueFd lock(
      open(settings_.address.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) {
    // A signal can interrupt the wait for the lock, so it is taken up again.
    while (flock(lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  if (StampOf(settings_.address.socket) == socketStamp_) {
    unlink(settings_.address.socket.c_str());
  }
  listen_.Reset();
}

int Server::Run() {
  Log("serving on " + settings_.address.socket + " with up to " +
      std::to_string(settings_.tabs) + " tabs; the browser is " +
      settings_.id.chromium + ", the web application " + settings_.id.webapp);
  std::string why;
  for (;;) {
    JoinFinished(false);
    why = EndReason();
    if (!why.empty()) {
      break;
    }
    double waitSeconds = 1;
    {
      const std::lock_guard lock(mu_);
      if (workers_.empty() && rendering_ == 0) {
        const double idle =
            std::chrono::duration<double>(Clock::now() - lastRequest_).count();
        waitSeconds = std::min(waitSeconds, settings_.idleSeconds - idle);
      }
    }
    // At the most connections, the rest wait in the listen queue, unpolled.
    bool full = false;
    {
      const std::lock_guard lock(mu_);
      full = workers_.size() >= kMaxConnections;
    }
    pollfd fds[2] = {{wakeRead_.Get(), POLLIN, 0},
                     {full ? -1 : listen_.Get(), POLLIN, 0}};
    const int ms = std::max(0, static_cast<int>(std::ceil(waitSeconds * 1000)));
    if (poll(fds, 2, ms) > 0) {
      if ((fds[0].revents & POLLIN) != 0) {
        char buf[64];
        while (read(wakeRead_.Get(), buf, sizeof buf) > 0) {
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        Accept();
      }
    }
  }
  Log("ends: " + why);
  Withdraw();
  if (gSignal.load() != 0 || stop_.load()) {
    stop_.store(true);  // what is still read is answered as stopped
    const std::lock_guard lock(mu_);
    for (const int fd : reading_) {
      shutdown(fd, SHUT_RD);
    }
  }
  bool inFlight = false;
  {
    const std::lock_guard lock(mu_);
    inFlight = rendering_ > 0;
  }
  if (gSignal.load() != 0 || stop_.load()) {
    pool_.Stop();  // what waits ends now, and no browser starts
    if (inFlight) {
      pool_.KillAll();  // what is in flight fails now
    }
  }
  JoinFinished(true);
  pool_.CloseAll();
  return 0;
}

}  // namespace

namespace {

// The setting `name` in seconds, `otherwise` when unset; at least `least`.
drawio::Result<double> Seconds(const char* name, double otherwise,
                               double least) {
  const char* set = getenv(name);
  if (set == nullptr || *set == '\0') {
    return {otherwise, {}};
  }
  char* end = nullptr;
  errno = 0;
  const double v = strtod(set, &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < least) {
    return {0, drawio::TextError(std::string(name) + " must be a number of " +
                                 (least > 0 ? "seconds above 0" : "seconds"))};
  }
  return {v, {}};
}

// The leftovers of killed servers go, and this one's browsers get a
// folder that the next server can tell is this process's. Without the
// user's private temporary folder (TMPDIR as the client set it), the
// browsers keep the TMPDIR they have.
std::optional<ServerTemp> OwnTemp() {
  const char* tmp = getenv("TMPDIR");
  const std::string own = "pagecast-" + std::to_string(geteuid());
  if (tmp == nullptr || tmp[0] != '/' ||
      std::string_view(tmp).substr(std::string_view(tmp).rfind('/') + 1) !=
          own ||
      drawio::PrivateFolder(tmp)) {
    return std::nullopt;
  }
  const std::string base = tmp;
  Leftovers left = RemoveLeftovers(base);
  for (const std::string& name : left.removed) {
    std::string line = "removed ";
    line += base;
    line += '/';
    line += name;
    line += ", left by a server that no longer runs";
    Log(line);
  }
  for (const Error& err : left.errs) {
    Log(err.Text());
  }
  auto made = ServerTemp::Make(base);
  if (made.err) {
    Log(made.err.Text());
    return std::nullopt;
  }
  setenv("TMPDIR", made.value.Path().c_str(), 1);
  return std::move(made.value);
}

}  // namespace

drawio::Result<double> IdleSeconds() {
  return Seconds("PAGECAST_RENDER_IDLE", 60, 0);
}

drawio::Result<double> ReceiveSeconds() {
  return Seconds("PAGECAST_RENDER_RECEIVE", 30, 1e-3);
}

drawio::Result<double> FirstByteSeconds() {
  return Seconds("PAGECAST_RENDER_FIRST_BYTE", 5, 1e-3);
}

int RunServer(const ServerSettings& settings) {
  // Before any thread: the browsers read TMPDIR when they start.
  const std::optional<ServerTemp> temp = OwnTemp();
  auto webapp = WebappAt(settings.id.webapp);
  if (webapp.err) {
    Log(webapp.err.Text());
    return kNotInstalled;
  }
  Server server(settings, std::move(webapp.value));
  if (Error err = server.Setup()) {
    Log(err.Text());
    return kNotInstalled;
  }
  return server.Run();
}

}  // namespace pagecast::render
