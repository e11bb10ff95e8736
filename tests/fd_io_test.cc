#include "drawio/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "drawio/unique_fd.h"
#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::TempDir;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

// Interrupts this thread with SIGALRM every 20 ms while it lives, through
// a handler that does not restart calls, so that a blocked read or write
// sees EINTR.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_);
    const itimerval every{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interrupter() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  struct sigaction old_ {};
};

TEST(FdIo, ReadsAndWritesThroughInterruptions) {
  Pipe p;
  const std::string text(1 << 20, 'z');  // far more than a pipe holds
  std::string got;
  int readErr = -1;
  std::thread reader([&] {
    usleep(150 * 1000);  // the writer blocks, interrupted, meanwhile
    readErr = ReadAll(p.read.Get(), text.size(), got);
  });
  {
    const Interrupter interrupts;
    EXPECT_EQ(WriteAll(p.write.Get(), text), 0);
  }
  p.write.Reset();
  reader.join();
  EXPECT_EQ(readErr, 0);
  EXPECT_EQ(got.size(), text.size());

  // A read that waits for a late writer.
  Pipe q;
  std::thread late([&] {
    usleep(150 * 1000);
    EXPECT_EQ(WriteAll(q.write.Get(), "late"), 0);
    q.write.Reset();
  });
  std::string lateText;
  {
    const Interrupter interrupts;
    EXPECT_EQ(ReadAll(q.read.Get(), 100, lateText), 0);
  }
  late.join();
  EXPECT_EQ(lateText, "late");
}

TEST(FdIo, ReadsAreBounded) {
  TempDir dir;
  const std::string path = dir.Write("f", "0123456789");
  struct Case {
    size_t max;
    bool ok;
  };
  for (const Case c :
       {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    const auto r = ReadFileAll(path, c.max);
    EXPECT_EQ(!r.err, c.ok) << c.max << ": " << r.err.Text();
    if (c.ok) {
      EXPECT_EQ(r.value, "0123456789");
    } else {
      EXPECT_EQ(r.err.Text(), "read " + path + ": larger than " +
                                  std::to_string(c.max) + " bytes");
    }
  }
  EXPECT_EQ(ReadFileAll(dir / "none", 10).err.Text(),
            "open " + dir / "none" + ": no such file or directory");

  // Appended to what is there; an empty file is fine at any bound.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out = "head:";
  EXPECT_EQ(ReadAll(fd.Get(), 4, out), EFBIG);
  EXPECT_EQ(out, "head:0123");
  EXPECT_EQ(ReadFileAll(dir.Write("empty", ""), 0).value, "");

  std::string at;
  EXPECT_FALSE(ReadAt(fd.Get(), 3, 4, at, path));
  EXPECT_EQ(at, "3456");
  EXPECT_EQ(ReadAt(fd.Get(), 8, 4, at, path).Text(),
            "read " + path + ": unexpected end of file");
}

TEST(FdIo, AWriteThatFailsSaysWhy) {
  Pipe p;
  p.read.Reset();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(p.write.Get(), "x"), EPIPE);
  EXPECT_EQ(WriteAll(p.write.Get(), "x", "out").Text(),
            "write out: broken pipe");
  EXPECT_EQ(WriteAll(p.write.Get(), ""), 0);  // nothing to write
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace pagecast::drawio
