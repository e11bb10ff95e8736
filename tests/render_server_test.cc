// The render server with the real Chromium and draw.io's web application:
// what one call starts, what many calls at once share, how the server ends
// (idle, --server-stop with requests waiting, a changed program), what it
// survives (a killed browser, a hung start, a malformed request, an
// interrupted or abandoned client, hostile, idle and slow clients, a killed
// server before it) and whom it refuses (another user); and the wire
// framing and typed protocol over a socket pair. Every test has an
// XDG_RUNTIME_DIR of its
// own, so a server of its own, and stops it at the end; no process of it
// may be left then.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <variant>

#include "browser/browser.h"
#include "browser/proc_info.h"
#include "cmd/pagecast-render/protocol.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/unique_fd.h"
#include "tests/process_util.h"
#include "tests/render_env.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProcessResult;
using testing::ReadFile;
using testing::WebappDir;
using Strings = std::vector<std::string>;

// A diagram file of `count` pages "P<i>", each a box labelled "label <i>".
std::string Pages(int count) {
  std::string doc = "<mxfile>";
  for (int i = 0; i < count; ++i) {
    // The number goes into the page's id, name and label alike, so a rendered label tells which
    // page was drawn.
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
  // Finds processes by the environment they inherited, not by parentage, so a server that has
  // detached from its client and the browsers below it are found too.
  Strings found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(getpid())) {
      continue;
    }
    const std::string env = ReadFile(e.path().string() + "/environ");
    // Entries in environ end with a NUL. Searching with it makes the value match to its end:
    // ".../run" does not match ".../run2".
    if (env.find(entry + '\0') != std::string::npos) {
      std::string cmd = ReadFile(e.path().string() + "/cmdline");
      // The arguments in cmdline are separated by NULs, which would garble the failure message
      // this text ends up in.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      found.push_back(pid + ": " + cmd.substr(0, 120));
    }
  }
  return found;
}

