// The render server with the real Chromium and draw.io's web application:
// what one call starts, what many calls at once share, how the server ends
// (idle, --server-stop, a changed program), what it survives (a killed
// browser, a hung start, a malformed request, an interrupted client) and
// whom it refuses (another user). Every test has an XDG_RUNTIME_DIR of its
// own, so a server of its own, and stops it at the end; no process of it
// may be left then.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "browser/browser.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/unique_fd.h"
#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

std::string WebappDir() {
  if (const char* env = getenv("PAGECAST_WEBAPP"); env != nullptr && *env) {
    return env;
  }
  return PAGECAST_WEBAPP_DIR;
}

// A diagram file of `count` pages "P<i>", each a box labelled "label <i>".
std::string Pages(int count) {
  std::string doc = "<mxfile>";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    doc += "<diagram id=\"d";
    doc += n;
    doc += "\" name=\"P";
    doc += n;
    doc +=
        "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
        "parent=\"0\"/><mxCell id=\"b\" value=\"label ";
    doc += n;
    doc +=
        "\" vertex=\"1\" parent=\"1\"><mxGeometry x=\"10\" y=\"10\" "
        "width=\"100\" height=\"40\" as=\"geometry\"/></mxCell></root>"
        "</mxGraphModel></diagram>";
  }
  return doc + "</mxfile>";
}

// The processes whose environment holds `entry`, this one aside.
Strings ProcessesWith(const std::string& entry) {
  Strings found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(getpid())) {
      continue;
    }
    const std::string env = ReadFile(e.path().string() + "/environ");
    if (env.find(entry + '\0') != std::string::npos) {
      std::string cmd = ReadFile(e.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      found.push_back(pid + ": " + cmd.substr(0, 120));
    }
  }
  return found;
}

class RenderServerTest : public testing::BinaryTest {
 protected:
  void SetUp() override {
    std::string missing;
    if (!fs::exists(WebappDir() + "/export3.html")) {
      missing = "no draw.io web application at " + WebappDir() +
                " (run scripts/setup.sh, or set PAGECAST_WEBAPP)";
    } else if (auto c = browser::FindChromium(); c.err) {
      missing = "no Chromium: " + c.err.Text();
    } else {
      chromium_ = c.value;
    }
    if (!missing.empty()) {
      if (getenv("CI") != nullptr) {
        FAIL() << "CI is set, but " << missing;
      }
      GTEST_SKIP() << missing;
    }
    run_ = tmp_.Mkdir("run");
    ::chmod(run_.c_str(), 0700);
    marker_ = "XDG_RUNTIME_DIR=" + run_;
    // A browser that counts its starts, one pid a line.
    starts_ = tmp_ / "starts";
    wrapper_ = tmp_.Write("bin/chromium-counted", "#!/bin/sh\necho $$ >> '" +
                                                      starts_ + "'\nexec '" +
                                                      chromium_ + "' \"$@\"\n");
    ::chmod(wrapper_.c_str(), 0755);
    Write("d.drawio", Pages(3));
  }

