#include "cmd/pagecast-render/render_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "browser/proc_info.h"
#include "cmd/pagecast-render/protocol.h"
#include "cmd/pagecast-render/render_server.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/unique_fd.h"
#include "render/file_io.h"
#include "render/status.h"

namespace pagecast::render {
namespace {

using drawio::Error;
using drawio::Result;
using drawio::TextError;
using drawio::UniqueFd;

// A diagram file and its command line must fit into one request.
constexpr size_t kMaxDiagramBytes = kMaxRequestBytes - (size_t{1} << 20);
// How long past the time limit the server's own answer is waited for.
constexpr double kAnswerGraceSeconds = 30;
// How long a control request (status, stop) may take.
constexpr double kControlSeconds = 10;
// How long a stopped server may take to end its browsers and go.
constexpr double kStopWaitSeconds = 30;

const char* const kOffHint =
    " (PAGECAST_RENDER_SERVER=off renders in this process)";

// A connection to the server at `socket`, whose peer is checked to be of
// this user. No server there (no socket, or no one listening) is an error
// that IsConnectionLost knows.
Result<UniqueFd> Connect(const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    return {{}, TextError(socket + ": the socket's path is too long")};
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return {{}, TextError(std::string("socket: ") + drawio::ErrnoText(errno))};
  }
  int rc = 0;
  do {
    rc = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr),
                 sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int errnum = errno;
    if (errnum == ENOENT || errnum == ECONNREFUSED) {
      return {{}, Error::Of(ConnectionLostErr{socket + ": no server there"})};
    }
    return {{}, drawio::PathError("connect", socket, errnum)};
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != geteuid()) {
    return {{}, TextError(socket + ": the server there is another user's")};
  }
  return {std::move(fd), {}};
}