// Sets up one private runtime folder for each test and identifies everything started there by it.
// SetUp puts the folder into marker_, Env() passes marker_ to the processes started, and
// ProcessesWith(marker_) finds those still alive. A process started without Env() would use
// another server and go unseen by the check in TearDown.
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
      // FAIL and GTEST_SKIP both return from SetUp before run_ is set, which is how TearDown knows
      // that nothing was started.
      if (getenv("CI") != nullptr) {
        FAIL() << "CI is set, but " << missing;
      }
      GTEST_SKIP() << missing;
    }
    run_ = tmp_.Mkdir("run");
    ::chmod(run_.c_str(), 0700);
    // Serves twice: as the setting given to the children and as the text ProcessesWith looks for.
    marker_ = "XDG_RUNTIME_DIR=" + run_;
    // A browser that counts its starts, one pid a line.
    starts_ = tmp_ / "starts";
    // The shell's exec keeps its process id, so the number written to starts_ is that of the
    // browser itself and can be used to kill it.
    wrapper_ = tmp_.Write("bin/chromium-counted", "#!/bin/sh\necho $$ >> '" +
                                                      starts_ + "'\nexec '" +
                                                      chromium_ + "' \"$@\"\n");
    ::chmod(wrapper_.c_str(), 0755);
    Write("d.drawio", Pages(3));
  }

  void TearDown() override {
    // googletest calls TearDown after a skipped or failed SetUp as well.
    if (run_.empty()) {
      return;
    }
    // Also right for tests whose server has already ended: --server-stop exits with 0 when none
    // runs.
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
    // Settings in `more` come after the defaults, and tests rely on the later entry winning:
    // PAGECAST_RENDER_TIMEOUT=3 has to beat the 120 above. Putting them in front would quietly
    // undo the overrides.
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  Strings Argv(const Strings& args) const {
    Strings argv = {PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Waits for the client to end. Tests that must act while a request is under way use StartIn and
  // Finish instead.
  ProcessResult Render(const Strings& args, const Strings& env = {}) const {
    return RunIn(Argv(args), Env(env));
  }
  // Page `position` of d.drawio as SVG into `out`, below the working folder.
  Strings PageArgs(int position, const std::string& out) const {
    // Positions count from 0, so position 1 is the page labelled "label 1".
    return {"-x", "d.drawio", "-p", std::to_string(position), "-o", out};
  }

  // Whether `out` is page `position`'s SVG: its own label, no other one.
  void ExpectPage(const std::string& out, int position) const {
    const std::string svg = ReadFile(work_ + "/" + out);
    EXPECT_NE(svg.find("<svg"), std::string::npos) << out;
    // Goes through the three pages that SetUp writes. The search is for a substring, so \"label
    // 1\" would also be found in \"label 10\"; the check holds only while the numbers have one
    // digit.
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(svg.find("label " + std::to_string(p)) != std::string::npos,
                p == position)
          << out << " and page " << p;
    }
  }

  size_t BrowserStarts() const {
    // No file yet means no start yet. Only scripts that append to starts_ are counted, so a test
    // that sets a PAGECAST_CHROMIUM of its own must have its script do so before using this count.
    const std::string s = fs::exists(starts_) ? ReadFile(starts_) : "";
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  // The server's pid from --server-status, or 0 when none runs.
  pid_t ServerPid() const {
    const ProcessResult r = Render({"--server-status"});
    if (r.status != 0) {
      return 0;
    }
    // The search from index 7 skips the blank after "render" and finds the one after "server". For
    // "render server 4711" that is index 13; stol then skips the blank and reads 4711, stopping at
    // the first character that is no digit.
    return static_cast<pid_t>(std::stol(r.out.substr(r.out.find(' ', 7))));
  }

  // The one socket in the socket folder.
  std::string Socket() const {
    // The folder has to exist, since directory_iterator throws when it does not. Call this only
    // after a request has gone through a server.
    for (const auto& e : fs::directory_iterator(run_ + "/pagecast")) {
      if (e.path().extension() == ".sock") {
        return e.path();
      }
    }
    return "";
  }

  std::string chromium_;
  // Stays empty until SetUp has found all it needs; TearDown reads that as "nothing to stop".
  std::string run_;
  std::string marker_;
  std::string starts_;
  std::string wrapper_;
};

// Three kinds of caller take turns here, and the counts at the end show that they met the same
// server and browser.
TEST_F(RenderServerTest, SequentialCallsShareOneBrowser) {
  // Page 1 comes twice, so a page already drawn is asked for again after another one has been
  // shown.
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
  // With -o naming a folder, each page becomes a file called after the diagram file and the page:
  // page 0 of d.drawio, named "P0", is all/d-P0.svg.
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
  // Four single calls, two batch pages and three from pagecast make nine pages. There is one
  // request fewer than pages, which fits the batch call sending its two pages together.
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
  // The idle second starts to run at a moment the test cannot see, so it polls until the last
  // process is gone.
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_EQ(Render({"--server-status"}).status, 1);
  // The folder itself must still be there for this check, as Socket() lists it; only the socket
  // goes.
  EXPECT_EQ(Socket(), "") << "the socket is removed";
}

TEST_F(RenderServerTest, ServerStopEndsEverythingAndSaysSo) {
  ProcessResult r = Render({"--server-stop"});
  // Without a server, stopping succeeds while asking for the status exits with 1, though both
  // print the same line.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no render server runs\n");
  r = Render({"--server-status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no render server runs\n");

  ASSERT_EQ(Render(PageArgs(1, "a.svg")).status, 0);
  // Taken before the stop, because the message below must name this process and it can no longer
  // be asked afterwards.
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessesWith(marker_).empty());
  r = Render({"--server-stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stopped the render server " + std::to_string(pid) + "\n");
  // Checked at once, without polling: --server-stop may return only when the server and its
  // browsers are gone.
  EXPECT_EQ(ProcessesWith(marker_), Strings{});
  EXPECT_EQ(Socket(), "");
}

TEST_F(RenderServerTest, AKilledBrowserIsReplaced) {
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  ASSERT_EQ(BrowserStarts(), 1u);
  // The file holds a single line here, as the count above asserts, so reading a number from its
  // start gives the only browser.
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
    // The zeroed address has port 0, which lets the kernel choose a free port; getsockname below
    // reads back which one it took.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(fd_.Get(), 16) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      // ASSERT_ macros return from the function and cannot be used in a constructor, so the
      // failure is only recorded.
      ADD_FAILURE() << "no listening socket for the image";
    }
    port_ = ntohs(addr.sin_port);
  }
  // The address in the text leads to this object's socket, so the object has to outlive each
  // rendering of the diagram.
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
  // Held open but never accepted from: the kernel completes the connection out of the listen
  // backlog and nobody replies. Closing it early would make the image fail at once instead of
  // hanging.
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
  // The next call, with time enough to start a browser and load the page
  // on a slow (or sanitized) build, gets a fresh one.
  r = Render(PageArgs(1, "b.svg"),
             {"PAGECAST_CHROMIUM=" + hanging, "PAGECAST_RENDER_TIMEOUT=120"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 1);
  for (const std::string& p : ProcessesWith(marker_)) {
    EXPECT_EQ(p.find("sleep"), std::string::npos) << p;
  }
}

TEST_F(RenderServerTest, AClientWhoseServerVanishedTriesOnceMore) {
  const std::string flag = tmp_ / "hung-once";
  // Besides hanging once, this script logs its process id for BrowserStarts() and saves its
  // arguments in the flag file, one a line, so the test can later find the folder the browser was
  // given.
  const std::string hanging = tmp_.Write(
      "bin/chromium-hangs-once",
      "#!/bin/sh\necho $$ >> '" + starts_ + "'\nif [ ! -e '" + flag +
          "' ]; then printf '%s\\n' \"$@\" > '" + flag +
          "'; exec sleep 600; fi\nexec '" + chromium_ + "' \"$@\"\n");
  ::chmod(hanging.c_str(), 0755);
  const Strings env = Env({"PAGECAST_CHROMIUM=" + hanging});
  const testing::Started s = StartIn(Argv(PageArgs(2, "a.svg")), env);
  // From here on the server is waiting for a browser that will not answer, so the client's request
  // is surely unfinished when the server is killed.
  ASSERT_TRUE(testing::Await([&] { return BrowserStarts() == 1; }));
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);  // it cannot end what it started
  const ProcessResult r = Finish(s);
  EXPECT_EQ(r.status, 0) << r.err << ReadFile(tmp_ / "server.log");
  ExpectPage("a.svg", 2);
  // One start by the killed server, which hung, and one by its successor, which found the flag
  // file and ran the real browser.
  EXPECT_EQ(BrowserStarts(), 2u);
  EXPECT_NE(ServerPid(), server);
  const pid_t hung = std::stoi(ReadFile(starts_));
  ::kill(hung, SIGKILL);
  // Signal 0 is not delivered; it only asks whether the process exists. The hung process carries
  // marker_ in its environment, so TearDown would report it if it were still there.
  EXPECT_TRUE(testing::Await([&] { return ::kill(hung, 0) != 0; }));
  // Nor could it remove the hung browser's private folder: the test does.
  const std::string args = ReadFile(flag);
  const std::string key = "--user-data-dir=";
  const size_t at = args.find(key);
  ASSERT_NE(at, std::string::npos) << args;
  // The path runs from behind the key to the end of that line. With the key at 10 and the line
  // break at 40, it starts at 26 and is 40 - 10 - 16 = 14 characters long.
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
  // Copies at most one byte less than the field holds; as the address was zeroed, the path stays
  // terminated. A longer path would be cut and name another socket.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr),
                sizeof addr) != 0) {
    // An empty descriptor reports the failure; callers test for it before use.
    fd.Reset();
  }
  return fd;
}

