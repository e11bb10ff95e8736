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
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "browser/browser.h"
#include "cmd/pagecast-render/command.h"
#include "cmd/pagecast-render/tab_pool.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/unique_fd.h"
#include "render/status.h"
#include "render/webapp.h"
#include "render/webapp_version.h"

namespace pagecast::render {
namespace {

using browser::Clock;
using drawio::Error;
using drawio::UniqueFd;
using nlohmann::json;

// How long a client may take to send its request once connected.
constexpr double kReceiveSeconds = 30;
// How long an answer may take to leave when the client does not read it.
constexpr double kSendSeconds = 30;
// Connections served at once; more wait in the listen queue.
constexpr size_t kMaxConnections = 512;
// How often the program, the browser and the web application are looked at.
constexpr auto kCheckEvery = std::chrono::seconds(1);

std::atomic<int> gSignal{0};
int gWakeFd = -1;  // the write end of the self-pipe

void OnSignal(int sig) {
  gSignal.store(sig);
  const char c = 's';
  (void)!write(gWakeFd, &c, 1);
}

void Log(const std::string& text) {
  const std::string line =
      "pagecast-render server " + std::to_string(getpid()) + ": " + text + "\n";
  (void)!write(2, line.data(), line.size());
}

Message Reply(int status, std::vector<std::string> lines) {
  Message m;
  m.header = {{"status", status}, {"lines", std::move(lines)}};
  return m;
}

Message BadRequest(const std::string& why) {
  return Reply(kBadUsage, {"the render server refused a request: " + why});
}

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
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Serve(UniqueFd conn);
  Message Handle(Message request);
  Message Render(Message request);
  Message Status() const;
  void Wake() const;
  void Accept();
  void JoinFinished(bool all);
  void Withdraw();
  // Why the server should end now, or empty.
  std::string EndReason();

  const ServerSettings settings_;
  const Webapp webapp_;
  TabPool pool_;
  UniqueFd listen_{kListenFd};
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::vector<FileStamp> stamps_;
  FileStamp socketStamp_;
  Clock::time_point lastCheck_ = Clock::now();
  const Clock::time_point started_ = Clock::now();

  mutable std::mutex mu_;
  Clock::time_point lastRequest_;
  size_t rendering_ = 0;
  uint64_t pages_ = 0;
  uint64_t requests_ = 0;
  std::atomic<bool> stop_{false};
  std::list<Worker> workers_;
};

Error Server::Setup() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return drawio::TextError(std::string("pipe: ") + drawio::ErrnoText(errno));
  }
  wakeRead_.Reset(fds[0]);
  wakeWrite_.Reset(fds[1]);
  gWakeFd = wakeWrite_.Get();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  int listening = 0;
  socklen_t size = sizeof listening;
  const int flags = fcntl(kListenFd, F_GETFD);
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
      return "its program, browser or web application changed";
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