  void TearDown() override {
    if (run_.empty()) {
      return;
    }
    const ProcessResult r = Render({"--server-stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing of the server outlives --server-stop.
    EXPECT_EQ(ProcessesWith(marker_), Strings{});
  }

  Strings Env(const Strings& more = {}) const {
    Strings env = {marker_,
                   "PAGECAST_WEBAPP=" + WebappDir(),
                   "PAGECAST_CHROMIUM=" + wrapper_,
                   "PAGECAST_RENDER_SERVER",
                   "PAGECAST_RENDER_TIMEOUT=120",
                   "PAGECAST_RENDER_LOG=" + tmp_ / "server.log"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  Strings Argv(const Strings& args) const {
    Strings argv = {PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProcessResult Render(const Strings& args, const Strings& env = {}) const {
    return RunIn(Argv(args), Env(env));
  }
  // Page `position` of d.drawio as SVG into `out`, below the working folder.
  Strings PageArgs(int position, const std::string& out) const {
    return {"-x", "d.drawio", "-p", std::to_string(position), "-o", out};
  }

  // Whether `out` is page `position`'s SVG: its own label, no other one.
  void ExpectPage(const std::string& out, int position) const {
    const std::string svg = ReadFile(work_ + "/" + out);
    EXPECT_NE(svg.find("<svg"), std::string::npos) << out;
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(svg.find("label " + std::to_string(p)) != std::string::npos,
                p == position)
          << out << " and page " << p;
    }
  }

  size_t BrowserStarts() const {
    const std::string s = fs::exists(starts_) ? ReadFile(starts_) : "";
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  // The server's pid from --server-status, or 0 when none runs.
  pid_t ServerPid() const {
    const ProcessResult r = Render({"--server-status"});
    if (r.status != 0) {
      return 0;
    }
    return static_cast<pid_t>(std::stol(r.out.substr(r.out.find(' ', 7))));
  }

  // The one socket in the socket folder.
  std::string Socket() const {
    for (const auto& e : fs::directory_iterator(run_ + "/pagecast")) {
      if (e.path().extension() == ".sock") {
        return e.path();
      }
    }
    return "";
  }

  std::string chromium_;
  std::string run_;
  std::string marker_;
  std::string starts_;
  std::string wrapper_;
};

TEST_F(RenderServerTest, SequentialCallsShareOneBrowser) {
  for (int p : {0, 1, 2, 1}) {
    const std::string out = "page" + std::to_string(p) + ".svg";
    const ProcessResult r = Render(PageArgs(p, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectPage(out, p);
  }
  // Batch mode and pagecast's own runs go to the same server.
  ProcessResult r = Render(
      {"--batch", "d.drawio", "2", "b2.svg", "0", "b0.svg", "--", "-f", "svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectPage("b2.svg", 2);
  ExpectPage("b0.svg", 0);
  r = RunIn({PAGECAST_BIN, "-A", PAGECAST_RENDER, "-f", "svg", "-o", "all",
             "d.drawio"},
            Env());
  ASSERT_EQ(r.status, 0) << r.err;
  for (int p = 0; p < 3; ++p) {
    ExpectPage("all/d-P" + std::to_string(p) + ".svg", p);
  }
  EXPECT_EQ(BrowserStarts(), 1u);
  const ProcessResult status = Render({"--server-status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("9 pages rendered in 8 requests"),
            std::string::npos)
      << status.out;
}

TEST_F(RenderServerTest, CallsAtOnceStartOneServerAndAllSucceed) {
  std::vector<testing::Started> runs;
  runs.reserve(8);
  for (int i = 0; i < 8; ++i) {
    runs.push_back(
        StartIn(Argv(PageArgs(i % 3, "c" + std::to_string(i) + ".svg")),
                Env({"PAGECAST_RENDER_TABS=4"})));
  }
  for (int i = 0; i < 8; ++i) {
    const ProcessResult r = Finish(runs[static_cast<size_t>(i)]);
    EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    ExpectPage("c" + std::to_string(i) + ".svg", i % 3);
  }
  const std::string log = ReadFile(tmp_ / "server.log");
  size_t servers = 0;
  for (size_t at = log.find("serving on"); at != std::string::npos;
       at = log.find("serving on", at + 1)) {
    ++servers;
  }
  EXPECT_EQ(servers, 1u) << log;
  EXPECT_EQ(BrowserStarts(), 1u) << "one browser holds the pool's tabs";
  // The calls overlapped, so more than one tab of it was opened.
  const std::string status = Render({"--server-status"}).out;
  const size_t tabs = status.find(" tabs (");
  ASSERT_NE(tabs, std::string::npos) << status;
  EXPECT_GE(std::stoi(status.substr(tabs + 7)), 2) << status;

  // pagecast-plan's per-page edges under ninja -j8 share that server.
  if (!fs::exists("/usr/bin/ninja")) {
    GTEST_SKIP() << "ninja is not installed (Debian package ninja-build)";
  }
  ProcessResult r =
      RunIn({PAGECAST_PLAN, "--manifest", "build.ninja", "-A", PAGECAST_RENDER,
             "-f", "svg", "-o", "nj", "d.drawio"},
            Env());
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunIn({"/usr/bin/ninja", "-j8"}, Env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int p = 0; p < 3; ++p) {
    ExpectPage("nj/d-P" + std::to_string(p) + ".svg", p);
  }
  EXPECT_EQ(Render({"--server-status"}).out.find("render server"), 0u);
  EXPECT_EQ(BrowserStarts(), 1u) << "the edges found the browser started";
  const std::string after = ReadFile(tmp_ / "server.log");
  EXPECT_EQ(after.find("serving on"), after.rfind("serving on"))
      << "one server for all";
}

TEST_F(RenderServerTest, AnIdleServerEndsWithItsBrowsers) {
  const ProcessResult r =
      Render(PageArgs(0, "a.svg"), {"PAGECAST_RENDER_IDLE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_EQ(Render({"--server-status"}).status, 1);
  EXPECT_EQ(Socket(), "") << "the socket is removed";
}

TEST_F(RenderServerTest, ServerStopEndsEverythingAndSaysSo) {
  ProcessResult r = Render({"--server-stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no render server runs\n");
  r = Render({"--server-status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no render server runs\n");

  ASSERT_EQ(Render(PageArgs(1, "a.svg")).status, 0);
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessesWith(marker_).empty());
  r = Render({"--server-stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stopped the render server " + std::to_string(pid) + "\n");
  EXPECT_EQ(ProcessesWith(marker_), Strings{});
  EXPECT_EQ(Socket(), "");
}

TEST_F(RenderServerTest, AKilledBrowserIsReplaced) {
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  ASSERT_EQ(BrowserStarts(), 1u);
  const pid_t browser = std::stoi(ReadFile(starts_));
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  const ProcessResult r = Render(PageArgs(2, "b.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 2);
  EXPECT_EQ(BrowserStarts(), 2u);
}

// A diagram whose image comes from a server that takes the connection and
// never answers: the export page waits for it until the time limit.
class HangingPage {
 public:
  HangingPage() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(fd_.Get(), 16) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      ADD_FAILURE() << "no listening socket for the image";
    }
    port_ = ntohs(addr.sin_port);
  }
  std::string Diagram() const {
    return "<mxfile><diagram name=\"Hang\"><mxGraphModel><root><mxCell "
           "id=\"0\"/><mxCell id=\"1\" parent=\"0\"/><mxCell id=\"i\" "
           "value=\"\" style=\"shape=image;image=http://127.0.0.1:" +
           std::to_string(port_) +
           "/never.png;\" vertex=\"1\" parent=\"1\"><mxGeometry width=\"80\" "
           "height=\"80\" as=\"geometry\"/></mxCell></root></mxGraphModel>"
           "</diagram></mxfile>";
  }

 private:
  drawio::UniqueFd fd_;
  int port_ = 0;
};

TEST_F(RenderServerTest, APageThatHangsOrABrowserThatDiesFailsItsRequestOnly) {
  const HangingPage hang;
  Write("hang.drawio", hang.Diagram());
  // Past the time limit: 124, and the next request gets a fresh tab of the
  // same browser.
  ProcessResult r = Render({"-x", "hang.drawio", "-o", "h.png"},
                           {"PAGECAST_RENDER_TIMEOUT=3"});
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_NE(r.err.find("time limit of 3 s passed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hang.drawio: page 0 \"Hang\""), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/h.png"));
  r = Render(PageArgs(0, "a.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("a.svg", 0);
  EXPECT_EQ(BrowserStarts(), 1u);

  // The browser killed while the page waits: that request fails with the
  // reason, and the next one gets a fresh browser.
  const testing::Started s =
      StartIn(Argv({"-x", "hang.drawio", "-o", "h.png"}), Env());
  ASSERT_TRUE(testing::Await([&] {
    return Render({"--server-status"}).out.find("1 busy") != std::string::npos;
  }));
  ::usleep(300 * 1000);
  const std::string starts = ReadFile(starts_);
  const pid_t browser =
      std::stoi(starts.substr(starts.rfind('\n', starts.size() - 2) + 1));
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  r = Finish(s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("hang.drawio: page 0 \"Hang\""), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the browser"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/h.png"));
  r = Render(PageArgs(1, "b.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 1);
  EXPECT_EQ(BrowserStarts(), 2u);
}

TEST_F(RenderServerTest, AHungBrowserFailsItsRequestAndTheNextGetsAFreshOne) {
  // The first start never answers; later starts are the real browser.
  const std::string flag = tmp_ / "hung-once";
  const std::string hanging = tmp_.Write(
      "bin/chromium-hangs-once",
      "#!/bin/sh\nif [ ! -e '" + flag + "' ]; then : > '" + flag +
          "'; exec sleep 600; fi\nexec '" + chromium_ + "' \"$@\"\n");
  ::chmod(hanging.c_str(), 0755);
  const Strings env = {"PAGECAST_CHROMIUM=" + hanging,
                       "PAGECAST_RENDER_TIMEOUT=2"};
  ProcessResult r = Render(PageArgs(0, "a.svg"), env);
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_NE(r.err.find("time limit of 2 s passed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/a.svg"));
  r = Render(PageArgs(1, "b.svg"), env);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 1);
  for (const std::string& p : ProcessesWith(marker_)) {
    EXPECT_EQ(p.find("sleep"), std::string::npos) << p;
  }
}

TEST_F(RenderServerTest, AClientWhoseServerVanishedTriesOnceMore) {
  const std::string flag = tmp_ / "hung-once";
  const std::string hanging = tmp_.Write(
      "bin/chromium-hangs-once",
      "#!/bin/sh\necho $$ >> '" + starts_ + "'\nif [ ! -e '" + flag +
          "' ]; then printf '%s\\n' \"$@\" > '" + flag +
          "'; exec sleep 600; fi\nexec '" + chromium_ + "' \"$@\"\n");
  ::chmod(hanging.c_str(), 0755);
  const Strings env = Env({"PAGECAST_CHROMIUM=" + hanging});
  const testing::Started s = StartIn(Argv(PageArgs(2, "a.svg")), env);
  ASSERT_TRUE(testing::Await([&] { return BrowserStarts() == 1; }));
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);  // it cannot end what it started
  const ProcessResult r = Finish(s);
  EXPECT_EQ(r.status, 0) << r.err << ReadFile(tmp_ / "server.log");
  ExpectPage("a.svg", 2);
  EXPECT_EQ(BrowserStarts(), 2u);
  EXPECT_NE(ServerPid(), server);
  const pid_t hung = std::stoi(ReadFile(starts_));
  ::kill(hung, SIGKILL);
  EXPECT_TRUE(testing::Await([&] { return ::kill(hung, 0) != 0; }));
  // Nor could it remove the hung browser's private folder: the test does.
  const std::string args = ReadFile(flag);
  const std::string key = "--user-data-dir=";
  const size_t at = args.find(key);
  ASSERT_NE(at, std::string::npos) << args;
  const fs::path profile =
      args.substr(at + key.size(), args.find('\n', at) - at - key.size());
  EXPECT_EQ(profile.filename(), "profile");
  fs::remove_all(profile.parent_path());
}

// A connection to the server's socket.
drawio::UniqueFd ConnectTo(const std::string& socket) {
  drawio::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr),
                sizeof addr) != 0) {
    fd.Reset();
  }
  return fd;
}

std::string Frame(const std::string& bytes) {
  std::string f(4, '\0');
  for (size_t i = 0; i < 4; ++i) {
    f[i] = static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
  }
  return f + bytes;
}

TEST_F(RenderServerTest, MalformedRequestsGetAnErrorAndTheServerServesOn) {
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  const pid_t pid = ServerPid();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a header larger than any", "\xff\xff\xff\x7f"},
      {"a header that is not JSON", Frame("hello")},
      {"no parts count", Frame("{\"op\":\"render\"}")},
      {"no operation", Frame("{\"parts\":0}")},
      {"an unknown operation", Frame("{\"op\":\"format-disk\",\"parts\":0}")},
      {"a render without a diagram",
       Frame("{\"op\":\"render\",\"argv\":[\"-x\",\"f\"],\"timeout\":1,"
             "\"parts\":0}")},
      {"a part past the size bound",
       Frame("{\"op\":\"render\",\"parts\":1}") + "\xf0\xff\xff\xff"},
      {"a bad command line",
       Frame("{\"op\":\"render\",\"argv\":[\"--bogus\"],\"timeout\":1,"
             "\"parts\":1}") +
           Frame("<mxfile/>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const drawio::UniqueFd fd = ConnectTo(Socket());
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.Get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    auto reply =
        render::ReceiveMessage(fd.Get(), 1 << 20, browser::DeadlineAfter(30));
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(reply.value.header.value("status", -1), 2)
        << reply.value.header.dump();
  }
  // A client that sends half a request and goes costs nothing either.
  {
    const drawio::UniqueFd fd = ConnectTo(Socket());
    const std::string half =
        Frame("{\"op\":\"status\",\"parts\":0}").substr(0, 9);
    ASSERT_EQ(::send(fd.Get(), half.data(), half.size(), MSG_NOSIGNAL), 9);
  }
  const ProcessResult r = Render(PageArgs(2, "b.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 2);
  EXPECT_EQ(ServerPid(), pid);
}

TEST_F(RenderServerTest, AnInterruptedClientLeavesTheServerServing) {
  const Strings tabs = Env({"PAGECAST_RENDER_TABS=1"});
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Mid-request: the first one also waits for the server to start.
    const testing::Started s = StartIn(Argv(PageArgs(0, "x.svg")), tabs);
    ::usleep(150 * 1000);
    ::kill(s.pid, sig);
    const ProcessResult r = Finish(s);
    if (r.signal == 0) {
      EXPECT_EQ(r.status, 0) << "it ended before the signal: " << r.err;
    } else {
      EXPECT_EQ(r.signal, sig);
      EXPECT_FALSE(fs::exists(work_ + "/x.svg"));
    }
    for (const auto& e : fs::directory_iterator(work_)) {
      EXPECT_EQ(e.path().filename().string().find(".pagecast-"),
                std::string::npos)
          << e.path();
    }
    fs::remove(work_ + "/x.svg");
    EXPECT_NE(Render({"--server-status"}).out.find(": 1 tab ("),
              std::string::npos);
    // With one tab, it waits for the abandoned request, on the same page.
    const ProcessResult next =
        Render(PageArgs(1, "n.svg"), {"PAGECAST_RENDER_TABS=1"});
    EXPECT_EQ(next.status, 0) << next.err;
    ExpectPage("n.svg", 1);
  }
  EXPECT_EQ(BrowserStarts(), 1u);
}

TEST_F(RenderServerTest, AChangedProgramEndsItsServer) {
  const std::string copy = tmp_ / "bin/pagecast-render";
  fs::copy_file(PAGECAST_RENDER, copy);
  ASSERT_EQ(RunIn({copy, "-x", "d.drawio", "-o", "a.svg"}, Env()).status, 0);
  ASSERT_GT(ServerPid(), 0) << "the copy's server shows in the folder";
  // A rebuild: the file is replaced.
  fs::remove(copy);
  fs::copy_file(PAGECAST_RENDER, copy);
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
}

TEST_F(RenderServerTest, AChangedWebApplicationEndsItsServer) {
  // A web application of its own: its export page copied, the rest linked.
  const std::string webapp = tmp_.Mkdir("webapp");
  for (const auto& e : fs::directory_iterator(WebappDir())) {
    if (e.path().filename() == "export3.html") {
      fs::copy_file(e.path(), webapp + "/export3.html");
    } else {
      fs::create_symlink(e.path(), webapp + "/" + e.path().filename().string());
    }
  }
  const Strings env = {"PAGECAST_WEBAPP=" + webapp};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  ExpectPage("a.svg", 0);
  ASSERT_GT(ServerPid(), 0);
  // A new release of it: the page is rewritten.
  tmp_.Write("webapp/export3.html", ReadFile(WebappDir() + "/export3.html"));
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_NE(ReadFile(tmp_ / "server.log")
                .find("its program, browser or web application changed"),
            std::string::npos);
}

TEST_F(RenderServerTest, InTheCallingProcessWhenTheServerIsOff) {
  for (int p : {0, 1}) {
    const std::string out = "off" + std::to_string(p) + ".svg";
    const ProcessResult r =
        Render(PageArgs(p, out), {"PAGECAST_RENDER_SERVER=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectPage(out, p);
  }
  EXPECT_EQ(BrowserStarts(), 2u);
  EXPECT_FALSE(fs::exists(run_ + "/pagecast")) << "no server was asked";
  EXPECT_EQ(ProcessesWith(marker_), Strings{});
}

TEST_F(RenderServerTest, BadSettingsAreACommandLineError) {
  for (const char* bad : {"PAGECAST_RENDER_TABS=0", "PAGECAST_RENDER_TABS=x",
                          "PAGECAST_RENDER_IDLE=-1"}) {
    const ProcessResult r = Render(PageArgs(0, "a.svg"), {bad});
    EXPECT_EQ(r.status, 2) << bad;
    const std::string name =
        std::string(bad).substr(0, std::string(bad).find('='));
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

TEST_F(RenderServerTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "switching to another user id needs root";
  }
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  const std::string socket = Socket();
  // Opened up, so that only the server's own check stands in the way.
  ::chmod(tmp_.path().c_str(), 0711);
  ::chmod(run_.c_str(), 0711);
  ::chmod((run_ + "/pagecast").c_str(), 0711);
  ::chmod(socket.c_str(), 0777);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(10);
    }
    const drawio::UniqueFd fd = ConnectTo(socket);
    if (!fd) {
      _exit(11);
    }
    render::Message status;
    status.header = {{"op", "status"}};
    (void)render::SendMessage(fd.Get(), status, browser::DeadlineAfter(10));
    auto reply =
        render::ReceiveMessage(fd.Get(), 1 << 20, browser::DeadlineAfter(10));
    if (reply.err || reply.value.header.contains("pid")) {
      _exit(12);
    }
    const std::string lines = reply.value.header.value("lines", json()).dump();
    _exit(lines.find("refused") != std::string::npos ? 0 : 13);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10: no switch, 11: no connection, "
                                   "12: served, 13: no reason given";

  // Nor does another user's pagecast-render take the folder for its own.
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(work_.c_str(), 0777);
  const ProcessResult r =
      RunIn({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
             "--clear-groups", "--", PAGECAST_RENDER, "-x", "d.drawio", "-o",
             "n.svg"},
            Env({"XDG_CACHE_HOME=" + tmp_ / "nobody-cache"}));
  EXPECT_EQ(r.status, 125) << r.err;
  EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/n.svg"));
  ::chmod((run_ + "/pagecast").c_str(), 0700);
  ::chmod(run_.c_str(), 0700);
}

// The messages themselves, over a socket pair.
TEST(RenderWire, MessagesRoundTripAndAreBounded) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  drawio::UniqueFd a(sv[0]);
  drawio::UniqueFd b(sv[1]);
  render::Message m;
  m.header = {{"op", "render"}, {"n", 3}};
  m.parts = {"", std::string("\0bytes\xff", 7), std::string(300000, 'x')};
  std::thread sender([&] {
    EXPECT_FALSE(render::SendMessage(a.Get(), m, browser::DeadlineAfter(10)));
  });
  auto got =
      render::ReceiveMessage(b.Get(), 1 << 20, browser::DeadlineAfter(10));
  sender.join();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.header["op"], "render");
  EXPECT_EQ(got.value.header["n"], 3);
  EXPECT_EQ(got.value.parts, m.parts);

  // Beyond the bound: refused without reading on.
  std::thread big([&] {
    (void)render::SendMessage(a.Get(), m, browser::DeadlineAfter(2));
  });
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(10));
  EXPECT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("larger than"), std::string::npos)
      << got.err.Text();
  b.Reset();
  big.join();

  // A peer that says nothing until the deadline, and one that goes halfway.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(0.2));
  EXPECT_TRUE(browser::IsTimeout(got.err)) << got.err.Text();
  ASSERT_EQ(::send(a.Get(), "\x10\x00", 2, MSG_NOSIGNAL), 2);
  a.Reset();
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(10));
  EXPECT_TRUE(render::IsConnectionLost(got.err)) << got.err.Text();
}

}  // namespace
}  // namespace pagecast
