// pkg/browser against the real Chromium: a start, commands and events in
// tabs, time limits, a browser that dies, and stand-ins that misbehave on
// the pipe. After every case no process of the browser and no private
// folder may be left.

#include "browser/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/connection.h"
#include "tests/test_util.h"

namespace pagecast::browser {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

constexpr double kStartSeconds = 60;

// The Chromium to test with, or empty when there is none. Outside CI a
// missing one is a skip; under CI it is a failure.
std::string TestChromium() {
  auto found = FindChromium();
  return found.err ? std::string() : found.value;
}

#define REQUIRE_CHROMIUM(path)                                            \
  const std::string path = TestChromium();                                \
  if (path.empty()) {                                                     \
    if (getenv("CI") != nullptr) {                                        \
      FAIL() << "CI is set but no Chromium was found (PAGECAST_CHROMIUM " \
                "or chromium on PATH)";                                   \
    }                                                                     \
    GTEST_SKIP() << "no Chromium installed (Debian package chromium)";    \
  }

// The processes whose parent is this one. The library makes this process
// a subreaper, so once it has none, no descendant of it is left.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    ADD_FAILURE() << "no /proc/self/task";
    return out;
  }
  while (const dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') {
      continue;
    }
    std::istringstream list(testing::ReadFile(std::string("/proc/self/task/") +
                                              t->d_name + "/children"));
    pid_t pid = 0;
    while (list >> pid) {
      out.push_back(pid);
    }
  }
  closedir(tasks);
  return out;
}

bool GroupAlive(pid_t group) {
  return kill(-group, 0) == 0;
}

// The entries of a folder.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every test runs with TMPDIR in a folder of its own, so that whatever a
// browser leaves behind there shows; programs of the test go in another.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() : tmpEnv_("TMPDIR", tmp_.path().c_str()) {}
  void TearDown() override {
    EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{})
        << "left in TMPDIR";
    EXPECT_EQ(Children(), std::vector<pid_t>{}) << "processes left";
  }

  std::unique_ptr<Browser> StartOrFail(const std::string& program) {
    auto started = Browser::Start(program, DeadlineAfter(kStartSeconds));
    EXPECT_FALSE(started.err) << started.err.Text();
    return std::move(started.value);
  }

  struct Running {
    std::unique_ptr<Browser> browser;
    Tab* tab = nullptr;  // null when the start failed
  };
  // A browser with one tab.
  Running StartWithTab(const std::string& program) {
    Running r{StartOrFail(program)};
    if (r.browser) {
      auto tab = r.browser->NewTab(DeadlineAfter(30));
      EXPECT_FALSE(tab.err) << tab.err.Text();
      r.tab = tab.value;
    }
    return r;
  }

  static json Evaluate(Tab* tab, const std::string& expression,
                       double seconds = 30) {
    auto r = tab->Call("Runtime.evaluate",
                       {{"expression", expression},
                        {"returnByValue", true},
                        {"awaitPromise", true}},
                       DeadlineAfter(seconds));
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err || !r.value.contains("result") ||
        r.value.contains("exceptionDetails")) {
      ADD_FAILURE() << "evaluate " << expression << ": " << r.value.dump();
      return {};
    }
    return r.value["result"].value("value", json());
  }

  TempDir tmp_;
  TempDir bin_;  // made before TMPDIR changes
  ScopedEnv tmpEnv_;
};

TEST_F(BrowserTest, StartsEvaluatesAndClosesLeavingNothing) {
  REQUIRE_CHROMIUM(chromium);
  const int descriptors = testing::OpenDescriptors();
  auto browser = StartOrFail(chromium);
  ASSERT_TRUE(browser);
  EXPECT_TRUE(browser->Product().starts_with("Chrome/") ||
              browser->Product().starts_with("HeadlessChrome/"))
      << browser->Product();
  const pid_t group = browser->Pid();
  const std::string profile = browser->ProfileDir();
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(profile.starts_with(tmp_.path() + "/")) << profile;
  EXPECT_TRUE(std::filesystem::is_directory(profile + "/profile"));
  EXPECT_TRUE(GroupAlive(group));

  auto tab = browser->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(tab.err) << tab.err.Text();
  EXPECT_FALSE(tab.value->TargetId().empty());
  EXPECT_EQ(Evaluate(tab.value, "1+1"), 2);

  // A protocol error names the method and the browser's message.
  auto bad =
      tab.value->Call("No.suchMethod", json::object(), DeadlineAfter(30));
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.Text().find("No.suchMethod"), std::string::npos);
  EXPECT_NE(bad.err.Text().find("wasn't found"), std::string::npos)
      << bad.err.Text();
  EXPECT_FALSE(IsBrowserGone(bad.err) || IsTimeout(bad.err));

  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
  EXPECT_FALSE(GroupAlive(group));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(testing::OpenDescriptors(), descriptors);
  EXPECT_TRUE(browser->ProfileDir().empty());
  // Closing again changes nothing and reports nothing.
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, DestructorEndsTheTreeWithoutClose) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  const pid_t group = browser->Pid();
  const std::string profile = browser->ProfileDir();
  browser.reset();
  EXPECT_FALSE(GroupAlive(group));
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(BrowserTest, CallPastItsDeadlineTimesOutAndTheBrowserGoesOn) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  const auto start = Clock::now();
  auto r = tab->Call(
      "Runtime.evaluate",
      {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
      DeadlineAfter(0.5));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.Text();
  EXPECT_FALSE(IsBrowserGone(r.err));
  EXPECT_NE(r.err.Text().find("Runtime.evaluate"), std::string::npos);
  EXPECT_LT(SecondsSince(start), 10);
  // The late reply, if it ever comes, is not taken for the next one's.
  EXPECT_EQ(Evaluate(tab, "'after'"), "after");

  auto event = tab->WaitEvent("Page.never", DeadlineAfter(0.3));
  EXPECT_TRUE(IsTimeout(event.err)) << event.err.Text();
}

