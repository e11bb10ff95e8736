#include "cmd/pagecast-drawio-adapter/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "drawio/fd_io.h"

namespace pagecast::adapter {
namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

OutputRelay::OutputRelay(int fd) : fd_(fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    return;  // nothing to relay to
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    mode_ = Mode::kDirect;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
    return;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    mode_ = Mode::kOwn;  // the caller made it non-blocking already
    return;
  }
  // A pipe or a terminal: a second open file of the same object, which
  // can be non-blocking without the caller's being changed.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  own_.Reset(open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (own_) {
    fd_ = own_.Get();
    mode_ = Mode::kOwn;
    return;
  }
  mode_ = Mode::kChunked;
}

size_t OutputRelay::Room() const {
  if (mode_ == Mode::kOff) {
    return kBound;  // what is not relayed is never held back
  }
  const size_t held = buf_.size() - head_;
  return held < kBound ? kBound - held : 0;
}

size_t OutputRelay::Push(std::string_view data) {
  if (mode_ == Mode::kOff) {
    return data.size();
  }
  const size_t take = std::min(data.size(), Room());
  if (head_ > 0 && head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  buf_.append(data.data(), take);
  Flush();
  return take;
}

long OutputRelay::WriteNow(std::string_view data) {
  switch (mode_) {
    case Mode::kDirect:
      return drawio::WriteAll(fd_, data) == 0 ? static_cast<long>(data.size())
                                              : -1;
    case Mode::kOwn:
      return drawio::WriteSome(fd_, data.data(), data.size());
    case Mode::kSocket:
      for (;;) {
        const ssize_t n =
            send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) {
          return n;
        }
      }
    case Mode::kChunked:
      if (!writable_) {
        errno = EAGAIN;
        return -1;
      }
      writable_ = false;
      return drawio::WriteSome(fd_, data.data(),
                               std::min<size_t>(data.size(), PIPE_BUF));
    case Mode::kOff:
      break;
  }
  return static_cast<long>(data.size());
}

void OutputRelay::Flush() {
  while (Pending()) {
    const long n = WriteNow(std::string_view(buf_).substr(head_));
    if (n < 0 && errno == EAGAIN) {  // EWOULDBLOCK is the same on Linux
      break;                         // the reader is behind: the rest waits
    }
    if (n <= 0) {
      mode_ = Mode::kOff;  // the reader is gone; the run goes on
      buf_.clear();
      head_ = 0;
      break;
    }
    head_ += static_cast<size_t>(n);
  }
  if (!Pending()) {
    buf_.clear();
    head_ = 0;
  }
}

int OutputRelay::WaitFd() const {
  if (!Pending() || mode_ == Mode::kDirect || mode_ == Mode::kOff) {
    return -1;
  }
  return fd_;
}

bool WriteWithin(int fd, std::string_view text, double seconds) {
  OutputRelay relay(fd);
  const double end = Now() + seconds;
  for (;;) {
    text.remove_prefix(relay.Push(text));
    if (text.empty() && !relay.Pending()) {
      return true;  // all of it is written
    }
    const double left = end - Now();
    pollfd p{relay.WaitFd(), POLLOUT, 0};
    if (left <= 0 || p.fd < 0) {
      return false;  // the reader does not take it in time
    }
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) {
      relay.Writable();
    }
    relay.Flush();
  }
}

}  // namespace pagecast::adapter