// Starts the server on `listenFd`, in the background and detached: the
// intermediate child is waited for here, the server itself is nobody's
// child of ours.
Error StartServer(int listenFd, const ServerAddress& address,
                  const RendererIdentity& id) {
  const std::vector<std::string> args = {
      "pagecast-render", "--server-run", address.socket, address.lock,
      id.program,        id.chromium,    id.webapp};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const char* log = getenv("PAGECAST_RENDER_LOG");
  // The browsers' private folders go into a folder of the user's own that
  // outlives the server, not into the TMPDIR of whichever call came first,
  // which may go before the server does. (The socket's folder would do, but
  // its path can be too long for the browser's own sockets.)
  auto tmp = PrivateTempFolder();
  const pid_t pid = fork();
  if (pid < 0) {
    return TextError(std::string("fork: ") + drawio::ErrnoText(errno));
  }
  if (pid == 0) {
    setsid();
    if (fork() != 0) {
      _exit(0);
    }
    if (listenFd == kListenFd) {
      fcntl(kListenFd, F_SETFD, 0);
    } else if (dup2(listenFd, kListenFd) != kListenFd) {
      _exit(127);
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err = null;
    if (log != nullptr && *log != '\0') {
      err = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      err = err < 0 ? null : err;
    }
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
        dup2(err, 2) < 0 || chdir("/") != 0) {
      _exit(127);
    }
    if (!tmp.err) {
      setenv("TMPDIR", tmp.value.c_str(), 1);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(id.program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// The inode of the socket file at `socket`, or 0 when there is none.
ino_t SocketInode(const std::string& socket) {
  struct stat st {};
  return lstat(socket.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether `conn` reached a server worth keeping: one that answered the
// connection on a socket other than `vanished`, the socket of a server that
// went away in the middle of a request, which may still be accepting while
// it dies.
bool Usable(const Result<UniqueFd>& conn, const std::string& socket,
            ino_t vanished) {
  return !conn.err && (vanished == 0 || SocketInode(socket) != vanished);
}

// A connection to the server of `id`, started first when none runs. With
// `vanished`, the socket of that inode is taken for stale: a fresh server
// replaces it.
Result<UniqueFd> ConnectOrStart(const ServerAddress& address,
                                const RendererIdentity& id,
                                ino_t vanished = 0) {
  auto conn = Connect(address.socket);
  if (Usable(conn, address.socket, vanished) ||
      (conn.err && !IsConnectionLost(conn.err))) {
    return conn;
  }
  const UniqueFd lock(open(address.lock.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) {
    return {{}, drawio::PathError("open", address.lock, errno)};
  }
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return {{}, drawio::PathError("lock", address.lock, errno)};
    }
  }
  // Another call may have started one while this one waited.
  conn = Connect(address.socket);
  if (Usable(conn, address.socket, vanished) ||
      (conn.err && !IsConnectionLost(conn.err))) {
    return conn;
  }
  conn.value.Reset();
  // What is left is a stale socket: no server listens on it, or one that
  // went away mid-request still holds it.
  if (unlink(address.socket.c_str()) != 0 && errno != ENOENT) {
    return {{}, drawio::PathError("remove", address.socket, errno)};
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.socket.c_str(),
              address.socket.size() + 1);  // Connect checked its length
  const UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening ||
      bind(listening.Get(), reinterpret_cast<const sockaddr*>(&addr),
           sizeof addr) != 0 ||
      listen(listening.Get(), SOMAXCONN) != 0) {
    return {{}, drawio::PathError("listen on", address.socket, errno)};
  }
  if (Error err = StartServer(listening.Get(), address, id)) {
    unlink(address.socket.c_str());
    return {{}, err};
  }
  return Connect(address.socket);
}

// One request and its answer, to a server that may have to be started.
// `vanished` as for ConnectOrStart; `used` receives the inode of the
// socket the request went to.
Result<Message> Ask(const ServerAddress& address, const RendererIdentity& id,
                    const Message& request, browser::Deadline deadline,
                    ino_t vanished, ino_t& used) {
  auto conn = ConnectOrStart(address, id, vanished);
  if (conn.err) {
    return {{}, conn.err};
  }
  used = SocketInode(address.socket);
  if (Error err = SendMessage(conn.value.Get(), request, deadline)) {
    return {{}, err};
  }
  return ReceiveMessage(conn.value.Get(), kMaxReplyBytes, deadline);
}

// A control request to the server at `socket`, if one listens there.
Result<Message> Control(const std::string& socket, const Message& request) {
  auto conn = Connect(socket);
  if (conn.err) {
    return {{}, conn.err};
  }
  const browser::Deadline deadline = browser::DeadlineAfter(kControlSeconds);
  if (Error err = SendMessage(conn.value.Get(), request, deadline)) {
    return {{}, err};
  }
  return ReceiveMessage(conn.value.Get(), kMaxHeaderBytes * 2, deadline);
}

// Whether the process `pid` that started at `start` has gone: no such
// process, a zombie, or another process of that pid.
bool Gone(pid_t pid, unsigned long long start) {
  const auto stat = browser::ReadStat(pid);
  return !stat || stat->state == 'Z' ||
         (start != 0 && stat->startTicks != start);
}

}  // namespace

bool ServerWanted() {
  const char* set = getenv("PAGECAST_RENDER_SERVER");
  return set == nullptr || std::strcmp(set, "off") != 0;
}

Outcome RenderThroughServer(const std::vector<std::string>& argv,
                            const std::vector<FileJobs>& plan,
                            const RendererIdentity& id, double limit) {
  uint64_t total = 0;
  for (const FileJobs& file : plan) {
    struct stat st {};
    if (stat(file.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  if (total > kMaxDiagramBytes) {
    return {kRenderInProcess, {}, {}, {}};
  }
  auto folder = SocketFolder();
  if (folder.err) {
    return {kNotInstalled,
            {},
            {"no render server: " + folder.err.Text() + kOffHint},
            {}};
  }
  Outcome outcome;
  RenderRequest render{argv, limit, {}};
  std::vector<const FileJobs*> sent;
  for (const FileJobs& file : plan) {
    auto diagram = ReadWholeFile(file.file, kMaxDiagramBytes);
    if (diagram.err) {
      outcome.lines.push_back(diagram.err.Text());
      outcome.status = kPageFailed;
      continue;
    }
    RenderRequest::File f{file.file, {}, std::move(diagram.value)};
    for (const PageJob& job : file.jobs) {
      f.positions.push_back(job.position);
    }
    render.files.push_back(std::move(f));
    sent.push_back(&file);
  }
  if (sent.empty()) {
    return outcome;
  }
  const Message request = Encode(render);
  for (RenderRequest::File& f : render.files) {
    f.bytes.clear();  // the message holds them; the reply's check needs none
  }
  const ServerAddress address = AddressIn(folder.value, id);
  const browser::Deadline deadline =
      limit > 0 ? browser::DeadlineAfter(limit + kAnswerGraceSeconds)
                : browser::Deadline::max();

  ino_t used = 0;
  auto reply = Ask(address, id, request, deadline, 0, used);
  if (reply.err && IsConnectionLost(reply.err)) {
    // Once more, with a fresh server, never the one that went away.
    const ino_t vanished = used;
    reply = Ask(address, id, request, deadline, vanished, used);
  }
  if (reply.err) {
    outcome.lines.push_back(
        browser::IsTimeout(reply.err)
            ? LimitText(limit) +
                  "the render server did not answer: " + reply.err.Text()
            : "the render server failed: " + reply.err.Text() + kOffHint);
    outcome.status = browser::IsTimeout(reply.err) ? kTimedOut : kPageFailed;
    return outcome;
  }
  auto answer = DecodeRenderReply(std::move(reply.value), render);
  if (answer.err) {
    outcome.lines.push_back(answer.err.Text());
    outcome.status = std::max(outcome.status, kPageFailed);
    return outcome;
  }
  outcome.status = std::max(outcome.status, answer.value.status);
  outcome.lines.insert(outcome.lines.end(), answer.value.lines.begin(),
                       answer.value.lines.end());
  for (const RenderReply::Page& w : answer.value.warned) {
    outcome.warned.push_back(sent[w.file]->jobs[w.job].output);
  }
  for (const RenderReply::Output& o : answer.value.outputs) {
    const FileJobs& file = *sent[o.file];
    const PageJob& page = file.jobs[o.job];
    if (Error err = WriteOutput(page.output, o.bytes)) {
      outcome.lines.push_back(file.file + ": page " +
                              std::to_string(page.position) + ": " +
                              err.Text());
      outcome.status = std::max(outcome.status, kPageFailed);
    }
  }
  return outcome;
}

Outcome StopServers() {
  Outcome outcome;
  auto folder = SocketFolder();
  if (folder.err) {
    outcome.out = "no render server runs (" + folder.err.Text() + ")\n";
    return outcome;
  }
  bool any = false;
  for (const std::string& socket : SocketsIn(folder.value)) {
    auto reply = Control(socket, Encode(StopRequest{}));
    if (reply.err && IsConnectionLost(reply.err)) {
      continue;  // none listens there: a stale socket, removed by a start
    }
    any = true;
    if (reply.err) {  // one listens, but does not answer (stopped, hung)
      outcome.lines.push_back(socket +
                              ": the render server did not answer "
                              "the stop: " +
                              reply.err.Text());
      outcome.status = kPageFailed;
      continue;
    }
    auto stop = DecodeStopReply(reply.value);
    if (stop.err || stop.value.pid <= 0) {
      outcome.lines.push_back(socket +
                              ": the render server did not say "
                              "which process it is: " +
                              (stop.err ? stop.err.Text() : "no pid"));
      outcome.status = kPageFailed;
      continue;
    }
    const pid_t pid = stop.value.pid;
    // Gone means gone with its browsers, which it ends before it exits.
    const browser::Deadline until = browser::DeadlineAfter(kStopWaitSeconds);
    while (!Gone(pid, stop.value.startTicks) && browser::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Gone(pid, stop.value.startTicks)) {
      outcome.out += "stopped the render server " + std::to_string(pid) + "\n";
    } else {
      outcome.lines.push_back("the render server " + std::to_string(pid) +
                              " was asked to stop but still runs after " +
                              SecondsText(kStopWaitSeconds) + " s");
      outcome.status = kPageFailed;
    }
  }
  if (!any) {
    outcome.out = "no render server runs\n";
  }
  return outcome;
}

Outcome ServerStatus() {
  Outcome outcome;
  outcome.status = 1;
  auto folder = SocketFolder();
  if (folder.err) {
    outcome.out = "no render server runs (" + folder.err.Text() + ")\n";
    return outcome;
  }
  for (const std::string& socket : SocketsIn(folder.value)) {
    auto reply = Control(socket, Encode(StatusRequest{}));
    if (reply.err) {
      continue;
    }
    auto decoded = DecodeStatusReply(reply.value);
    if (decoded.err) {
      continue;  // not a server of this program's kind
    }
    const StatusReply& h = decoded.value;
    // "1 tab", "2 tabs".
    auto counted = [](unsigned long long n, const std::string& noun) {
      return std::to_string(n) + ' ' + noun + (n == 1 ? "" : "s");
    };
    auto secs = [](double s) { return SecondsText(std::round(s * 10) / 10); };
    outcome.out += "render server " + std::to_string(h.pid) + ": " +
                   counted(h.tabs, "tab") + " (" + std::to_string(h.started) +
                   " started, " + std::to_string(h.busy) + " busy), " +
                   counted(h.pages, "page") + " rendered in " +
                   counted(h.requests, "request") + ", idle for " +
                   secs(h.idle) + " s (it ends after " + secs(h.idleLimit) +
                   " s)\n" + "  socket: " + socket + "\n" +
                   "  browser: " + h.chromium + " (" +
                   std::to_string(h.browserStarts) + " started so far)\n" +
                   "  web application: draw.io " + h.webappVersion + " in " +
                   h.webapp + "\n";
    outcome.status = 0;
  }
  if (outcome.status != 0) {
    outcome.out = "no render server runs\n";
  }
  return outcome;
}

}  // namespace pagecast::render