// Builds one piece of the wire format by hand, so that tests can send what SendMessage would not:
// a length of four bytes, lowest first, then the bytes. "hello" becomes 05 00 00 00 and its five
// letters; 300 bytes would start with 2c 01 00 00.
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
  // A request is a framed JSON header followed by as many framed parts as its "parts" field says.
  // Two cases announce a length and send nothing after it, 2147483647 bytes for the header and
  // 4294967280 for the part, so the server has to refuse on the length alone instead of waiting
  // for the rest.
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
    // The default of -1 makes a reply without a status fail as well.
    EXPECT_EQ(reply.value.header.value("status", -1), 2)
        << reply.value.header.dump();
  }
  // A client that sends half a request and goes costs nothing either.
  {
    const drawio::UniqueFd fd = ConnectTo(Socket());
    // Nine bytes are the four of the length and five of the 25 it announces. The end of the block
    // closes the connection in the middle of the header.
    const std::string half =
        Frame("{\"op\":\"status\",\"parts\":0}").substr(0, 9);
    ASSERT_EQ(::send(fd.Get(), half.data(), half.size(), MSG_NOSIGNAL), 9);
  }
  const ProcessResult r = Render(PageArgs(2, "b.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 2);
  // The process is still the first one. Without this check a server that crashed and was started
  // anew by the next call would pass unnoticed.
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
    // With one tab: a render the client abandoned was ended, its tab
    // replaced.
    const ProcessResult next =
        Render(PageArgs(1, "n.svg"), {"PAGECAST_RENDER_TABS=1"});
    EXPECT_EQ(next.status, 0) << next.err;
    ExpectPage("n.svg", 1);
  }
  EXPECT_GE(BrowserStarts(), 1u);
  EXPECT_LE(BrowserStarts(), 3u);
}

// The width attribute of an SVG's root, or "".
std::string SvgWidth(const std::string& svg) {
  const size_t root = svg.find("<svg ");
  const size_t at = svg.find(" width=\"", root);
  if (root == std::string::npos || at == std::string::npos) {
    return "";
  }
  return svg.substr(at + 8, svg.find('"', at + 8) - at - 8);
}

// A render that fails on a page that does not decode leaves nothing in the
// tab that a later render reads: one tab serves every call after it.
TEST_F(RenderServerTest, AFailedRenderLeavesTheTabAsItFoundIt) {
  std::string doc = Pages(3);
  const size_t second = doc.find("<diagram id=\"d1\"");
  doc.replace(second, doc.find("</diagram>", second) + 10 - second,
              "<diagram name=\"p2\">garbage &lt; not xml</diagram>");
  Write("g.drawio", doc);
  const Strings one = {"PAGECAST_RENDER_TABS=1"};
  auto page = [](int p) { return std::to_string(p); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ProcessResult r = Render(
        {"-x", "g.drawio", "-f", "png", "-p", "1", "-o", "bad.png"}, one);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("g.drawio: page 1 \"p2\""), std::string::npos)
        << r.err;
    for (const int p : {0, 2}) {
      r = Render({"-x", "g.drawio", "-f", "xml", "-u", "-p", page(p), "-o",
                  "x" + page(p) + ".xml"},
                 one);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string xml = ReadFile(work_ + "/x" + page(p) + ".xml");
      EXPECT_NE(xml.find("label " + page(p)), std::string::npos) << xml;
      EXPECT_EQ(xml.find("garbage"), std::string::npos) << xml;
      r = Render(
          {"-x", "g.drawio", "-p", page(p), "-o", "s" + page(p) + ".svg"}, one);
      ASSERT_EQ(r.status, 0) << r.err;
      ExpectPage("s" + page(p) + ".svg", p);
    }
    // And in batch, the garbage page between the good ones.
    r = Render({"--batch", "g.drawio", "0", "b0.svg", "1", "b1.svg", "2",
                "b2.svg", "--", "-f", "svg"},
               one);
    EXPECT_EQ(r.status, 1) << r.err;
    ExpectPage("b0.svg", 0);
    ExpectPage("b2.svg", 2);
    EXPECT_FALSE(fs::exists(work_ + "/b1.svg"));
    r = Render({"-x", "g.drawio", "-f", "xml", "-p", "0", "-o", "after.xml"},
               one);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(work_ + "/after.xml").rfind("<mxfile", 0), 0U);
  }
  EXPECT_EQ(BrowserStarts(), 1u);
}

