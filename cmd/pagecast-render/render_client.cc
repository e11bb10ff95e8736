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
using nlohmann::json;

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

// The "lines" of an answer, and its "status".
int StatusIn(const Message& reply, std::vector<std::string>& lines) {
  const json& h = reply.header;
  if (const auto l = h.find("lines"); l != h.end() && l->is_array()) {
    for (const json& line : *l) {
      if (line.is_string()) {
        lines.push_back(line.get<std::string>());
      }
    }
  }
  const auto s = h.find("status");
  if (s == h.end() || !s->is_number_integer()) {
    lines.emplace_back("the render server's answer has no status");
    return kPageFailed;
  }
  return s->get<int>();
}

// A control request to the server at `socket`, if one listens there.
Result<Message> Control(const std::string& socket, const char* op) {
  auto conn = Connect(socket);
  if (conn.err) {
    return {{}, conn.err};
  }
  const browser::Deadline deadline = browser::DeadlineAfter(kControlSeconds);
  Message request;
  request.header = {{"op", op}};
  if (Error err = SendMessage(conn.value.Get(), request, deadline)) {
    return {{}, err};
  }
  return ReceiveMessage(conn.value.Get(), kMaxHeaderBytes * 2, deadline);
}

template <class T>
T Field(const json& h, const char* key, T otherwise) {
  const auto it = h.find(key);
  if (it == h.end()) {
    return otherwise;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : otherwise;
  } else {
    return it->is_number() ? it->get<T>() : otherwise;
  }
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
  Message request;
  json files = json::array();
  std::vector<const FileJobs*> sent;
  for (const FileJobs& file : plan) {
    auto diagram = ReadWholeFile(file.file, kMaxDiagramBytes);
    if (diagram.err) {
      outcome.lines.push_back(diagram.err.Text());
      outcome.status = kPageFailed;
      continue;
    }
    json positions = json::array();
    for (const PageJob& job : file.jobs) {
      positions.push_back(job.position);
    }
    files.push_back({{"file", file.file}, {"positions", std::move(positions)}});
    request.parts.push_back(std::move(diagram.value));
    sent.push_back(&file);
  }
  if (sent.empty()) {
    return outcome;
  }
  request.header = {{"op", "render"},
                    {"argv", argv},
                    {"timeout", limit},
                    {"files", std::move(files)}};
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
  outcome.status =
      std::max(outcome.status, StatusIn(reply.value, outcome.lines));
  const auto outputs = reply.value.header.find("outputs");
  const size_t given = reply.value.parts.size();
  if (outputs == reply.value.header.end() || !outputs->is_array() ||
      outputs->size() != given) {
    outcome.lines.emplace_back(
        "the render server's answer does not match its outputs");
    outcome.status = std::max(outcome.status, kPageFailed);
    return outcome;
  }
  if (const auto w = reply.value.header.find("warned");
      w != reply.value.header.end() && w->is_array()) {
    for (const json& o : *w) {
      if (o.is_array() && o.size() == 2 && o[0].is_number_unsigned() &&
          o[1].is_number_unsigned() && o[0].get<size_t>() < sent.size() &&
          o[1].get<size_t>() < sent[o[0].get<size_t>()]->jobs.size()) {
        outcome.warned.push_back(
            sent[o[0].get<size_t>()]->jobs[o[1].get<size_t>()].output);
      }
    }
  }
  for (size_t i = 0; i < given; ++i) {
    const json& o = (*outputs)[i];
    const bool known =
        o.is_array() && o.size() == 2 && o[0].is_number_unsigned() &&
        o[1].is_number_unsigned() && o[0].get<size_t>() < sent.size() &&
        o[1].get<size_t>() < sent[o[0].get<size_t>()]->jobs.size();
    if (!known) {
      outcome.lines.emplace_back(
          "the render server named an output not asked for");
      outcome.status = std::max(outcome.status, kPageFailed);
      continue;
    }
    const FileJobs& file = *sent[o[0].get<size_t>()];
    const PageJob& page = file.jobs[o[1].get<size_t>()];
    if (Error err = WriteOutput(page.output, reply.value.parts[i])) {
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
  for (const std::string& socket : SocketsIn(folder.value)) {
    auto reply = Control(socket, "stop");
    if (reply.err) {
      continue;  // none listens there: a stale socket, removed by a start
    }
    const auto pid = Field<pid_t>(reply.value.header, "pid", 0);
    // Gone means gone with its browsers, which it ends before it exits.
    const browser::Deadline until = browser::DeadlineAfter(kStopWaitSeconds);
    while (pid > 0 && kill(pid, 0) == 0 && browser::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.out += "stopped the render server " + std::to_string(pid) + "\n";
  }
  if (outcome.out.empty()) {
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
    auto reply = Control(socket, "status");
    if (reply.err) {
      continue;
    }
    const json& h = reply.value.header;
    auto count = [&](const char* key) {
      return std::to_string(Field<unsigned long long>(h, key, 0));
    };
    // "1 tab", "2 tabs".
    auto counted = [&](const char* key, const std::string& noun) {
      std::string text = count(key);
      const bool one = text == "1";
      text += ' ';
      text += noun;
      if (!one) {
        text += 's';
      }
      return text;
    };
    auto secs = [&](const char* key) {
      return SecondsText(std::round(Field<double>(h, key, 0) * 10) / 10);
    };
    outcome.out += "render server " + count("pid") + ": " +
                   counted("tabs", "tab") + " (" + count("started") +
                   " started, " + count("busy") + " busy), " +
                   counted("pages", "page") + " rendered in " +
                   counted("requests", "request") + ", idle for " +
                   secs("idle") + " s (it ends after " + secs("idleLimit") +
                   " s)\n" + "  socket: " + socket + "\n" +
                   "  browser: " + Field<std::string>(h, "chromium", "") +
                   " (" + count("browserStarts") + " started so far)\n" +
                   "  web application: draw.io " +
                   Field<std::string>(h, "webappVersion", "") + " in " +
                   Field<std::string>(h, "webapp", "") + "\n";
    outcome.status = 0;
  }
  if (outcome.status != 0) {
    outcome.out = "no render server runs\n";
  }
  return outcome;
}

}  // namespace pagecast::render