// How a test ends the browser while a call is waiting.
enum class Kill { kMainProcess, kAllFromSignalHandler };

void KillAllOnAlarm(int /*sig*/) {
  Browser::KillAllNow();
}

class BrowserKilledTest : public BrowserTest,
                          public ::testing::WithParamInterface<Kill> {};

TEST_P(BrowserKilledTest, PendingAndLaterCallsFailAtOnce) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  const pid_t pid = browser->Pid();
  const std::string profile = browser->ProfileDir();

  std::thread killer;
  struct sigaction old {};
  if (GetParam() == Kill::kMainProcess) {
    // Only the main process: its helpers are orphaned, come back to this
    // process and must still be ended.
    killer = std::thread([pid] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(pid, SIGKILL);
    });
  } else {
    struct sigaction sa {};
    sa.sa_handler = KillAllOnAlarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 300000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  }
  const auto start = Clock::now();
  auto r = tab->Call(
      "Runtime.evaluate",
      {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
      DeadlineAfter(120));
  const double took = SecondsSince(start);
  if (killer.joinable()) {
    killer.join();
  } else {
    sigaction(SIGALRM, &old, nullptr);
  }
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsBrowserGone(r.err)) << r.err.Text();
  EXPECT_LT(took, 10);

  auto later =
      tab->Call("Runtime.evaluate", {{"expression", "1"}}, DeadlineAfter(120));
  EXPECT_TRUE(IsBrowserGone(later.err)) << later.err.Text();
  auto another = browser->NewTab(DeadlineAfter(120));
  EXPECT_TRUE(IsBrowserGone(another.err)) << another.err.Text();

  browser.reset();
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
}

INSTANTIATE_TEST_SUITE_P(Ways, BrowserKilledTest,
                         ::testing::Values(Kill::kMainProcess,
                                           Kill::kAllFromSignalHandler),
                         [](const auto& param) {
                           return param.param == Kill::kMainProcess
                                      ? "MainProcess"
                                      : "AllFromSignalHandler";
                         });

// How the program that drives the browser is ended.
enum class CallerEnd { kTermHandled, kKilled };

volatile sig_atomic_t gCallerSignal = 0;

void EndBrowsersOnSignal(int sig) {
  gCallerSignal = sig;
  Browser::KillAllNow();
}