// The stand-in current page through the server, whose tabs render page
// after page: each page its own size, as a call in its own process draws
// it.
TEST_F(RenderServerTest, ACurrentPageGivesEachPageItsOwnSize) {
  const std::string webapp = testing::CurrentPageWebapp(tmp_ / "current");
  Write("w.drawio",
        "<mxfile><diagram name=\"A\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"b\" value=\"label 0\" "
        "vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" y=\"0\" width=\"100\" "
        "height=\"40\" as=\"geometry\"/></mxCell></root></mxGraphModel>"
        "</diagram><diagram name=\"B\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"b\" value=\"label 1\" "
        "vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" y=\"0\" width=\"320\" "
        "height=\"90\" as=\"geometry\"/></mxCell></root></mxGraphModel>"
        "</diagram></mxfile>");
  const Strings env = {"PAGECAST_WEBAPP=" + webapp, "PAGECAST_RENDER_TABS=1"};
  std::string alone[2];
  for (const int p : {0, 1}) {
    const std::string out = "alone" + std::to_string(p) + ".svg";
    const ProcessResult r =
        Render({"-x", "w.drawio", "-p", std::to_string(p), "-o", out},
               {"PAGECAST_WEBAPP=" + webapp, "PAGECAST_RENDER_SERVER=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    alone[p] = SvgWidth(ReadFile(work_ + "/" + out));
  }
  ASSERT_NE(alone[0], alone[1]);
  for (const int p : {0, 1, 0, 1, 1}) {
    const ProcessResult r = Render(
        {"-x", "w.drawio", "-p", std::to_string(p), "-e", "-o", "s.svg"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = ReadFile(work_ + "/s.svg");
    EXPECT_EQ(SvgWidth(svg), alone[p]) << "page " << p;
    EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
    const size_t root = svg.find("<svg");
    ASSERT_NE(root, std::string::npos);
    EXPECT_NE(svg.substr(root, svg.find('>', root) - root).find(" content=\""),
              std::string::npos)
        << "the diagram is on the root element";
  }
  const ProcessResult r = Render(
      {"--batch", "w.drawio", "1", "b1.svg", "0", "b0.svg", "--", "-f", "svg"},
      env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const int p : {0, 1}) {
    EXPECT_EQ(SvgWidth(ReadFile(work_ + "/b" + std::to_string(p) + ".svg")),
              alone[p]);
  }
}

TEST_F(RenderServerTest, AChangedProgramEndsItsServer) {
  const std::string copy = tmp_ / "bin/pagecast-render";
  fs::copy_file(PAGECAST_RENDER, copy);
  // Started by its own path and not through Argv(), which names the built program; the server has
  // to come from the copy for its replacement to matter.
  ASSERT_EQ(RunIn({copy, "-x", "d.drawio", "-o", "a.svg"}, Env()).status, 0);
  ASSERT_GT(ServerPid(), 0) << "the copy's server shows in the folder";
  // A rebuild: the file is replaced.
  fs::remove(copy);
  // Removing first and copying then gives a new file, while the running server keeps the old one.
  // Writing into a program that is being executed would fail on Linux.
  fs::copy_file(PAGECAST_RENDER, copy);
  // No further request is made: the server has to notice the change and end by itself.
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
}

TEST_F(RenderServerTest, AChangedWebApplicationEndsItsServer) {
  // A web application of its own, with an export page of its own.
  const std::string webapp = testing::LinkedWebapp(tmp_ / "webapp");
  testing::WriteUnlinked(webapp + "/export3.html",
                         ReadFile(WebappDir() + "/export3.html"));
  const Strings env = {"PAGECAST_WEBAPP=" + webapp};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  ExpectPage("a.svg", 0);
  ASSERT_GT(ServerPid(), 0);
  // A new release of it: the page is rewritten.
  tmp_.Write("webapp/export3.html", ReadFile(WebappDir() + "/export3.html"));
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_NE(ReadFile(tmp_ / "server.log")
                .find("its program, browser, web application or fonts changed"),
            std::string::npos);
}

// Served straight from an app.asar, the server follows the archive: a new
// release written over it ends the server, and the next call has one of
// the new archive.
TEST_F(RenderServerTest, AChangedArchiveEndsItsServer) {
  const std::string archive = tmp_ / "drawio/app.asar";
  fs::create_directories(tmp_ / "drawio");
  testing::WriteArchive(WebappDir(), archive, "drawio/src/main/webapp/", {},
                        {});
  const Strings env = {"PAGECAST_WEBAPP=" + archive};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  ExpectPage("a.svg", 0);
  const pid_t first = ServerPid();
  ASSERT_GT(first, 0);
  // A new release in its place: the web application now at the root.
  testing::WriteArchive(WebappDir(), tmp_ / "drawio/next.asar", "", {}, {});
  fs::rename(tmp_ / "drawio/next.asar", archive);
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_NE(ReadFile(tmp_ / "server.log")
                .find("its program, browser, web application or fonts changed"),
            std::string::npos);
  ASSERT_EQ(Render(PageArgs(1, "b.svg"), env).status, 0);
  ExpectPage("b.svg", 1);
  EXPECT_NE(ServerPid(), first);
}

TEST_F(RenderServerTest, AFontChangeEndsItsServer) {
  // A fontconfig cache folder of the test's own: no font is installed.
  const std::string fonts = tmp_.Mkdir("fontconfig");
  tmp_.Write("fontconfig/abc-le64.cache-9", "the fonts of the start");
  const Strings env = {"PAGECAST_FONT_DIRS=" + fonts};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  const pid_t first = ServerPid();
  ASSERT_GT(first, 0);
  // fc-cache after a font was installed.
  tmp_.Write("fontconfig/def-le64.cache-9", "a new font's cache");
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
  EXPECT_NE(ReadFile(tmp_ / "server.log")
                .find("its program, browser, web application or fonts changed"),
            std::string::npos);
  // The next call has a server of the new fonts.
  ASSERT_EQ(Render(PageArgs(1, "b.svg"), env).status, 0);
  ExpectPage("b.svg", 1);
  EXPECT_NE(ServerPid(), first);
}

TEST_F(RenderServerTest, WarningsAndStrictTravelWithEachCall) {
  Write("u.drawio", ReadFile(PAGECAST_TEST_DATA "/unknown-shapes.drawio"));
  const std::string line =
      "pagecast-render: u.drawio: page 1 \"Network\": 2 shapes unknown to "
      "draw.io 14.7.3, drawn as boxes: mxgraph.pagecastfuture.widget, "
      "mxgraph.flowchart.nosuchshape; 1 image did not load: ";
  const Strings page1 = {"-x", "u.drawio", "-p", "1", "-o", "u.svg"};
  // The server is started by a call without the setting.
  const ProcessResult warned = Render(page1);
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.err.substr(0, line.size()), line) << warned.err;
  EXPECT_EQ(std::count(warned.err.begin(), warned.err.end(), '\n'), 1);
  EXPECT_TRUE(fs::exists(work_ + "/u.svg"));
  fs::remove(work_ + "/u.svg");
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);

  Strings strict = page1;
  strict.push_back("--strict");
  for (const auto& [args, env] : std::vector<std::pair<Strings, Strings>>{
           {strict, {}}, {page1, {"PAGECAST_RENDER_STRICT=1"}}}) {
    const ProcessResult failed = Render(args, env);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err, warned.err) << "the same line";
    EXPECT_FALSE(fs::exists(work_ + "/u.svg"));
  }
  const ProcessResult batch =
      Render({"--batch", "u.drawio", "0", "b0.svg", "1", "b1.svg", "--"},
             {"PAGECAST_RENDER_STRICT=1"});
  EXPECT_EQ(batch.status, 1) << batch.err;
  EXPECT_EQ(batch.err, warned.err);
  EXPECT_TRUE(fs::exists(work_ + "/b0.svg"));
  EXPECT_FALSE(fs::exists(work_ + "/b1.svg"));
  // And a call without it is warned once more by the same server.
  const ProcessResult again = Render(page1);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, warned.err);
  EXPECT_EQ(ServerPid(), server);
  EXPECT_EQ(BrowserStarts(), 1u);

  // The export cache keeps no page that was warned of: each call through
  // the server draws it, and warns, again.
  const Strings cached = {"PAGECAST_CACHE_DIR=" + tmp_ / "store"};
  for (int run = 0; run < 2; ++run) {
    const ProcessResult r = Render(page1, cached);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warned.err) << "run " << run;
  }
  ASSERT_EQ(Render({"-x", "u.drawio", "-p", "0", "-o", "k.svg"}, cached).status,
            0);
  ASSERT_EQ(
      Render({"-x", "u.drawio", "-p", "0", "-o", "k2.svg"}, cached).status, 0);
  const ProcessResult stats = Render({"--cache-stats"}, cached);
  EXPECT_NE(stats.out.find("hits 1\nmisses 3\nentries 1\n"), std::string::npos)
      << stats.out;
}

