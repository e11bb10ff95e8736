// The draw.io launcher, run directly and through pagecast, against the
// stand-in taught to behave like the draw.io releases in use.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "tests/adapter_fixture.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::Await;
using testing::AwaitInfo;
using testing::Info;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether process `pid` is still there (a zombie counts as gone).
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in the stat line stands in parentheses and may hold spaces and parentheses of
  // its own, so the last ')' is the one that ends it. In "12 (a) b) S 1" the state letter S is two
  // characters after it. Text without a parenthesis, such as an empty one, counts as gone.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

using Adapter = testing::AdapterTest;

TEST_F(Adapter, PassesThePagePositionAsTheReleaseCountsIt) {
  struct Case {
    const char* version;
    Recorded how;
    const char* firstPage;  // what draw.io is given for position 0
  };
  // The cases lie on both sides of 27.0.2, with 27.0.1 and 27.0.2 as the closest pair. Each way of
  // recording the version appears once on either side, so a mistake in one way of reading it can't
  // hide behind the count.
  const Case cases[] = {
      {"24.7.17", Recorded::kAsar, "0"},
      {"27.0.1", Recorded::kPackageJson, "0"},
      {"27.0.2", Recorded::kAsar, "1"},
      {"29.3.6", Recorded::kPackageJson, "1"},
      {"26.2.4", Recorded::kNothing, "0"},
      {"28.0.0", Recorded::kNothing, "1"},
  };
  Write("a.drawio", Doc({"P1", "P2", "P3"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Use(c.version, c.how);
    for (int position : {0, 2}) {
      const std::string out = "out-" + std::to_string(position) + ".png";
      const auto r =
          RunAdapter(Page(position, out),
                     {"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_REFUSE_ZERO=1"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(work_ + "/" + out),
                "page " + std::to_string(position) + " of a.drawio\n");
    }
    // A record holds the program at index 0 and then the arguments of Page, so index 6 is the
    // value after --page-index. The last run asked for position 2: a release counting from 0 gets
    // "2", one counting from 1 gets "3".
    EXPECT_EQ(Records().back().at(6),
              std::to_string(2 + (c.firstPage[0] - '0')));
    // Only a release that records nothing about itself is asked, once.
    EXPECT_EQ(VersionStarts(), c.how == Recorded::kNothing ? 1u : 0u);
    // The two exports, and the version run where there was one. Use installs under a new path each
    // time and Starts compares that path, so the starts of earlier cases are not counted.
    EXPECT_EQ(Starts(), 2 + VersionStarts());
  }

  // The other spellings of the position.
  Use("27.0.2");
  // No input file is named here, so only the start of the written line is compared.
  for (const Strings& args : {Strings{"-p", "4", "-o", "x.png"},
                              Strings{"--page-index=4", "--output=x.png"}}) {
    EXPECT_EQ(RunAdapter(args, {"FAKE_DRAWIO_WRITE=1"}).status, 0);
    EXPECT_TRUE(Contains(ReadFile(work_ + "/x.png"), "page 4 of")) << args[0];
  }
}

TEST_F(Adapter, AsksForTheVersionOncePerProgramFile) {
  Use("27.0.2", Recorded::kNothing);
  Write("a.drawio", Doc({"P1", "P2"}));
  std::vector<testing::Started> runs;
  runs.reserve(4);
  // The runs are all started before the first is waited for, so that they overlap and find no
  // stored answer together.
  for (int i = 0; i < 4; ++i) {
    runs.push_back(StartAdapter(Page(1, "out" + std::to_string(i) + ".png"),
                                {"FAKE_DRAWIO_WRITE=1"}));
  }
  for (const auto& run : runs) {
    const auto r = testing::Finish(run);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(VersionStarts(), 1u) << "concurrent runs share one answer";
  EXPECT_EQ(ReadFile(work_ + "/out3.png"), "page 1 of a.drawio\n");

  // A program file that changed is asked again: an update may have moved
  // it across 27.0.2.
  release_ = "24.7.17";
  // The program is replaced in place instead of through Use, which would give it a new path. With
  // the old path, nothing but the file itself can tell the launcher that its stored answer is out
  // of date.
  fs::copy_file(FAKE_DRAWIO, app_, fs::copy_options::overwrite_existing);
  // The copy is as large as the file it replaces, so the time has to show the change. A whole hour
  // makes it visible even where time stamps are coarse.
  fs::last_write_time(app_, fs::last_write_time(app_) + std::chrono::hours(1));
  EXPECT_EQ(RunAdapter(Page(1, "old.png"), {"FAKE_DRAWIO_WRITE=1"}).status, 0);
  EXPECT_EQ(VersionStarts(), 2u);
  // 24.7.17 counts from 0. With the old answer of 27.0.2 position 1 would go out as 2, and the
  // file would name page 2.
  EXPECT_EQ(ReadFile(work_ + "/old.png"), "page 1 of a.drawio\n");

  // Without a writable home the answer is kept all the same.
  Use("27.0.2", Recorded::kNothing);
  // A home below a file cannot be made, not even by root.
  const Strings homeless = {"FAKE_DRAWIO_WRITE=1", "XDG_CACHE_HOME",
                            "HOME=" + tmp_.Write("file", "") + "/home",
                            "TMPDIR=" + tmp_.Mkdir("t")};
  // The second run is the one that shows whether the first one's answer was kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RunAdapter(Page(1, "h.png"), homeless).status, 0);
  }
  EXPECT_EQ(VersionStarts(), 1u);
  struct stat st {};
  // With no usable home the cache goes below TMPDIR, in a folder named after the effective user
  // id, so that users who share a temporary folder don't share a cache.
  ASSERT_EQ(
      ::stat((tmp_ / "t/pagecast-cache-" + std::to_string(geteuid())).c_str(),
             &st),
      0);
  // The bits 077 are those of the group and of others: a mode of 0700 leaves 0 here, 0755 would
  // leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the cache is its owner's only";
}

TEST_F(Adapter, NeverGuessesTheRelease) {
  // A version that says nothing, an answer that is a failure, a damaged
  // archive.
  Use("unknown", Recorded::kNothing);
  auto r = RunAdapter(Page(0, "x.png"), {"FAKE_DRAWIO_WRITE=1"});
  // 125 is how the launcher reports that it could not do its own part, as opposed to a status
  // passed on from draw.io.
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(Contains(r.err, "set PAGECAST_DRAWIO_PAGE_BASE")) << r.err;
  // The one start is the question for the version.
  EXPECT_EQ(Starts(), 1u) << "no export without knowing the count";

  Use("27.0.2", Recorded::kNothing);
  r = RunAdapter(Page(0, "x.png"), {"FAKE_DRAWIO_EXIT=--version=3"});
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(Contains(r.err, "--version: exit status 3")) << r.err;

  // Damaged archives, one of them with a header that claims a 4 GiB index
  // (4, 100, 96, 0xFFFFFFF8 as little-endian words).
  const std::string claims4GiB("\x04\0\0\0\x64\0\0\0\x60\0\0\0\xf8\xff\xff\xff",
                               16);
  for (const std::string& bytes : {std::string("not an archive"), claims4GiB}) {
    // Use writes a good archive first and the damaged bytes then replace it. installs_ is the
    // number of the folder Use has just made.
    Use("27.0.2");
    tmp_.Write("apps/" + std::to_string(installs_) + "/resources/app.asar",
               bytes);
    r = RunAdapter(Page(0, "x.png"));
    EXPECT_EQ(r.status, 125);
    // The program could still be asked for its version, but a record that is there and can't be
    // read ends the run instead of leading to that question.
    EXPECT_TRUE(Contains(r.err, "app.asar: not an asar archive")) << r.err;
    EXPECT_FALSE(fs::exists(work_ + "/x.png"));
  }

  // The setting decides without a look at the program.
  Use("27.0.2", Recorded::kNothing);
  for (const char* base : {"0", "1"}) {
    r = RunAdapter(Page(3, "x.png"),
                   {std::string("PAGECAST_DRAWIO_PAGE_BASE=") + base});
    EXPECT_EQ(Records().back().at(6), base[0] == '1' ? "4" : "3");
  }
  EXPECT_EQ(VersionStarts(), 0u);
  EXPECT_EQ(Starts(), 2u);
  r = RunAdapter(Page(3, "x.png"), {"PAGECAST_DRAWIO_PAGE_BASE=2"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err,
            "pagecast-drawio-adapter: PAGECAST_DRAWIO_PAGE_BASE must be "
            "0 or 1, not \"2\"\n");
}

// Each failing case starts with an older file at the place of the output and must end with that
// file unchanged. So an earlier result is neither taken for the one of this run nor lost to it.
TEST_F(Adapter, AcceptsOnlyAnOutputThisRunWrote) {
  Write("a.drawio", Doc({"P1"}));
  tmp_.Mkdir("work/sub");
  struct Case {
    Strings env;
    // -1 is for a run without an exit status: the launcher ends by the signal that ended draw.io.
    int status;
    const char* message;  // on standard error
  };
  // In the last two cases draw.io does write a page but ends badly. Its own ending is then passed
  // on, and the page is still not accepted.
  const Case cases[] = {
      {{}, 1, "no output was written"},  // releases before 2026
      {{"FAKE_DRAWIO_WRITE=empty"}, 1, "the output is empty"},
      {{"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_EXIT=3"}, 3, ""},
      {{"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_SIGNAL=6"}, -1, ""},
  };
  // The second output lies in a folder below the working one. The message has to name it as it was
  // given, folder included.
  for (const std::string& out : Strings{"out.png", "sub/out.png"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(out + " " + (c.env.empty() ? "" : c.env[0]));
      Write(out, "left by an earlier run");
      const auto r = RunAdapter(Page(0, out), c.env);
      EXPECT_EQ(r.status, c.status);
      if (*c.message != '\0') {
        EXPECT_TRUE(Contains(r.err, out + ": " + c.message)) << r.err;
      }
      EXPECT_EQ(ReadFile(work_ + "/" + out), "left by an earlier run");
    }
    // The old file is still there after the failures, and a run that ends well replaces it. The
    // option also comes in its joined spelling and ahead of the others, so its place among the
    // arguments must not matter.
    const auto r = RunAdapter({"--output=" + out, "--export", "a.drawio"},
                              {"FAKE_DRAWIO_WRITE=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(work_ + "/" + out), "page 0 of a.drawio\n");
  }
  // While draw.io runs, its output has a name that begins with .pagecast-, so an entry with a
  // leading dot is something a run failed to clear away. Both folders are searched, after good and
  // bad runs alike.
  for (const char* dir : {"", "/sub"}) {
    for (const auto& e : fs::directory_iterator(work_ + dir)) {
      EXPECT_NE(e.path().filename().string()[0], '.') << "left: " << e.path();
    }
  }
}

TEST_F(Adapter, EndsTheWholeTreeWhenTheTimeLimitPasses) {
  for (const char* mode : {"1", "stubborn", "escape"}) {
    SCOPED_TRACE(mode);
    // One file per mode, so that the process ids read below belong to this run and not to the one
    // before.
    const std::string info = tmp_ / (std::string("info-") + mode);
    // Env lists its own time limit of 30 first and the entries of the test after it, and the later
    // one holds. The message below, which names 1.5 s, confirms it.
    const auto r =
        RunAdapter(Page(0, "x.png"), {"PAGECAST_DRAWIO_TIMEOUT=1.5",
                                      std::string("FAKE_DRAWIO_HANG=") + mode,
                                      "FAKE_DRAWIO_INFO=" + info});
    EXPECT_EQ(r.status, 124);
    EXPECT_TRUE(
        Contains(r.err, "time limit of 1.5 s passed: the run was ended\n"))
        << r.err;
    const std::string lines = ReadFile(info);
    // The processes are looked up as soon as the launcher has returned, with no time allowed for
    // them to go. It therefore has to wait for their end itself before it exits.
    for (const char* key : {"pid", "helper"}) {
      const std::string pid = Info(lines, key);
      // An empty text must stop the test here, as std::stoi throws on it.
      ASSERT_FALSE(pid.empty()) << key << " in " << lines;
      EXPECT_FALSE(Alive(std::stoi(pid)))
          << key << " " << pid << " outlived it";
    }
  }
}

// A pipe whose ends the test holds, or a pair of connected sockets.
struct Pipe {
  // Of a socket pair, where either end could do both, the first is used for reading and the second
  // for writing, as with a pipe. Close-on-exec keeps started programs from holding further copies:
  // a write end left open in one of them would keep the reader from ever seeing the end.
  explicit Pipe(bool sockets = false) {
    int fds[2];
    EXPECT_EQ(sockets ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                      : pipe2(fds, O_CLOEXEC),
              0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    close(read);
  }
  // May be called again: the descriptor is set to -1 once closed, so the destructor doesn't close
  // a number that may by then belong to another file.
  void CloseWrite() {
    if (write >= 0) {
      close(write);
      write = -1;
    }
  }
  // A copy would close the same descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read = -1;
  int write = -1;
};

TEST_F(Adapter, TheTimeLimitHoldsWhileOurOutputIsStuck) {
  // draw.io floods its output into a reader of ours that never reads: of
  // standard output (a pipe or a socket), or of both streams, where the
  // launcher's own message is stuck too.
  struct Stuck {
    bool sockets;  // standard output a socket instead of a pipe
    bool both;     // standard error stuck too
  };
  for (const Stuck c :
       {Stuck{false, false}, Stuck{false, true}, Stuck{true, false}}) {
    SCOPED_TRACE(std::to_string(c.sockets) + std::to_string(c.both));
    const bool both = c.both;
    // Both read ends stay open until the end of the round although nothing reads them. If they
    // were closed, writing would fail at once instead of getting stuck, and the time limit
    // wouldn't be put to the test.
    Pipe out(c.sockets), err;
    const std::string info =
        tmp_ / ("info" + std::to_string(c.sockets) + std::to_string(both));
    // The flood is 256 MiB (268435456 bytes), far more than a pipe or a socket buffers by default,
    // so the writers are sure to get stuck.
    const auto run = StartAdapter(
        Page(0, "x.png"),
        {"PAGECAST_DRAWIO_TIMEOUT=1", "FAKE_DRAWIO_FLOOD=268435456",
         "FAKE_DRAWIO_INFO=" + info},
        {-1, out.write, both ? err.write : -1});
    out.CloseWrite();
    err.CloseWrite();
    // Asked before Finish, so that a launcher which hangs fails the test after 30 s. The limit
    // itself is 1 s; the rest is room for a slow machine.
    ASSERT_TRUE(testing::EndsWithin(run, 30)) << "the time limit did not hold";
    const auto r = testing::Finish(run);
    EXPECT_EQ(r.status, 124);
    // With standard error stuck as well the message can't be expected to arrive, and the status is
    // what remains to check.
    if (!both) {
      EXPECT_TRUE(Contains(r.err, "time limit of 1 s passed")) << r.err.size();
    }
    const std::string pid = Info(ReadFile(info), "pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(Alive(std::stoi(pid))) << "draw.io outlived the adapter";
  }
}

TEST_F(Adapter, TheTimeLimitHoldsWhileOurTerminalIsStuck) {
  // Standard output a terminal whose reader never reads.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The other side of the terminal can be opened only after these calls, made in this order. Where
  // one of them fails, as it may in a restricted container, the test is skipped and not failed.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) {
      close(master);
    }
    GTEST_SKIP() << "no pseudo-terminal to be had here";
  }
  // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test, whose closing
  // could then send the test a signal.
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const auto run =
      StartAdapter(Page(0, "x.png"),
                   {"PAGECAST_DRAWIO_TIMEOUT=1", "FAKE_DRAWIO_FLOOD=268435456"},
                   {-1, terminal});
  close(terminal);
  // The answer is kept and checked later, so that the run is finished and the master closed either
  // way. The master must stay open until then: closing it hangs up the terminal, which would free
  // the stuck writes and let the launcher end for the wrong reason.
  const bool ended = testing::EndsWithin(run, 30);
  const auto r = testing::Finish(run);
  close(master);
  EXPECT_TRUE(ended) << "the time limit did not hold";
  EXPECT_EQ(r.status, 124) << r.err;
}

// The counterpart of the stuck readers: output that is taken slowly, but taken, must arrive
// complete on both streams, with nothing dropped and nothing else mixed in.
TEST_F(Adapter, ASlowReaderGetsAllOfTheOutput) {
  constexpr size_t kFlood = size_t{8} << 20;  // well over the relay's bound
  // Our standard output a pipe, or a socket; standard error a file.
  for (const bool sockets : {false, true}) {
    SCOPED_TRACE(sockets ? "socket" : "pipe");
    Pipe slow(sockets);
    const auto run = StartAdapter(
        {"--export", "a.drawio"},
        {"FAKE_DRAWIO_FLOOD=" + std::to_string(kFlood)}, {-1, slow.write});
    // Has to come before the reading. read returns 0 only once the last copy of the write end is
    // closed, so the test's own copy would keep the loop below waiting for ever.
    slow.CloseWrite();
    size_t got = 0;
    bool onlyX = true;
    // Reads in a thread of its own because Finish waits for the launcher, which can't end before
    // its output has been taken. Done one after the other, the two would wait for each other.
    std::thread reader([&] {
      usleep(300 * 1000);  // behind from the start
      char buf[65536];
      ssize_t n;
      while ((n = ::read(slow.read, buf, sizeof buf)) > 0) {
        onlyX =
            onlyX && std::all_of(buf, buf + n, [](char c) { return c == 'x'; });
        got += static_cast<size_t>(n);
        usleep(1000);
      }
    });
    const auto r = testing::Finish(run);
    // got and onlyX are written by the thread without a lock, so they may be read only after the
    // join.
    reader.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(got, kFlood);
    EXPECT_TRUE(onlyX);
    EXPECT_EQ(r.err.size(), kFlood);
  }
}

TEST_F(Adapter, DrawioGetsTheNullDeviceAndNoOtherDescriptorOfOurs) {
  Pipe input;
  // The launcher's own standard input gets 15 bytes, so that a draw.io that inherited it would
  // have something to read. The 0 reported below shows that it found nothing.
  ASSERT_EQ(::write(input.write, "not for draw.io", 15), 15);
  input.CloseWrite();
  const std::string info = tmp_ / "info";
  const auto r = testing::Finish(StartAdapter(
      {"--export", "a.drawio"},
      {"FAKE_DRAWIO_READ=1", "FAKE_DRAWIO_INFO=" + info}, {input.read, -1}));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string lines = ReadFile(info);
  EXPECT_EQ(Info(lines, "stdin"), "0");
  // Its three streams, and none of what the launcher holds or inherited
  // (the test's own descriptors come without close-on-exec).
  const std::string fds = Info(lines, "fds");
  // rfind with position 0 matches at the start of the text or not at all.
  EXPECT_EQ(fds.rfind("0:/dev/null,1:pipe:[", 0), 0u) << fds;
  // Three entries have two commas between them; one more descriptor handed down would add a third.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), ','), 2) << fds;
  EXPECT_TRUE(Contains(fds, ",2:pipe:[")) << fds;
}

TEST_F(Adapter, PassesSignalsToTheWholeTreeAndEndsByThem) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string info = tmp_ / ("info-" + std::to_string(sig));
    const auto run = StartAdapter(
        Page(0, "x.png"), {"FAKE_DRAWIO_HANG=1", "FAKE_DRAWIO_INFO=" + info});
    // The signal may go out only after the helper has reported itself. Sent earlier, it could
    // reach the launcher before there is a tree to pass it to.
    const std::string lines = AwaitInfo(info, "helper");
    kill(run.pid, sig);
    const auto r = testing::Finish(run);
    // The launcher ends by the signal itself and not with an exit status, so its caller can tell
    // an interrupted run from a failed one.
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    for (const char* key : {"pid", "helper"}) {
      const std::string pid = Info(lines, key);
      ASSERT_FALSE(pid.empty());
      EXPECT_FALSE(Alive(std::stoi(pid))) << key << " outlived the adapter";
    }
    // The helper got the signal itself, not the TERM of the clean-up after
    // the main process ended.
    const Strings got = testing::InfoValues(ReadFile(info), "helper-signal");
    ASSERT_FALSE(got.empty()) << "the helper got no signal";
    // The first signal counts, since the TERM of the clean-up may follow it. In the round for
    // SIGTERM the two look alike; the rounds for SIGINT and SIGHUP tell them apart.
    EXPECT_EQ(got.front(), std::to_string(sig));
  }
}

TEST_F(Adapter, WaitsUntilTheWholeTreeIsGone) {
  // draw.io ends well and leaves a helper that sleeps on.
  Write("a.drawio", Doc({"P1"}));
  const std::string info = tmp_ / "info";
  const auto r = RunAdapter(Page(0, "x.png"),
                            {"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_LEAVE=60",
                             "FAKE_DRAWIO_INFO=" + info});
  // Ending the helper that was left behind doesn't turn a good export into a failure.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work_ + "/x.png"));
  const std::string helper = Info(ReadFile(info), "helper");
  ASSERT_FALSE(helper.empty());
  EXPECT_FALSE(Alive(std::stoi(helper))) << "the helper outlived the adapter";
}

// TMPDIR points to an empty folder, so whatever a run leaves there shows. The cases take the
// different ways out of the launcher: success, an export refused, its own errors before the
// export, the time limit and a failure of draw.io.
TEST_F(Adapter, LeavesNoTemporaryFolderOnAnyPath) {
  const std::string tmpdir = tmp_.Mkdir("tmp");
  Write("a.drawio", Doc({"P1"}));
  const std::string tmpEnv = "TMPDIR=" + tmpdir;
  struct Case {
    const char* name;
    Recorded recorded;
    Strings env;
    int status;
  };
  const Case cases[] = {
      {"exported", Recorded::kAsar, {"FAKE_DRAWIO_WRITE=1"}, 0},
      {"nothing written", Recorded::kAsar, {}, 1},
      {"release unknown",
       Recorded::kNothing,
       {"FAKE_DRAWIO_EXIT=--version=3"},
       125},
      {"damaged archive", Recorded::kAsar, {}, 125},
      {"bad setting", Recorded::kAsar, {"PAGECAST_DRAWIO_TIMEOUT=x"}, 125},
      {"time limit",
       Recorded::kAsar,
       {"PAGECAST_DRAWIO_TIMEOUT=0.5", "FAKE_DRAWIO_HANG=1"},
       124},
      {"draw.io failed", Recorded::kAsar, {"FAKE_DRAWIO_EXIT=2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh install for each case, so that no version kept for an earlier path can shorten the
    // way through the launcher.
    Use("27.0.2", c.recorded);
    if (std::string(c.name) == "damaged archive") {
      tmp_.Write("apps/" + std::to_string(installs_) + "/resources/app.asar",
                 "damaged");
    }
    Strings env = c.env;
    env.push_back(tmpEnv);
    EXPECT_EQ(RunAdapter(Page(0, "x.png"), env).status, c.status);
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "a temporary folder was left";
    // Emptied for the next case, so that a folder left by one isn't blamed on those after it.
    fs::remove_all(tmpdir);
    fs::create_directory(tmpdir);
  }
}

TEST_F(Adapter, StopsWhenInterruptedWhileAskingTheVersion) {
  Use("27.0.2", Recorded::kNothing);
  const std::string info = tmp_ / "info";
  const auto run = StartAdapter(
      Page(0, "x.png"),
      {"FAKE_DRAWIO_HANG=--version=1", "FAKE_DRAWIO_INFO=" + info});
  // Once the helper has reported itself the version run is under way, so the interrupt falls into
  // the question and not before it.
  AwaitInfo(info, "helper");
  kill(run.pid, SIGINT);
  const auto r = testing::Finish(run);
  EXPECT_EQ(r.signal, SIGINT) << r.status << " " << r.err;
  // The one start is that question.
  EXPECT_EQ(Starts(), 1u) << "no export after the interrupt";
}

TEST_F(Adapter, GivesEveryRunAProfileOfItsOwn) {
  Write("a.drawio", Doc({"P1"}));
  const std::string config = tmp_ / "config";
  const Strings shared = {"FAKE_DRAWIO_PROFILE=1", "XDG_CONFIG_HOME=" + config,
                          "FAKE_DRAWIO_WRITE=1"};
  // The stand-in crashes as draw.io does when two live runs share one.
  auto env = Env(shared);
  env.push_back("FAKE_DRAWIO_SLEEP=2");
  const Strings direct = {app_, "--export", "a.drawio", "--no-sandbox"};
  const auto first = StartIn(direct, env);
  // The second run must begin while the first is alive and holds the profile. Its lock file shows
  // that it has got there, and the sleep of 2 s keeps it there.
  ASSERT_TRUE(
      Await([&] { return fs::exists(config + "/draw.io/SingletonLock"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = RunIn(direct, env);
  EXPECT_EQ(second.signal, SIGSEGV) << second.err;
  EXPECT_EQ(testing::Finish(first).status, 0);

  std::vector<testing::Started> runs;
  std::vector<std::string> infos;
  for (int i = 0; i < 4; ++i) {
    infos.push_back(tmp_ / ("info" + std::to_string(i)));
    Strings e = shared;
    e.push_back("FAKE_DRAWIO_SLEEP=1");
    e.push_back("FAKE_DRAWIO_INFO=" + infos.back());
    e.push_back("HOME=" + tmp_.Write("file", "") + "/home");  // unwritable
    runs.push_back(
        StartAdapter(Page(0, "out" + std::to_string(i) + ".png"), e));
  }
  // A set drops duplicates, so a size of 4 after four runs means that no two shared a profile.
  std::set<std::string> profiles;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto r = testing::Finish(runs[i]);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string profile = Info(ReadFile(infos[i]), "profile");
    profiles.insert(profile);
    EXPECT_FALSE(Contains(profile, config)) << profile;
    // The profile is a folder inside a configuration folder, as the user's own is draw.io inside
    // config. It is the folder around it that has to be gone.
    EXPECT_FALSE(fs::exists(fs::path(profile).parent_path()))
        << "the private profile is removed";
  }
  EXPECT_EQ(profiles.size(), 4u);

  // Plugins live in the user's profile, so they bring it along.
  Strings e = shared;
  e.push_back("FAKE_DRAWIO_INFO=" + tmp_ / "plugins");
  EXPECT_EQ(
      RunAdapter(
          {"--enable-plugins", "--export", "a.drawio", "--output", "p.png"}, e)
          .status,
      0);
  EXPECT_EQ(Info(ReadFile(tmp_ / "plugins"), "profile"), config + "/draw.io");
}

TEST_F(Adapter, AddsNoSandboxForRoot) {
  Strings prefix;
  if (geteuid() != 0) {
    // A user namespace makes this user root for the run.
    if (RunIn({"/usr/bin/unshare", "-r", "/bin/true"}).status != 0) {
      GTEST_SKIP() << "neither root nor able to map root in a user namespace";
    }
    prefix = {"/usr/bin/unshare", "-r"};
  }
  Write("a.drawio", Doc({"P1"}));
  auto argv = prefix;
  argv.push_back(app_);
  argv.insert(argv.end(), {"--export", "a.drawio"});
  // Shows first that root without the flag does fail. unshare replaces itself with the program it
  // starts, so the signal seen here is that of the program.
  EXPECT_EQ(RunIn(argv, Env({})).signal, SIGTRAP) << "Electron refuses root";

  // In the second round the caller gives the flag already. The count of 1 in both rounds means it
  // is added when absent and not doubled when present.
  for (const Strings& extra : {Strings{}, Strings{"--no-sandbox"}}) {
    argv = prefix;
    const Strings adapter = Argv(Page(0, "x.png"));
    argv.insert(argv.end(), adapter.begin(), adapter.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = RunIn(argv, Env({"FAKE_DRAWIO_WRITE=1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const Strings got = Records().back();
    EXPECT_EQ(std::count(got.begin(), got.end(), "--no-sandbox"), 1);
  }
}

TEST_F(Adapter, ShowsAndRecordsWhatDrawioSays) {
  Use("27.0.2", Recorded::kNothing);
  Write("a b.drawio", Doc({"P1"}));
  const std::string log = tmp_ / "runs.log";
  std::vector<testing::Started> runs;
  runs.reserve(2);
  // Two runs at once with one log, so that their records could get mixed up if they were not
  // written whole.
  for (int i = 0; i < 2; ++i) {
    runs.push_back(StartAdapter(
        {"--export", "a b.drawio", "--page-index", "0", "--output", "x.png"},
        {"FAKE_DRAWIO_NOISE=Failed to connect to the bus: no such file",
         "PAGECAST_DRAWIO_LOG=" + log, "FAKE_DRAWIO_EXIT=a b=2"}));
  }
  for (const auto& run : runs) {
    const auto r = testing::Finish(run);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "Failed to connect to the bus: no such file\n"))
        << r.err;
  }
  const std::string text = ReadFile(log);
  // One record for the version asked, one for each run, each whole.
  size_t records = 0, at = 0;
  while ((at = text.find("== ", at)) != std::string::npos) {
    ++records;
    at += 3;
  }
  // The two runs share one answer about the version, hence three records and not four.
  EXPECT_EQ(records, 3u) << text;
  EXPECT_TRUE(Contains(text, "argv: " + app_ + " --version")) << text;
  // The argument with a space is quoted, so the line can be pasted into a shell. Position 0
  // appears as 1 because 27.0.2 counts from one, and the output is the temporary name that draw.io
  // was really given.
  EXPECT_TRUE(Contains(text, "argv: " + app_ +
                                 " --export 'a b.drawio' "
                                 "--page-index 1 --output .pagecast-"))
      << text;
  // The output asked for, for the runs that export; the version asked has
  // none.
  size_t outputs = 0;
  // Each search goes on one character after the start of the last match and not behind it, as the
  // line break that ends one match may also begin the next.
  for (at = 0; (at = text.find("\noutput: x.png\n", at)) != std::string::npos;
       ++at) {
    ++outputs;
  }
  EXPECT_EQ(outputs, 2u) << text;
  EXPECT_TRUE(Contains(text,
                       "\noutcome: exit status 2\n"
                       "stderr: Failed to connect to the bus: no such "
                       "file\n"))
      << text;
  EXPECT_TRUE(Contains(text, "\nstdout: 27.0.2\n")) << text;
}

TEST_F(Adapter, AnswersForItselfOnlyWhenAskedAlone) {
  auto r = RunAdapter({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out.rfind("Usage: pagecast-drawio-adapter DRAWIO-ARGUMENT...\n", 0), 0u)
      << r.out;
  EXPECT_EQ(r.err, "");
  r = RunAdapter({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pagecast-drawio-adapter (") + PAGECAST_APPNAME +
                       ") " + PAGECAST_VERSION + "\n");
  EXPECT_EQ(Starts(), 0u);

  // With a further argument beside it, --help belongs to draw.io and is passed on.
  r = RunAdapter({"--help", "--export", "a.drawio"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Strings got = Records().back();
  // Only the first four are compared, as the launcher may add arguments of its own, such as
  // --no-sandbox for root.
  EXPECT_EQ(Strings(got.begin(), got.begin() + 4),
            (Strings{app_, "--help", "--export", "a.drawio"}));
}

TEST_F(Adapter, PassesOnHowDrawioEnded) {
  auto r = RunAdapter({"--page-index", "41", "--output", "x"},
                      {"FAKE_DRAWIO_EXIT=7"});
  EXPECT_EQ(r.status, 7);
  // The fixture installs 27.0.2 by default, which counts from one, so 41 goes out as 42. It is at
  // index 2 here: the program, the option, the value.
  EXPECT_EQ(Records().back().at(2), "42");
  r = RunAdapter({"--output", "x"}, {"FAKE_DRAWIO_SIGNAL=9"});
  EXPECT_EQ(r.signal, 9);
  r = RunAdapter({"--page-index", "x1"}, {"FAKE_DRAWIO_EXIT=0"});
  EXPECT_EQ(Records().back().at(2), "x1") << "not a position: draw.io judges";
  r = RunAdapter({"--page-index", "0"},
                 {"PAGECAST_DRAWIO=/nonexistent/drawio"});
  // 127 is what a shell reports for a command it can't find.
  EXPECT_EQ(r.status, 127);
  r = RunAdapter({"--page-index", "0"}, {"PAGECAST_DRAWIO_TIMEOUT=soon"});
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(Contains(r.err, "PAGECAST_DRAWIO_TIMEOUT must be a number"))
      << r.err;
}

// Through pagecast, which gives every stream the null device and looks at
// the exit status only.
class AdapterThroughPagecast : public Adapter,
                               public ::testing::WithParamInterface<bool> {
 protected:
  // Skipping in SetUp keeps the body of the test from running, so the tests needn't check for
  // xvfb-run themselves.
  void SetUp() override {
    if (GetParam() && !fs::exists("/usr/bin/xvfb-run")) {
      GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    }
  }
  ProcessResult Pagecast(const Strings& args, const Strings& env) const {
    Strings all = {PAGECAST_BIN};
    if (GetParam()) {
      all.push_back("-X");
    }
    all.insert(all.end(), {"-A", PAGECAST_ADAPTER});
    all.insert(all.end(), args.begin(), args.end());
    Strings e = Env(env);
    // These come after the entries of the test and so have the last word. DISPLAY without a "="
    // takes the variable away: a display that draw.io sees can then only come from the virtual one
    // that -X asks for, and not from the desktop the tests run on.
    e.insert(e.end(), {"DISPLAY", "HOME=" + tmp_.path(),
                       "XDG_CONFIG_HOME=" + tmp_ / "config"});
    return RunIn(all, e);
  }
};

TEST_P(AdapterThroughPagecast, ExportsEveryPageRight) {
  Write("a.drawio", Doc({"P1", "P2", "P3"}));
  const std::string info = tmp_ / "info";
  for (const char* release : {"24.7.17", "27.0.2"}) {
    SCOPED_TRACE(release);
    Use(release);
    const auto r =
        Pagecast({"a.drawio"}, {"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_PROFILE=1",
                                "FAKE_DRAWIO_INFO=" + info});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The file name carries the name of the page and the text its position from 0: a-P1.pdf holds
    // page 0.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(
          ReadFile(work_ + "/export/a-P" + std::to_string(i + 1) + ".pdf"),
          "page " + std::to_string(i) + " of a.drawio\n");
    }
    // The version comes from the archive that Use wrote, so no start is spent on asking for it.
    EXPECT_EQ(Starts(), 3u) << "one start per page";
    EXPECT_EQ(Info(ReadFile(info), "display").empty(), !GetParam());
  }
}

TEST_P(AdapterThroughPagecast, ReportsWhatTheReleaseHides) {
  Write("a.drawio", Doc({"P1", "P2"}));
  Write("b.drawio", Doc({"Q"}));
  Use("24.7.17");
  // Exit 0 without writing, as releases before 2026 do; the record says
  // what draw.io said, which pagecast never shows.
  const std::string log = tmp_ / "runs.log";
  auto r = Pagecast({"a.drawio"}, {"PAGECAST_DRAWIO_LOG=" + log,
                                   "FAKE_DRAWIO_NOISE=Error: Export failed"});
  EXPECT_EQ(r.status, 1);
  // Two pages, two failures. draw.io itself ended with 0; the 1 is the launcher's, and it is what
  // lets pagecast notice the missing files.
  EXPECT_EQ(r.err, "Error: exit status 1\nexit status 1\n");
  const std::string records = ReadFile(log);
  EXPECT_NE(records.find("outcome: exit status 0, but no output was written\n"
                         "stderr: Error: Export failed\n"),
            std::string::npos)
      << records;

  const std::string info = tmp_ / "info";
  r = Pagecast({"b.drawio"},
               {"FAKE_DRAWIO_HANG=stubborn", "PAGECAST_DRAWIO_TIMEOUT=1.5",
                "FAKE_DRAWIO_INFO=" + info});
  // pagecast ends with 1 for a failed export and names the launcher's 124 only in its message.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: exit status 124\n");
  for (const char* key : {"pid", "helper"}) {
    const std::string pid = Info(ReadFile(info), key);
    ASSERT_FALSE(pid.empty()) << key;
    EXPECT_FALSE(Alive(std::stoi(pid))) << key << " outlived the run";
  }
}

// The empty first argument leaves the tests without a prefix, and the function names the two
// variants by their parameter: InXvfb when true, Direct when false.
INSTANTIATE_TEST_SUITE_P(, AdapterThroughPagecast, ::testing::Bool(),
                         [](const auto& p) {
                           return p.param ? "InXvfb" : "Direct";
                         });

}  // namespace
}  // namespace pagecast