void Server::JoinFinished(bool all) {
  std::list<Worker> finished;
  {
    const std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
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
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread t([this, done, c = std::move(conn)]() mutable {
    Serve(std::move(c));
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
        Reply(kPageFailed,
              {"refused: this render server belongs to user id " +
               std::to_string(geteuid()) + " and serves no other user"}),
        browser::DeadlineAfter(1));
    return;
  }
  auto request = ReceiveMessage(conn.Get(), kMaxRequestBytes,
                                browser::DeadlineAfter(kReceiveSeconds));
  Message reply;
  if (request.err) {
    if (IsConnectionLost(request.err)) {
      return;  // the client went; no one to answer
    }
    Log("a bad request: " + request.err.Text());
    reply = BadRequest(request.err.Text());
  } else {
    reply = Handle(std::move(request.value));
  }
  if (Error err = SendMessage(conn.Get(), reply,
                              browser::DeadlineAfter(kSendSeconds))) {
    Log("an answer was not delivered: " + err.Text());
  }
}

Message Server::Handle(Message request) {
  const auto op = request.header.find("op");
  if (op == request.header.end() || !op->is_string()) {
    return BadRequest("it names no operation");
  }
  if (*op == "render") {
    return Render(std::move(request));
  }
  if (*op == "status") {
    return Status();
  }
  if (*op == "stop") {
    Message m = Reply(0, {});
    m.header["pid"] = getpid();
    stop_.store(true);
    Wake();
    return m;
  }
  return BadRequest("no such operation");
}

Message Server::Status() const {
  const TabPool::Counts c = pool_.Count();
  Message m = Reply(0, {});
  const std::lock_guard lock(mu_);
  m.header.update({
      {"pid", getpid()},
      {"tabs", c.size},
      {"started", c.started},
      {"busy", c.busy},
      {"browserStarts", c.starts},
      {"requests", requests_},
      {"pages", pages_},
      {"rendering", rendering_},
      {"idle", rendering_ > 0
                   ? 0.0
                   : std::chrono::duration<double>(Clock::now() - lastRequest_)
                         .count()},
      {"idleLimit", settings_.idleSeconds},
      {"uptime",
       std::chrono::duration<double>(Clock::now() - started_).count()},
      {"program", settings_.id.program},
      {"chromium", settings_.id.chromium},
      {"webapp", settings_.id.webapp},
      {"webappVersion", WebappVersion(webapp_)},
  });
  return m;
}

// The files of a render request: a name and the positions asked for, one
// part of the request per file.
struct RequestFile {
  std::string name;
  std::vector<PageJob> jobs;  // no output: the client has those
};

drawio::Result<std::vector<RequestFile>> FilesOf(const Message& request) {
  const auto files = request.header.find("files");
  if (files == request.header.end() || !files->is_array() ||
      files->size() != request.parts.size()) {
    return {{}, drawio::TextError("it names no files, or not one per part")};
  }
  std::vector<RequestFile> out;
  for (const json& f : *files) {
    const auto name = f.is_object() ? f.find("file") : f.end();
    const auto positions = f.is_object() ? f.find("positions") : f.end();
    if (name == f.end() || !name->is_string() || positions == f.end() ||
        !positions->is_array()) {
      return {{}, drawio::TextError("a file has no name or no positions")};
    }
    RequestFile file{name->get<std::string>(), {}};
    for (const json& p : *positions) {
      if (!p.is_number_unsigned()) {
        return {{}, drawio::TextError("a position is not a number")};
      }
      file.jobs.push_back({p.get<size_t>(), ""});
    }
    out.push_back(std::move(file));
  }
  return {std::move(out), {}};
}

Message Server::Render(Message request) {
  const json& h = request.header;
  const auto argv = h.find("argv");
  const auto timeout = h.find("timeout");
  if (argv == h.end() || !argv->is_array() || timeout == h.end() ||
      !timeout->is_number()) {
    return BadRequest("a render needs argv and a timeout");
  }
  auto files = FilesOf(request);
  if (files.err) {
    return BadRequest(files.err.Text());
  }
  std::vector<std::string> args;
  for (const json& a : *argv) {
    if (!a.is_string()) {
      return BadRequest("argv holds something other than strings");
    }
    args.push_back(a.get<std::string>());
  }
  const double limit = timeout->get<double>();
  if (!std::isfinite(limit) || limit < 0) {
    return BadRequest("the timeout is not a number of seconds");
  }
  auto command = ReadCommand(args);
  if (command.err) {
    return Reply(kBadUsage, {command.err.Text()});
  }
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

  Message reply;
  json outputs = json::array();
  std::vector<Error> errs;
  for (size_t f = 0; f < files.value.size(); ++f) {
    const RequestFile& file = files.value[f];
    ExportArgs one = command.value.args;
    one.input = file.name;
    Error err;
    auto slot = pool_.Acquire(deadline);
    if (slot.err) {
      if (slot.err.Record<StatusErr>() != nullptr) {  // every tab busy
        err = slot.err;
      } else {
        const StartFailure failed =
            StartFailed(slot.err, settings_.id.chromium, limit);
        Log(failed.line);
        err = StatusError(failed.status, failed.line);
      }
    } else {
      err = pool_.At(slot.value)
                .ExportDiagram(
                    one, std::move(request.parts[f]), file.jobs,
                    [&](const PageJob& job, std::string_view bytes) {
                      outputs.push_back({f, &job - file.jobs.data()});
                      reply.parts.emplace_back(bytes);
                      return Error();
                    },
                    deadline);
      pool_.Release(slot.value);
    }
    errs.push_back(err);
    const int status = StatusOf(err);
    if (status == kTimedOut || status == kNotInstalled) {
      break;  // the rest would meet the same end
    }
  }
  const Error err = drawio::JoinErrors(std::move(errs));
  reply.header = {{"status", StatusOf(err)},
                  {"lines", FailureLines(err, limit)},
                  {"outputs", std::move(outputs)}};
  const std::lock_guard lock(mu_);
  pages_ += reply.parts.size();
  return reply;
}

void Server::Withdraw() {
  // Under the start lock, so that a socket a new server bound meanwhile is
  // never removed.
  const UniqueFd lock(
      open(settings_.address.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) {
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
  bool inFlight = false;
  {
    const std::lock_guard lock(mu_);
    inFlight = rendering_ > 0;
  }
  if (inFlight && (gSignal.load() != 0 || stop_.load())) {
    pool_.KillAll();  // what is in flight fails now
  }
  JoinFinished(true);
  pool_.CloseAll();
  return 0;
}

}  // namespace

drawio::Result<double> IdleSeconds() {
  const char* set = getenv("PAGECAST_RENDER_IDLE");
  if (set == nullptr || *set == '\0') {
    return {60, {}};
  }
  char* end = nullptr;
  errno = 0;
  const double v = strtod(set, &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
    return {0, drawio::TextError(
                   "PAGECAST_RENDER_IDLE must be a number of seconds")};
  }
  return {v, {}};
}

int RunServer(const ServerSettings& settings) {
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