TEST_F(RenderServerTest, InTheCallingProcessWhenTheServerIsOff) {
  for (int p : {0, 1}) {
    const std::string out = "off" + std::to_string(p) + ".svg";
    const ProcessResult r =
        Render(PageArgs(p, out), {"PAGECAST_RENDER_SERVER=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectPage(out, p);
  }
  // Without a server nothing is shared: each call starts a browser of its own and, as the check
  // for processes below shows, has ended it by the time it returns.
  EXPECT_EQ(BrowserStarts(), 2u);
  EXPECT_FALSE(fs::exists(run_ + "/pagecast")) << "no server was asked";
  EXPECT_EQ(ProcessesWith(marker_), Strings{});
}

TEST_F(RenderServerTest, BadSettingsAreACommandLineError) {
  for (const char* bad :
       {"PAGECAST_RENDER_TABS=0", "PAGECAST_RENDER_TABS=x",
        "PAGECAST_RENDER_IDLE=-1", "PAGECAST_RENDER_RECEIVE=0",
        "PAGECAST_RENDER_FIRST_BYTE=soon"}) {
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
  // The child leaves by _exit on each path, so it runs neither the rest of the test nor the
  // destructors and cleanup that belong to the parent. Its exit code tells the parent how far it
  // got.
  if (child == 0) {
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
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
    // What counts is the reply. The result of sending is ignored, since a server may refuse a peer
    // before it has read the request.
    auto reply =
        render::ReceiveMessage(fd.Get(), 1 << 20, browser::DeadlineAfter(10));
    // A pid is part of a real status answer, so its presence means that the stranger was served.
    if (reply.err || reply.value.header.contains("pid")) {
      _exit(12);
    }
    // Dumping to text allows one search whatever the shape of "lines"; if it is missing, the text
    // is "null" and the child exits with 13.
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
  // The working folder was opened for writing and the cache folder is a separate one, so that the
  // refusal comes from the runtime folder's owner and not from a file that could not be written.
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

// A field of /proc/<pid>/status in KiB ("VmHWM"), or -1.
long StatusKib(pid_t pid, const std::string& field) {
  const std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  return at == std::string::npos
             ? -1
             : std::stol(status.substr(at + field.size() + 1));
}

// The head of a request whose one part announces `size` bytes.
std::string AnnouncedPart(uint32_t size) {
  std::string head = Frame(R"({"op":"render","parts":1})");
  for (size_t i = 0; i < 4; ++i) {
    head += static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return head;
}

TEST_F(RenderServerTest, HostileClientsHoldingAnnouncedPartsCostNothing) {
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  // Eight clients announce a part of 255 MiB each, send a few bytes of it
  // and then nothing; they hold their connections.
  std::vector<drawio::UniqueFd> hostile;
  for (int i = 0; i < 8; ++i) {
    hostile.push_back(ConnectTo(Socket()));
    ASSERT_TRUE(hostile.back());
    const std::string bytes = AnnouncedPart(255U << 20) + "<mxfile";
    ASSERT_EQ(
        ::send(hostile.back().Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
        static_cast<ssize_t>(bytes.size()));
  }
  // Calls are served meanwhile.
  for (int p : {1, 2}) {
    const std::string out = "h" + std::to_string(p) + ".svg";
    const ProcessResult r = Render(PageArgs(p, out));
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectPage(out, p);
  }
  // The server's peak: far below one announced part, let alone eight.
  const long peak = StatusKib(pid, "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024 * testing::kMemoryFactor) << "KiB";
  EXPECT_EQ(ServerPid(), pid);
}

TEST_F(RenderServerTest, IdleAndSlowClientsAreDroppedByTheirLimits) {
  const Strings limits = {"PAGECAST_RENDER_FIRST_BYTE=1",
                          "PAGECAST_RENDER_RECEIVE=10"};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), limits).status, 0);
  // A slow client, half a header sent: dropped after 10 s, not 30.
  const drawio::UniqueFd slow = ConnectTo(Socket());
  ASSERT_TRUE(slow);
  const auto sent = browser::Clock::now();
  ASSERT_EQ(::send(slow.Get(), "\x20\x00", 2, MSG_NOSIGNAL), 2);
  // More idle connections than the server serves at once.
  std::vector<drawio::UniqueFd> idle;
  for (int i = 0; i < 520; ++i) {
    idle.push_back(ConnectTo(Socket()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // A call behind them waits for the first-byte limit, not the request's.
  const auto called = browser::Clock::now();
  const ProcessResult r = Render(PageArgs(1, "b.svg"), limits);
  const double took =
      std::chrono::duration<double>(browser::Clock::now() - called).count();
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("b.svg", 1);
  EXPECT_LT(took, 7) << "the call queued behind idle connections";
  // The slow one is told at its limit, and closed; the idle one too,
  // after its first second.
  for (const int fd : {slow.Get(), idle.front().Get()}) {
    auto reply =
        render::ReceiveMessage(fd, 1 << 20, browser::DeadlineAfter(20));
    ASSERT_FALSE(reply.err) << reply.err.Text();
    EXPECT_EQ(reply.value.header.value("status", -1), 2);
    EXPECT_NE(reply.value.header.dump().find("time limit"), std::string::npos)
        << reply.value.header.dump();
    char c = 0;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  }
  const double told =
      std::chrono::duration<double>(browser::Clock::now() - sent).count();
  EXPECT_GE(told, 9.9) << "the slow one was told before its limit";
  EXPECT_LT(told, 29);
}

TEST_F(RenderServerTest, AnAbandonedCallFreesItsTabAtOnce) {
  const HangingPage hang;
  Write("hang.drawio", hang.Diagram());
  const Strings env = {"PAGECAST_RENDER_TABS=1"};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  // A call whose page waits for its image until the 120 s limit; its
  // client is killed while it renders.
  const testing::Started s =
      StartIn(Argv({"-x", "hang.drawio", "-o", "h.png"}), Env(env));
  ASSERT_TRUE(testing::Await([&] {
    return Render({"--server-status"}).out.find("1 busy") != std::string::npos;
  }));
  ::kill(s.pid, SIGKILL);
  (void)Finish(s);
  // The tab is free soon after, not at the time limit.
  EXPECT_TRUE(testing::Await([&] {
    return Render({"--server-status"}).out.find("0 busy") != std::string::npos;
  })) << Render({"--server-status"}).out;
  const auto called = browser::Clock::now();
  const ProcessResult r = Render(PageArgs(2, "c.svg"), env);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectPage("c.svg", 2);
  EXPECT_LT(
      std::chrono::duration<double>(browser::Clock::now() - called).count(),
      60);
  EXPECT_NE(ReadFile(tmp_ / "server.log").find("a client went"),
            std::string::npos);
}

TEST_F(RenderServerTest, AStopEndsEveryRequestAndIsToldOnceTheServerIsGone) {
  const HangingPage hang;
  Write("hang.drawio", hang.Diagram());
  const Strings env = {"PAGECAST_RENDER_TABS=1"};
  ASSERT_EQ(Render(PageArgs(0, "a.svg"), env).status, 0);
  const pid_t pid = ServerPid();
  // One request on the only tab, waiting for an image that never comes;
  // a second waiting for the tab.
  const testing::Started busy =
      StartIn(Argv({"-x", "hang.drawio", "-o", "h.png"}), Env(env));
  ASSERT_TRUE(testing::Await([&] {
    return Render({"--server-status"}).out.find("1 busy") != std::string::npos;
  }));
  const testing::Started waiting =
      StartIn(Argv(PageArgs(1, "w.svg")), Env(env));
  ASSERT_TRUE(testing::Await([&] {
    return Render({"--server-status"}).out.find("in 3 requests") !=
           std::string::npos;
  })) << Render({"--server-status"}).out;

  const ProcessResult stop = Render({"--server-stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out,
            "stopped the render server " + std::to_string(pid) + "\n");
  // Gone when it says so.
  const auto stat = browser::ReadStat(pid);
  EXPECT_TRUE(!stat || stat->state == 'Z');
  for (const testing::Started* s : {&busy, &waiting}) {
    const ProcessResult r = Finish(*s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the render server was stopped"), std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(work_ + "/h.png"));
  EXPECT_FALSE(fs::exists(work_ + "/w.svg"));
  EXPECT_EQ(BrowserStarts(), 1u) << "the waiting request started a browser";
  EXPECT_EQ(ProcessesWith(marker_), Strings{});
}

TEST_F(RenderServerTest, AStopThatIsNotAnsweredIsNotCalledAStop) {
  ASSERT_EQ(Render(PageArgs(0, "a.svg")).status, 0);
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const ProcessResult r = Render({"--server-stop"});
  ::kill(pid, SIGCONT);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("stopped"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no render server runs"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("did not answer the stop"), std::string::npos) << r.err;
  // Continued, it reads the stop it was sent, and goes.
  EXPECT_TRUE(testing::Await([&] { return ProcessesWith(marker_).empty(); }))
      << ::testing::PrintToString(ProcessesWith(marker_));
}

TEST_F(RenderServerTest, AKilledServersFoldersGoWithTheNextServer) {
  const std::string tmpdir = tmp_.Mkdir("tmp");
  const std::string own = tmpdir + "/pagecast-" + std::to_string(::geteuid());
  // Each browser program is an identity, so a server of its own.
  auto wrapper = [&](const std::string& name) {
    std::string path = tmp_ / ("bin/" + name);
    fs::copy_file(wrapper_, path);
    return path;
  };
  auto serverWith = [&](const std::string& chromium) {
    const ProcessResult r =
        Render(PageArgs(0, "a.svg"),
               {"TMPDIR=" + tmpdir, "PAGECAST_CHROMIUM=" + chromium});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto folderOf = [&](pid_t pid) {
    for (const auto& e : fs::directory_iterator(own)) {
      if (e.path().filename() == "s" + std::to_string(pid)) {
        return e.path().string();
      }
    }
    return std::string();
  };
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream lines(Render({"--server-status"}).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("render server ")) {
        out.push_back(static_cast<pid_t>(std::stol(line.substr(14))));
      }
    }
    return out;
  };
  serverWith(wrapper_);
  const pid_t live = pids().at(0);
  serverWith(wrapper("chromium-second"));
  std::vector<pid_t> both = pids();
  ASSERT_EQ(both.size(), 2u);
  const pid_t killed = both[0] == live ? both[1] : both[0];
  const std::string liveFolder = folderOf(live);
  const std::string killedFolder = folderOf(killed);
  ASSERT_FALSE(liveFolder.empty());
  ASSERT_FALSE(killedFolder.empty());
  EXPECT_FALSE(fs::is_empty(killedFolder)) << "its browser's profile";
  // Its browser goes with the pipe the server held.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(testing::Await([&] {
    const auto stat = browser::ReadStat(killed);
    return !stat || stat->state == 'Z';
  }));
  // Its browser ends when the pipe the server held closes, and writes its
  // profile as it goes: the next server comes after that.
  ASSERT_TRUE(testing::Await([&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      if (ReadFile(e.path().string() + "/cmdline").find(killedFolder) !=
          std::string::npos) {
        return false;
      }
    }
    return true;
  })) << "the killed server's browser still runs";
  // What else may be there: a reused pid (this process, another start), a
  // pid that cannot be, a folder without its start file of a pid that
  // runs, and a link to a folder elsewhere.
  const std::string reused = own + "/s" + std::to_string(::getpid());
  fs::create_directories(reused + "/profile");
  std::ofstream(reused + "/start") << "1\n";
  fs::create_directories(own + "/s99999999");
  const std::string unsure = own + "/s" + std::to_string(::getppid());
  fs::create_directories(unsure);
  const std::string elsewhere = tmp_.Mkdir("elsewhere");
  tmp_.Write("elsewhere/keep", "x");
  fs::create_directory_symlink(elsewhere, own + "/s1");
  fs::create_directories(own + "/unrelated");

  serverWith(wrapper("chromium-third"));
  EXPECT_FALSE(fs::exists(killedFolder));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(own + "/s99999999"));
  EXPECT_TRUE(fs::exists(unsure)) << "its pid runs";
  EXPECT_TRUE(fs::exists(liveFolder)) << "a live server's folder";
  EXPECT_TRUE(fs::is_symlink(own + "/s1"));
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
  EXPECT_TRUE(fs::exists(own + "/unrelated"));
  // A server that ends removes its own.
  const ProcessResult stop = Render({"--server-stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(fs::exists(liveFolder));
  fs::remove(own + "/s1");
}

// The messages themselves, over a socket pair.
TEST(RenderWire, MessagesRoundTripAndAreBounded) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  drawio::UniqueFd a(sv[0]);
  drawio::UniqueFd b(sv[1]);
  render::Message m;
  m.header = {{"op", "render"}, {"n", 3}};
  // An empty part, one with a NUL and a byte above 127, and a long one. The explicit length of 7
  // keeps the NUL from ending the string.
  m.parts = {"", std::string("\0bytes\xff", 7), std::string(300000, 'x')};
  // Sending needs a thread of its own: the long part can exceed what the socket buffers, and the
  // sender then waits until the other end reads.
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
  // The bound of 1000 is far below the 300000 bytes of the last part, so the receiver gives up
  // with the message still in the socket.
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(10));
  EXPECT_TRUE(got.err);
  EXPECT_NE(got.err.Text().find("larger than"), std::string::npos)
      << got.err.Text();
  // Closing the receiving end before the join makes a sender that still waits for room fail at
  // once instead of at its deadline.
  b.Reset();
  big.join();

  // A peer that says nothing until the deadline, and one that goes halfway.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(0.2));
  EXPECT_TRUE(browser::IsTimeout(got.err)) << got.err.Text();
  // Two of the four length bytes arrive before the peer closes. The receiver must report a lost
  // connection, which is told apart from the timeout just above.
  ASSERT_EQ(::send(a.Get(), "\x10\x00", 2, MSG_NOSIGNAL), 2);
  a.Reset();
  got = render::ReceiveMessage(b.Get(), 1000, browser::DeadlineAfter(10));
  EXPECT_TRUE(render::IsConnectionLost(got.err)) << got.err.Text();
}

// A buffer grows as bytes come, never to the size announced, and what all
// messages hold together stays within their budget.
TEST(RenderWire, BuffersGrowAsBytesComeWithinOneBudget) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  drawio::UniqueFd a(sv[0]);
  drawio::UniqueFd b(sv[1]);
  render::ByteBudget budget(1 << 20);
  // A part of 200 MiB announced, 10 bytes sent: the share holds what came,
  // rounded to the first step, not what was announced.
  {
    render::BudgetShare share(&budget);
    const std::string head = AnnouncedPart(200U << 20) + "0123456789";
    ASSERT_EQ(::send(a.Get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const render::ReceiveBounds bounds{size_t{256} << 20,
                                       browser::Deadline::max(),
                                       browser::DeadlineAfter(0.3), &share};
    auto got = render::ReceiveMessage(b.Get(), bounds);
    EXPECT_TRUE(browser::IsTimeout(got.err)) << got.err.Text();
    EXPECT_GT(share.Taken(), 0u);
    EXPECT_LE(share.Taken(), size_t{256} << 10);
    EXPECT_EQ(budget.Held(), share.Taken());
  }
  EXPECT_EQ(budget.Held(), 0u) << "a share gives back what it took";

  // Two messages of 600 KiB at once do not fit into 1 MiB: the second is
  // refused, and says why.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  render::Message m;
  m.header = {{"op", "render"}};
  m.parts = {std::string(600 << 10, 'x')};
  std::thread sender([&] {
    EXPECT_FALSE(render::SendMessage(a.Get(), m, browser::DeadlineAfter(10)));
    (void)render::SendMessage(a.Get(), m, browser::DeadlineAfter(2));
  });
  render::BudgetShare first(&budget);
  render::BudgetShare second(&budget);
  auto got = render::ReceiveMessage(b.Get(),
                                    {size_t{2} << 20, browser::Deadline::max(),
                                     browser::DeadlineAfter(10), &first});
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.parts, m.parts);
  got = render::ReceiveMessage(b.Get(),
                               {size_t{2} << 20, browser::Deadline::max(),
                                browser::DeadlineAfter(10), &second});
  EXPECT_NE(got.err.Record<render::OverBudgetErr>(), nullptr) << got.err.Text();
  EXPECT_LE(budget.Held(), budget.Limit());
  b.Reset();
  sender.join();

  // A header of 100 KB of numbers would parse into many times that: it is
  // charged so before it is parsed, and does not fit either.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  std::string numbers = R"({"parts":0,"n":[0)";
  while (numbers.size() < 100000) {
    numbers += ",0";
  }
  numbers += "]}";
  const std::string framed = Frame(numbers);
  std::thread headSender([&] {
    EXPECT_EQ(::send(a.Get(), framed.data(), framed.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(framed.size()));
  });
  {
    render::ByteBudget fresh(1 << 20);  // room for the text, not for 16 times
    render::BudgetShare share(&fresh);
    got = render::ReceiveMessage(b.Get(),
                                 {size_t{2} << 20, browser::Deadline::max(),
                                  browser::DeadlineAfter(10), &share});
    EXPECT_NE(got.err.Record<render::OverBudgetErr>(), nullptr)
        << got.err.Text();
  }
  headSender.join();

  // A peer silent from the start meets the first-byte limit, not the
  // message's.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  const auto start = browser::Clock::now();
  got = render::ReceiveMessage(b.Get(), {1000, browser::DeadlineAfter(0.2),
                                         browser::DeadlineAfter(60), nullptr});
  EXPECT_TRUE(browser::IsTimeout(got.err)) << got.err.Text();
  EXPECT_LT(
      std::chrono::duration<double>(browser::Clock::now() - start).count(), 30);
}

// The typed messages: what one side encodes the other decodes, and a
// reply that does not match its request is refused whole.
TEST(RenderProtocol, RequestsAndRepliesRoundTripAndAreChecked) {
  render::RenderRequest r{{"-x", "-f", "png"}, 12.5, {}};
  r.files.push_back({"a.drawio", {0, 2}, "<mxfile/>"});
  r.files.push_back({"b.drawio", {1}, std::string("\0\xff", 2)});
  auto decoded = render::DecodeRequest(render::Encode(r));
  ASSERT_FALSE(decoded.err) << decoded.err.Text();
  const auto* back = std::get_if<render::RenderRequest>(&decoded.value);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->argv, r.argv);
  EXPECT_EQ(back->timeout, 12.5);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[1].name, "b.drawio");
  EXPECT_EQ(back->files[0].positions, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(back->files[1].bytes, r.files[1].bytes);
  EXPECT_TRUE(std::holds_alternative<render::StopRequest>(
      render::DecodeRequest(render::Encode(render::StopRequest{})).value));
  EXPECT_TRUE(std::holds_alternative<render::StatusRequest>(
      render::DecodeRequest(render::Encode(render::StatusRequest{})).value));

  render::RenderReply reply;
  reply.status = 1;
  reply.lines = {"a.drawio: page 2: no such page"};
  reply.outputs = {{0, 0, "PNG0"}, {1, 0, "PNG1"}};
  auto got = render::DecodeRenderReply(render::Encode(reply), r);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.status, 1);
  EXPECT_EQ(got.value.lines, reply.lines);
  ASSERT_EQ(got.value.outputs.size(), 2u);
  EXPECT_EQ(got.value.outputs[1].file, 1u);
  EXPECT_EQ(got.value.outputs[1].bytes, "PNG1");
  // A bare reply (a refusal) is a render reply without outputs.
  got = render::DecodeRenderReply(render::Encode(render::Reply{2, {"no"}}), r);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.status, 2);
  EXPECT_TRUE(got.value.outputs.empty());

  struct Case {
    const char* what;
    json header;
    size_t parts;
  };
  const Case bad[] = {
      {"no status", {{"lines", json::array()}}, 0},
      {"a status that is not a number", {{"status", "0"}}, 0},
      {"parts without outputs", {{"status", 0}}, 1},
      {"more outputs than parts",
       {{"status", 0}, {"outputs", {{0, 0}, {0, 1}}}},
       1},
      {"a file not asked for", {{"status", 0}, {"outputs", {{2, 0}}}}, 1},
      {"a position not asked for", {{"status", 0}, {"outputs", {{1, 1}}}}, 1},
      {"an output that is not a pair", {{"status", 0}, {"outputs", {7}}}, 1},
  };
  for (const Case& c : bad) {
    render::Message m;
    m.header = c.header;
    m.parts.resize(c.parts);
    EXPECT_TRUE(render::DecodeRenderReply(m, r).err) << c.what;
  }

  render::StopReply stop;
  stop.pid = 4321;
  stop.startTicks = 987654321;
  auto s = render::DecodeStopReply(render::Encode(stop));
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.value.pid, 4321);
  EXPECT_EQ(s.value.startTicks, 987654321u);
  render::StatusReply status;
  status.pid = 7;
  status.tabs = 3;
  status.busy = 2;
  status.webappVersion = "14.7.3";
  auto st = render::DecodeStatusReply(render::Encode(status));
  ASSERT_FALSE(st.err) << st.err.Text();
  EXPECT_EQ(st.value.tabs, 3u);
  EXPECT_EQ(st.value.busy, 2u);
  EXPECT_EQ(st.value.webappVersion, "14.7.3");
}

}  // namespace
}  // namespace pagecast