// A program of the test's own (a fork) that waits in a call to the
// browser, and writes the browser's pid to `ready` first. With TERM it
// does what a front end should: kill the tree from the handler, let the
// call fail, clean up, exit with 128+signal.
[[noreturn]] void RunCaller(const std::string& chromium, int ready) {
  struct sigaction sa {};
  sa.sa_handler = EndBrowsersOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  auto browser = Browser::Start(chromium, DeadlineAfter(kStartSeconds));
  if (browser.err) {
    _exit(3);
  }
  auto tab = browser.value->NewTab(DeadlineAfter(30));
  if (tab.err) {
    _exit(4);
  }
  const pid_t pid = browser.value->Pid();
  if (write(ready, &pid, sizeof pid) != sizeof pid) {
    _exit(5);
  }
  auto r = tab.value->Call(
      "Runtime.evaluate",
      {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
      DeadlineAfter(120));
  const bool gone = IsBrowserGone(r.err);
  browser.value.reset();
  _exit(gone && gCallerSignal != 0 ? 128 + gCallerSignal : 6);
}

class CallerEndedTest : public BrowserTest,
                        public ::testing::WithParamInterface<CallerEnd> {};

TEST_P(CallerEndedTest, NoBrowserProcessOutlivesIt) {
  REQUIRE_CHROMIUM(chromium);
  // The caller's orphans, the browser among them, come back to the test.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    close(fds[0]);
    RunCaller(chromium, fds[1]);
  }
  close(fds[1]);
  pid_t browser = -1;
  pollfd ready{fds[0], POLLIN, 0};
  const bool started = poll(&ready, 1, 90000) == 1 &&
                       read(fds[0], &browser, sizeof browser) == sizeof browser;
  close(fds[0]);
  // Let the call start waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The browser's TMPDIR, which is in /tmp when the test's is too deep.
  std::string browserTmp;
  {
    std::istringstream env(
        testing::ReadFile("/proc/" + std::to_string(browser) + "/environ"));
    for (std::string e; std::getline(env, e, '\0');) {
      if (e.starts_with("TMPDIR=")) {
        browserTmp = e.substr(7);
      }
    }
  }
  kill(caller, GetParam() == CallerEnd::kKilled ? SIGKILL : SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(started) << "the caller did not start a browser";
  if (GetParam() == CallerEnd::kTermHandled) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM)
        << status;
    EXPECT_FALSE(GroupAlive(browser));
    EXPECT_FALSE(browserTmp.empty());
    EXPECT_FALSE(std::filesystem::exists(browserTmp)) << browserTmp;
  } else {
    // Nothing ran in the caller; the browser sees its pipe close and goes
    // by itself. Its processes come to the test to be reaped.
    const auto start = Clock::now();
    while (GroupAlive(browser) && SecondsSince(start) < 20) {
      while (waitpid(-browser, &status, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(GroupAlive(browser)) << "the browser outlived its caller";
    if (GroupAlive(browser)) {
      kill(-browser, SIGKILL);
    }
    // No one was left to remove the private folder: known, and cleared here.
    for (const std::string& e : Entries(tmp_.path())) {
      EXPECT_TRUE(e.starts_with("pagecast-chromium-")) << e;
      std::filesystem::remove_all(tmp_ / e);
    }
    if (browserTmp.starts_with("/tmp/pagecast-chromium-")) {
      std::filesystem::remove_all(browserTmp);
    }
  }
  // Helpers outside the group (the crash handler) end with the browser.
  const auto start = Clock::now();
  while (!Children().empty() && SecondsSince(start) < 10) {
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CallerEndedTest,
                         ::testing::Values(CallerEnd::kTermHandled,
                                           CallerEnd::kKilled),
                         [](const auto& param) {
                           return param.param == CallerEnd::kKilled
                                      ? "Killed"
                                      : "TermHandled";
                         });

TEST_F(BrowserTest, OutputGoesToTheLogWhenOneIsNamed) {
  const std::string program =
      bin_.Write("talks", "#!/bin/sh\necho 'said on stderr' >&2\nexit 1\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string log = bin_ / "render.log";
  {
    ScopedEnv env("PAGECAST_RENDER_LOG", log.c_str());
    for (int run = 0; run < 2; ++run) {
      auto started = Browser::Start(program, DeadlineAfter(30));
      EXPECT_TRUE(started.err);
    }
  }
  // Appended, never truncated.
  EXPECT_EQ(testing::ReadFile(log), "said on stderr\nsaid on stderr\n");

  // A log that cannot be opened is named; nothing is started.
  const std::string missing = bin_ / "no-such-folder/render.log";
  ScopedEnv env("PAGECAST_RENDER_LOG", missing.c_str());
  auto started = Browser::Start(program, DeadlineAfter(30));
  ASSERT_TRUE(started.err);
  EXPECT_NE(started.err.Text().find("PAGECAST_RENDER_LOG " + missing),
            std::string::npos)
      << started.err.Text();
}

TEST_F(BrowserTest, EndlessScriptTimesOutAndTheBrowserStillCloses) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  const pid_t group = browser->Pid();
  const auto start = Clock::now();
  auto r = tab->Call("Runtime.evaluate", {{"expression", "for (;;) {}"}},
                     DeadlineAfter(0.5));
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.Text();
  EXPECT_LT(SecondsSince(start), 10);
  // Another tab is not held up by it.
  auto other = browser->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_EQ(Evaluate(other.value, "'free'"), "free");
  // The looping one is freed by ending its script.
  auto ended = tab->Call("Runtime.terminateExecution", json::object(),
                         DeadlineAfter(30));
  EXPECT_FALSE(ended.err) << ended.err.Text();
  EXPECT_EQ(Evaluate(tab, "'back'"), "back");
  (void)tab->Call("Runtime.evaluate", {{"expression", "for (;;) {}"}},
                  DeadlineAfter(0.2));
  // And a browser whose tab still loops closes all the same.
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
  EXPECT_FALSE(GroupAlive(group));
}

TEST_F(BrowserTest, EventsAreQueuedPerSession) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  Tab* t = tab;

  ASSERT_FALSE(t->Call("Page.enable", json::object(), DeadlineAfter(30)).err);
  auto nav = t->Call("Page.navigate",
                     {{"url", "data:text/html,<title>x</title><p>hello</p>"}},
                     DeadlineAfter(30));
  ASSERT_FALSE(nav.err) << nav.err.Text();
  auto loaded = t->WaitEvent("Page.loadEventFired", DeadlineAfter(30));
  ASSERT_FALSE(loaded.err) << loaded.err.Text();
  EXPECT_TRUE(loaded.value.contains("timestamp")) << loaded.value.dump();
  EXPECT_EQ(Evaluate(t, "document.title"), "x");

  // A binding called while Runtime.evaluate is pending: its event comes
  // before the reply, and is there for the wait afterwards.
  ASSERT_FALSE(
      t->Call("Runtime.addBinding", {{"name", "report"}}, DeadlineAfter(30))
          .err);
  EXPECT_EQ(Evaluate(t, "report('first'); report('second'); 7"), 7);
  auto first = t->WaitEvent("Runtime.bindingCalled", DeadlineAfter(30));
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value.value("name", ""), "report");
  EXPECT_EQ(first.value.value("payload", ""), "first");
  // The second one is still queued; TakeEvents hands it out once.
  auto queued = t->TakeEvents("Runtime.bindingCalled");
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].value("payload", ""), "second");
  EXPECT_TRUE(t->TakeEvents("Runtime.bindingCalled").empty());

  // One that fires later is waited for.
  Evaluate(t, "setTimeout(() => report('later'), 200); 0");
  auto later = t->WaitEvent("Runtime.bindingCalled", DeadlineAfter(30));
  ASSERT_FALSE(later.err) << later.err.Text();
  EXPECT_EQ(later.value.value("payload", ""), "later");
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

// Fetch.requestPaused answered by a handler that only Posts, while the
// Call that caused the request (a navigation, a synchronous XHR inside
// Runtime.evaluate) still waits for its own reply.
TEST_F(BrowserTest, HandlersAnswerEventsWhileACallWaits) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, started] = StartWithTab(chromium);
  ASSERT_TRUE(started);
  Tab* tab = started;
  std::vector<std::string> urls;  // in the order the handler saw them
  std::vector<drawio::Error> posted;
  tab->OnEvent("Fetch.requestPaused", [&](const json& params) {
    const std::string url = params["request"].value("url", "");
    urls.push_back(url);
    // A command the browser refuses first: its error reply is dropped and
    // holds up nothing.
    posted.push_back(tab->Post("No.suchMethod", json::object()));
    const bool page = url.ends_with("/page.html");
    posted.push_back(tab->Post(
        "Fetch.fulfillRequest",
        {{"requestId", params.value("requestId", "")},
         {"responseCode", 200},
         {"responseHeaders",
          json::array({{{"name", "Content-Type"},
                        {"value", page ? "text/html" : "text/plain"}}})},
         // <title>hooked</title> and "served"
         {"body", page ? "PHRpdGxlPmhvb2tlZDwvdGl0bGU+" : "c2VydmVk"}}));
  });
  ASSERT_FALSE(tab->Call("Fetch.enable",
                         {{"patterns", json::array({{{"urlPattern",
                                                      "https://hook.invalid/"
                                                      "*"}}})}},
                         DeadlineAfter(30))
                   .err);
  ASSERT_FALSE(tab->Call("Page.enable", json::object(), DeadlineAfter(30)).err);
  auto nav =
      tab->Call("Page.navigate", {{"url", "https://hook.invalid/page.html"}},
                DeadlineAfter(30));
  ASSERT_FALSE(nav.err) << nav.err.Text();
  EXPECT_FALSE(nav.value.contains("errorText")) << nav.value.dump();
  ASSERT_FALSE(tab->WaitEvent("Page.loadEventFired", DeadlineAfter(30)).err);
  EXPECT_EQ(Evaluate(tab, "document.title"), "hooked");
  EXPECT_EQ(Evaluate(tab,
                     "const x = new XMLHttpRequest();"
                     "x.open('GET', '/one.txt', false); x.send();"
                     "const y = new XMLHttpRequest();"
                     "y.open('GET', '/two.txt', false); y.send();"
                     "x.responseText + ' ' + y.responseText"),
            "served served");
  // Every event went to the handler, in order, none to the queue.
  ASSERT_GE(urls.size(), 3U);
  EXPECT_EQ(urls.front(), "https://hook.invalid/page.html");
  EXPECT_EQ(urls[urls.size() - 2], "https://hook.invalid/one.txt");
  EXPECT_EQ(urls.back(), "https://hook.invalid/two.txt");
  for (const drawio::Error& err : posted) {
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_TRUE(tab->TakeEvents("Fetch.requestPaused").empty());

  // Without the handler the events are queued again.
  tab->OnEvent("Fetch.requestPaused", nullptr);
  Evaluate(tab, "fetch('/three.txt').catch(() => 0); 0");
  auto queued = tab->WaitEvent("Fetch.requestPaused", DeadlineAfter(30));
  ASSERT_FALSE(queued.err) << queued.err.Text();
  EXPECT_EQ(queued.value["request"].value("url", ""),
            "https://hook.invalid/three.txt");
  EXPECT_EQ(urls.back(), "https://hook.invalid/two.txt");
  EXPECT_FALSE(tab->Post("Fetch.failRequest",
                         {{"requestId", queued.value.value("requestId", "")},
                          {"errorReason", "Failed"}}));
  EXPECT_EQ(Evaluate(tab, "'after'"), "after");
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, TwoTabsAreIndependent) {
  REQUIRE_CHROMIUM(chromium);
  auto browser = StartOrFail(chromium);
  ASSERT_TRUE(browser);
  auto a = browser->NewTab(DeadlineAfter(30));
  auto b = browser->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_NE(a.value->TargetId(), b.value->TargetId());
  ASSERT_FALSE(
      a.value
          ->Call("Runtime.addBinding", {{"name", "report"}}, DeadlineAfter(30))
          .err);
  ASSERT_FALSE(
      b.value
          ->Call("Runtime.addBinding", {{"name", "report"}}, DeadlineAfter(30))
          .err);
  Evaluate(a.value, "window.who = 'a'; report('from a'); 0");
  Evaluate(b.value, "window.who = 'b'; report('from b'); 0");
  EXPECT_EQ(Evaluate(a.value, "window.who"), "a");
  EXPECT_EQ(Evaluate(b.value, "window.who"), "b");
  // Each session's events stay its own.
  auto fromA = a.value->TakeEvents("Runtime.bindingCalled");
  auto fromB = b.value->TakeEvents("Runtime.bindingCalled");
  ASSERT_EQ(fromA.size(), 1U);
  ASSERT_EQ(fromB.size(), 1U);
  EXPECT_EQ(fromA[0].value("payload", ""), "from a");
  EXPECT_EQ(fromB[0].value("payload", ""), "from b");

  // Both render animation frames, which background tabs would not.
  EXPECT_EQ(Evaluate(a.value,
                     "new Promise(r => requestAnimationFrame(() => r('a')))"),
            "a");
  EXPECT_EQ(Evaluate(b.value,
                     "new Promise(r => requestAnimationFrame(() => r('b')))"),
            "b");

  EXPECT_FALSE(browser->CloseTab(a.value, DeadlineAfter(30)));
  EXPECT_EQ(Evaluate(b.value, "window.who"), "b");
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, TabsOfOneBrowserServeThreadsAtOnce) {
  REQUIRE_CHROMIUM(chromium);
  auto browser = StartOrFail(chromium);
  ASSERT_TRUE(browser);
  constexpr size_t kTabs = 4;
  constexpr int kCalls = 100;
  std::vector<Tab*> tabs(kTabs);
  {
    // Opened at once, as the render server's pool opens them.
    std::vector<std::thread> opening;
    for (size_t t = 0; t < kTabs; ++t) {
      opening.emplace_back([&, t] {
        auto tab = browser->NewTab(DeadlineAfter(60));
        EXPECT_FALSE(tab.err) << tab.err.Text();
        tabs[t] = tab.value;
      });
    }
    for (std::thread& th : opening) {
      th.join();
    }
  }
  for (Tab* tab : tabs) {
    ASSERT_NE(tab, nullptr);
  }
  // One tab waits on a promise that settles only when told; meanwhile the
  // others' calls, each answered with what only its own tab holds, go on.
  Evaluate(tabs[0], "window.release = null; 0");
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_EQ(Evaluate(tabs[0],
                       "new Promise(r => { window.release = r; })"
                       ".then(v => v + '!')",
                       120),
              "go!");
    slowDone = true;
  });
  std::vector<std::thread> fast;
  std::vector<int> right(kTabs, 0);
  for (size_t t = 1; t < kTabs; ++t) {
    fast.emplace_back([&, t] {
      Evaluate(tabs[t], "window.who = " + std::to_string(t) + "; 0");
      for (int i = 0; i < kCalls; ++i) {
        const json v =
            Evaluate(tabs[t], "window.who * 1000 + " + std::to_string(i));
        right[t] += v == json(static_cast<int>(t) * 1000 + i) ? 1 : 0;
      }
    });
  }
  for (std::thread& th : fast) {
    th.join();
  }
  EXPECT_FALSE(slowDone) << "the slow call did not hold the others up";
  for (size_t t = 1; t < kTabs; ++t) {
    EXPECT_EQ(right[t], kCalls) << "tab " << t;
  }
  // A second thread of the same tab's session releases the waiting call.
  Evaluate(tabs[0], "window.release('go'); 0");
  slow.join();
  EXPECT_TRUE(slowDone);

  // Killed while every tab waits: each call fails as gone, at once.
  std::vector<std::thread> waiting;
  std::vector<std::string> errors(kTabs);
  for (size_t t = 0; t < kTabs; ++t) {
    waiting.emplace_back([&, t] {
      auto r = tabs[t]->Call(
          "Runtime.evaluate",
          {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
          DeadlineAfter(120));
      errors[t] = IsBrowserGone(r.err) ? "gone" : r.err.Text();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  browser->KillNow();
  for (std::thread& th : waiting) {
    th.join();
  }
  EXPECT_LT(SecondsSince(start), 30);
  EXPECT_EQ(errors, std::vector<std::string>(kTabs, "gone"));
  EXPECT_FALSE(browser->Alive());
  browser.reset();
}

TEST_F(BrowserTest, TwoBrowsersInOneProcessEndEachOnItsOwn) {
  REQUIRE_CHROMIUM(chromium);
  auto [first, firstTab] = StartWithTab(chromium);
  auto [second, secondTab] = StartWithTab(chromium);
  ASSERT_TRUE(firstTab);
  ASSERT_TRUE(secondTab);
  EXPECT_NE(first->ProfileDir(), second->ProfileDir());
  const pid_t firstGroup = first->Pid();
  first->KillNow();
  auto r = firstTab->Call("Runtime.evaluate", {{"expression", "1"}},
                          DeadlineAfter(30));
  EXPECT_TRUE(IsBrowserGone(r.err)) << r.err.Text();
  first.reset();
  EXPECT_FALSE(GroupAlive(firstGroup));
  EXPECT_TRUE(GroupAlive(second->Pid()));
  EXPECT_EQ(Evaluate(secondTab, "'still here'"), "still here");
  EXPECT_FALSE(second->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, CrashedTabFailsAsGoneWhileTheBrowserGoesOn) {
  REQUIRE_CHROMIUM(chromium);
  auto browser = StartOrFail(chromium);
  ASSERT_TRUE(browser);
  auto doomed = browser->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(doomed.err) << doomed.err.Text();
  // Page.crash never answers: the crash itself ends the call.
  auto crash =
      doomed.value->Call("Page.crash", json::object(), DeadlineAfter(30));
  ASSERT_TRUE(crash.err);
  EXPECT_TRUE(IsBrowserGone(crash.err)) << crash.err.Text();
  auto after = doomed.value->Call("Runtime.evaluate", {{"expression", "1"}},
                                  DeadlineAfter(30));
  EXPECT_TRUE(IsBrowserGone(after.err)) << after.err.Text();

  auto other = browser->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_EQ(Evaluate(other.value, "2*3"), 6);
  (void)browser->CloseTab(doomed.value, DeadlineAfter(30));  // already gone
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, DetachedTabFailsAsGone) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  auto detached =
      browser->Call("Target.detachFromTarget",
                    {{"sessionId", tab->SessionId()}}, DeadlineAfter(30));
  ASSERT_FALSE(detached.err) << detached.err.Text();
  auto after =
      tab->Call("Runtime.evaluate", {{"expression", "1"}}, DeadlineAfter(30));
  EXPECT_TRUE(IsBrowserGone(after.err)) << after.err.Text();
  // The browser's own session goes on.
  auto targets =
      browser->Call("Target.getTargets", json::object(), DeadlineAfter(30));
  ASSERT_FALSE(targets.err) << targets.err.Text();
  EXPECT_TRUE(targets.value.contains("targetInfos"));
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

TEST_F(BrowserTest, BigCommandsAndRepliesPassThePipe) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  // 64 MiB in one command, many times what the pipe holds at once.
  const size_t size = size_t{64} << 20;
  std::string expression = "'";
  expression.append(size, 'x');
  expression += "'.length";
  EXPECT_EQ(Evaluate(tab, expression, 120), size);
  // And 32 MiB back in one reply.
  const json text = Evaluate(tab, "'y'.repeat(32 * 1024 * 1024)", 120);
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(text.get_ref<const std::string&>().size(), size_t{32} << 20);
  EXPECT_FALSE(browser->Close(DeadlineAfter(30)));
}

// Stand-ins for Chromium that misbehave on the pipe.
struct StandIn {
  const char* name;
  const char* script;    // sh, with fd 3 and 4 the pipe
  double seconds;        // the deadline given to Start
  const char* expected;  // part of the error text
  bool gone;             // IsBrowserGone
  bool timeout;          // IsTimeout
};

void PrintTo(const StandIn& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(Kill k, std::ostream* os) {
  *os << (k == Kill::kMainProcess ? "main process" : "all from a handler");
}
void PrintTo(CallerEnd e, std::ostream* os) {
  *os << (e == CallerEnd::kKilled ? "killed" : "TERM handled");
}

class StandInTest : public BrowserTest,
                    public ::testing::WithParamInterface<StandIn> {};

TEST_P(StandInTest, FailsClearlyQuicklyAndLeavesNothing) {
  const StandIn& c = GetParam();
  const std::string program =
      bin_.Write(c.name, std::string("#!/bin/sh\n") + c.script + "\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const auto start = Clock::now();
  auto started = Browser::Start(program, DeadlineAfter(c.seconds));
  const double took = SecondsSince(start);
  ASSERT_TRUE(started.err);
  EXPECT_FALSE(started.value);
  const std::string text = started.err.Text();
  EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  EXPECT_NE(text.find(program), std::string::npos) << text;
  EXPECT_EQ(IsBrowserGone(started.err), c.gone) << text;
  EXPECT_EQ(IsTimeout(started.err), c.timeout) << text;
  // Well before any deadline, and the timeout only just past its own.
  EXPECT_LT(took, c.seconds + 5) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StandInTest,
    ::testing::Values(
        StandIn{"exits", "exit 3", 60, "exit status 3", true, false},
        StandIn{"garbage", "printf 'no json\\0' >&4; exec sleep 60", 60,
                "is not JSON", false, false},
        StandIn{"array", "printf '[1,2]\\0' >&4; exec sleep 60", 60,
                "not a JSON object", false, false},
        StandIn{"closes", "exec 4>&-; exec sleep 60", 60,
                "closed the DevTools pipe", true, false},
        // A helper keeps the pipe open after the main process ends: the
        // main one's end is what counts, and the helper is ended too.
        StandIn{"leaves_helper", "sleep 60 & exit 0", 60, "exit status 0", true,
                false},
        // Helpers that leave the group with a session of their own, as
        // Chromium's crash handler does: one still running, one that has
        // ended already and comes back as a zombie.
        StandIn{"detached_helper", "setsid sleep 60 & sleep 0.2; exit 4", 60,
                "exit status 4", true, false},
        StandIn{"detached_zombie", "setsid true & exec sleep 0.3", 60,
                "exit status 0", true, false},
        StandIn{"silent", "exec sleep 60", 1, "time limit", false, true},
        StandIn{"ignores_term", "trap '' TERM; sleep 60; sleep 60", 1,
                "time limit", false, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(BrowserTest, RepliesOfOtherIdsAndEventsOfOtherSessionsAreIgnored) {
  // Browser.getVersion is the first command, id 1.
  const std::string program = bin_.Write(
      "answers",
      "#!/bin/sh\n"
      "printf '{\"id\":99,\"result\":{\"product\":\"wrong\"}}\\0' >&4\n"
      "printf '{\"method\":\"A.b\",\"sessionId\":\"nobody\"}\\0' >&4\n"
      "printf '{\"method\":\"Target.detachedFromTarget\",\"params\":"
      "{\"sessionId\":\"nobody\"}}\\0' >&4\n"
      "printf '{\"future\":true}\\0' >&4\n"
      "printf '{\"id\":1,\"result\":{\"product\":\"Stand/1\"}}\\0' >&4\n"
      "exec sleep 60\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  auto started = Browser::Start(program, DeadlineAfter(30));
  ASSERT_FALSE(started.err) << started.err.Text();
  EXPECT_EQ(started.value->Product(), "Stand/1");
  const pid_t group = started.value->Pid();
  // It never answers Browser.close: the close ends it all the same.
  const auto start = Clock::now();
  const drawio::Error closed = started.value->Close(DeadlineAfter(0.5));
  EXPECT_TRUE(IsTimeout(closed)) << closed.Text();
  EXPECT_LT(SecondsSince(start), 10);
  EXPECT_FALSE(GroupAlive(group));
}

TEST_F(BrowserTest, OnlyThePipeAndTheNullDeviceReachTheBrowser) {
  // A descriptor of the caller that lacks O_CLOEXEC, as a careless library
  // in the same process might leave one.
  const std::string secret = bin_.Write("secret", "x");
  const int opened = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int leaked = fcntl(opened, F_DUPFD, 20);  // above 4, and inherited
  close(opened);
  ASSERT_GE(leaked, 20);
  const std::string seen = bin_ / "seen";
  const std::string program =
      bin_.Write("lists",
                 "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/} "
                 "$(readlink \"$f\")\"; done > '" +
                     seen + "'\nexit 1\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  auto started = Browser::Start(program, DeadlineAfter(30));
  close(leaked);
  ASSERT_TRUE(started.err);
  const std::string listing = testing::ReadFile(seen);
  EXPECT_EQ(listing.find(secret), std::string::npos) << listing;
  EXPECT_NE(listing.find("0 /dev/null"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 /dev/null"), std::string::npos) << listing;
  EXPECT_NE(listing.find("3 pipe:"), std::string::npos) << listing;
  EXPECT_NE(listing.find("4 pipe:"), std::string::npos) << listing;
}

TEST_F(BrowserTest, StartsChromiumHeadlessOnThePipeWithAPrivateProfile) {
  const std::string seen = bin_ / "seen";
  const std::string program = bin_.Write(
      "records",
      // The signal state read first, by the shell itself: dash blocks every
      // signal for a moment whenever it forks.
      "#!/bin/sh\n{ while read -r l; do case $l in Sig[BI]*) echo \"$l\";; "
      "esac; done < /proc/$$/status\n"
      "  for a in \"$@\"; do echo \"arg $a\"; done\n"
      "  echo \"env TMPDIR=$TMPDIR\"\n"
      "  echo \"env BREAKPAD_DUMP_LOCATION=$BREAKPAD_DUMP_LOCATION\"\n"
      "  echo \"env PAGECAST_PASSED=$PAGECAST_PASSED\"\n"
      "  echo \"env GSETTINGS_BACKEND=$GSETTINGS_BACKEND\"\n"
      "  echo \"pgid $(ps -o pgid= -p $$ | tr -d ' ')\"\n"
      "} > '" +
          seen + "'\nexit 1\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ScopedEnv passed("PAGECAST_PASSED", "yes");
  // What the caller blocks or ignores is not what the browser gets.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old), 0);
  auto started = Browser::Start(program, DeadlineAfter(30));
  sigaction(SIGUSR2, &old, nullptr);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started.err);

  std::vector<std::string> args;
  std::map<std::string, std::string> other;
  std::istringstream lines(testing::ReadFile(seen));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find_first_of(" \t");
    ASSERT_NE(space, std::string::npos) << line;
    const std::string key = line.substr(0, space);
    std::string value = line.substr(line.find_first_not_of(" \t", space));
    if (key == "arg") {
      args.push_back(value);
    } else {
      other[key + (key == "env" ? value.substr(0, value.find('=')) : "")] =
          key == "env" ? value.substr(value.find('=') + 1) : value;
    }
  }
  auto has = [&](const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  for (const char* flag :
       {"--headless", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--mute-audio",
        "--hide-scrollbars", "--disable-field-trial-config",
        "--disable-domain-reliability", "--remote-debugging-pipe"}) {
    EXPECT_TRUE(has(flag)) << flag;
  }
  // The browser's own services stay off; what they are is shown by the
  // render test that traces every lookup.
  const auto features =
      std::find_if(args.begin(), args.end(), [](const std::string& a) {
        return a.starts_with("--disable-features=");
      });
  ASSERT_NE(features, args.end());
  for (const char* feature : {"Translate", "MediaRouter", "OptimizationHints",
                              "NetworkTimeServiceQuerying"}) {
    EXPECT_NE(features->find(feature), std::string::npos) << feature;
  }
  EXPECT_EQ(has("--no-sandbox"), geteuid() == 0);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "about:blank");
  for (const std::string& a : args) {
    EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;
  }
  // The profile, TMPDIR and the crash reports all in one private folder,
  // gone now (TMPDIR in /tmp instead when that folder's path is too long
  // for Chromium's socket).
  const auto dataDir = std::find_if(args.begin(), args.end(), [](auto& a) {
    return a.starts_with("--user-data-dir=");
  });
  ASSERT_NE(dataDir, args.end());
  const std::string profile = dataDir->substr(dataDir->find('=') + 1);
  ASSERT_TRUE(profile.starts_with(tmp_.path() + "/pagecast-chromium-"))
      << profile;
  const std::string folder = profile.substr(0, profile.rfind('/'));
  EXPECT_EQ(profile, folder + "/profile");
  const std::string tmp = other["envTMPDIR"];
  const bool tooLong = (folder + "/tmp").size() + 45 > 107;
  EXPECT_TRUE(tooLong ? tmp.starts_with("/tmp/pagecast-chromium-")
                      : tmp == folder + "/tmp")
      << tmp;
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(other["envBREAKPAD_DUMP_LOCATION"], folder + "/crash");
  EXPECT_EQ(other["envPAGECAST_PASSED"], "yes");
  EXPECT_EQ(other["envGSETTINGS_BACKEND"], "memory");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A process group of its own, no standard signal blocked or ignored
  // (posix_spawn itself ignores glibc's internal real-time ones, 32 and
  // 33, in the child).
  EXPECT_NE(other["pgid"], std::to_string(getpgrp()));
  constexpr unsigned long long kStandard = (1ULL << 31) - 1;  // 1 to 31
  EXPECT_EQ(std::stoull(other["SigBlk:"], nullptr, 16) & kStandard, 0U)
      << other["SigBlk:"];
  EXPECT_EQ(std::stoull(other["SigIgn:"], nullptr, 16) & kStandard, 0U)
      << other["SigIgn:"];
}

TEST_F(BrowserTest, DeepTmpdirGetsTheBrowserAShortOne) {
  // Chromium's singleton socket goes in TMPDIR, and a socket's path has
  // room for 107 bytes only.
  const std::string deep =
      tmp_.Mkdir(std::string(40, 'd') + "/" + std::string(40, 'e'));
  ScopedEnv env("TMPDIR", deep.c_str());
  const std::string seen = bin_ / "seen";
  const std::string program = bin_.Write(
      "records", "#!/bin/sh\necho \"$TMPDIR\" > '" + seen + "'\nexit 1\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  EXPECT_TRUE(Browser::Start(program, DeadlineAfter(30)).err);
  const std::string used = testing::ReadFile(seen);
  EXPECT_TRUE(used.starts_with("/tmp/pagecast-chromium-")) << used;
  EXPECT_FALSE(std::filesystem::exists(used.substr(0, used.size() - 1)));

  // The real one runs there too.
  std::filesystem::remove_all(tmp_ / std::string(40, 'd'));
  REQUIRE_CHROMIUM(chromium);
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  {
    auto [browser, tab] = StartWithTab(chromium);
    ASSERT_TRUE(tab);
    EXPECT_EQ(Evaluate(tab, "40+2"), 42);
    EXPECT_TRUE(browser->ProfileDir().starts_with(deep + "/"));
  }
  EXPECT_EQ(Entries(deep), std::vector<std::string>{});
  std::filesystem::remove_all(tmp_ / std::string(40, 'd'));
}

TEST_F(BrowserTest, StoppedBrowserTimesOutAndIsStillEnded) {
  REQUIRE_CHROMIUM(chromium);
  auto [browser, tab] = StartWithTab(chromium);
  ASSERT_TRUE(tab);
  const pid_t group = browser->Pid();
  const int descriptors = testing::OpenDescriptors();
  // A browser that hangs: every process of it stopped.
  ASSERT_EQ(kill(-group, SIGSTOP), 0);
  auto r =
      tab->Call("Runtime.evaluate", {{"expression", "1"}}, DeadlineAfter(0.5));
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.Text();
  const auto start = Clock::now();
  browser.reset();
  EXPECT_LT(SecondsSince(start), 10);  // TERM cannot reach it; KILL does
  EXPECT_FALSE(GroupAlive(group));
  // The pipe's ends and the pidfd went with it.
  EXPECT_LT(testing::OpenDescriptors(), descriptors);
}

TEST_F(BrowserTest, UnreadEventsAreKeptUpToTheBoundNewestFirst) {
  // A stand-in that answers each command as it comes (a reply to an id not
  // sent yet would be dropped): the start, the tab's creation, and then,
  // before the answer to the tab's first command, a flood of events.
  const size_t sent = kMaxQueuedEvents + 5;
  const std::string program = bin_.Write(
      "floods",
      "#!/bin/sh\n"
      "answer() { read -r command; printf '%s\\0' \"$1\" >&4; }\n"
      "stdbuf -o0 tr '\\0' '\\n' <&3 | {\n"
      "  answer '{\"id\":1,\"result\":{\"product\":\"Stand/1\"}}'\n"
      "  answer '{\"id\":2,\"result\":{\"targetId\":\"T\"}}'\n"
      "  answer '{\"id\":3,\"result\":{\"sessionId\":\"S\"}}'\n"
      "  seq 1 " +
          std::to_string(sent) +
          " | sed 's/.*/{\"method\":\"A.b\",\"sessionId\":\"S\","
          "\"params\":{\"n\":&}}/' | tr '\\n' '\\0' >&4\n"
          "  printf '{\"method\":\"A.c\",\"sessionId\":\"S\"}\\0' >&4\n"
          "  answer '{\"id\":4,\"sessionId\":\"S\",\"result\":{}}'\n"
          "  cat >/dev/null\n"
          "}\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  auto started = Browser::Start(program, DeadlineAfter(30));
  ASSERT_FALSE(started.err) << started.err.Text();
  auto tab = started.value->NewTab(DeadlineAfter(30));
  ASSERT_FALSE(tab.err) << tab.err.Text();
  EXPECT_EQ(tab.value->TargetId(), "T");
  auto answered = tab.value->Call("X.y", json::object(), DeadlineAfter(60));
  ASSERT_FALSE(answered.err) << answered.err.Text();
  auto kept = tab.value->TakeEvents("A.b");
  ASSERT_EQ(kept.size() + 1, kMaxQueuedEvents);  // A.c took the last place
  EXPECT_EQ(kept.front().value("n", 0U), sent - kMaxQueuedEvents + 2);
  EXPECT_EQ(kept.back().value("n", 0U), sent);
  auto last = tab.value->WaitEvent("A.c", DeadlineAfter(1));
  EXPECT_FALSE(last.err) << last.err.Text();
  (void)started.value->Close(DeadlineAfter(0.5));  // it never answers
}

TEST_F(BrowserTest, StartOfAMissingOrUnrunnableProgramFails) {
  const std::string plain = bin_.Write("not-a-program", "text\n");
  for (const std::string& program :
       {std::string("/nonexistent/chromium"), plain, std::string("/")}) {
    auto started = Browser::Start(program, DeadlineAfter(10));
    ASSERT_TRUE(started.err) << program;
    EXPECT_NE(started.err.Text().find(program), std::string::npos)
        << started.err.Text();
  }
}

TEST(FindChromiumTest, NamesTheSettingWhenNothingIsFound) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "text\n");
  const std::string runnable = dir.Write("bin/my-chromium", "#!/bin/sh\n");
  ASSERT_EQ(chmod(runnable.c_str(), 0755), 0);
  const std::string bin = dir / "bin";
  struct Case {
    const char* chromium;  // PAGECAST_CHROMIUM, or null
    std::string path;      // PATH
    std::string found;     // empty: an error
    const char* expected;  // part of the error
  };
  const Case cases[] = {
      {nullptr, dir / "empty", "", "set PAGECAST_CHROMIUM"},
      {"/nonexistent/chromium", bin, "", "PAGECAST_CHROMIUM"},
      {plain.c_str(), bin, "", "PAGECAST_CHROMIUM"},
      {dir.path().c_str(), bin, "", "PAGECAST_CHROMIUM"},
      {"no-such-browser", bin, "", "PAGECAST_CHROMIUM"},
      {"my-chromium", bin, runnable, ""},
      {runnable.c_str(), "", runnable, ""},
      {"", bin, "", "set PAGECAST_CHROMIUM"},  // empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chromium == nullptr ? "(unset)" : c.chromium);
    ScopedEnv chromium("PAGECAST_CHROMIUM", c.chromium);
    ScopedEnv path("PATH", c.path.c_str());
    auto found = FindChromium();
    if (c.found.empty()) {
      ASSERT_TRUE(found.err);
      EXPECT_NE(found.err.Text().find(c.expected), std::string::npos)
          << found.err.Text();
    } else {
      EXPECT_FALSE(found.err) << found.err.Text();
      EXPECT_EQ(found.value, c.found);
    }
  }
}

TEST(DeadlineTest, NoneOrSoon) {
  EXPECT_EQ(DeadlineAfter(0), Deadline::max());
  EXPECT_EQ(DeadlineAfter(-3), Deadline::max());
  EXPECT_EQ(DeadlineAfter(1e300), Deadline::max());
  const auto soon = DeadlineAfter(2);
  EXPECT_GT(soon, Clock::now() + std::chrono::seconds(1));
  EXPECT_LE(soon, Clock::now() + std::chrono::seconds(2));
}

}  // namespace
}  // namespace pagecast::browser
