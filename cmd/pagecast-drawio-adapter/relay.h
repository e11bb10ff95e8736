#pragma once

// The launcher's own standard output or error, written to without ever
// waiting on its reader: a run's output is relayed through it, so that a
// reader that stops reading holds up neither the run's time limit nor the
// launcher's end. What cannot be written at once is kept, up to a bound;
// the run is read from only while there is room, so a slow reader slows
// the run as a direct pipe would, and a stuck one is cut off by the limit.
//
// The descriptor is never made non-blocking itself, since its open file
// is shared with the caller: a pipe or terminal is opened afresh through
// /proc/self/fd, a socket is sent to with MSG_DONTWAIT, and a regular
// file, which never waits on a reader, is written as it is.

#include <stddef.h>

#include <string>
#include <string_view>

#include "drawio/unique_fd.h"

namespace pagecast::adapter {

class OutputRelay {
 public:
  // How much is kept for a reader that is behind.
  static constexpr size_t kBound = size_t{1} << 20;

  // Relays to `fd`; -1 relays nothing.
  explicit OutputRelay(int fd);

  // How many bytes more can be taken now.
  size_t Room() const;

  // Takes as much of `data` as there is room for, and returns how much.
  size_t Push(std::string_view data);

  // Writes what can go now without waiting.
  void Flush();

  // Whether bytes wait to be written.
  bool Pending() const { return head_ < buf_.size(); }

  // The descriptor to wait on for room to write (POLLOUT), or -1 when
  // nothing waits or a write never does.
  int WaitFd() const;

  // Tells the relay that a wait on WaitFd() found room.
  void Writable() { writable_ = true; }

 private:
  enum class Mode {
    kOff,      // nothing relayed, or the reader is gone
    kDirect,   // a regular file: written as it is
    kOwn,      // a non-blocking descriptor of our own
    kSocket,   // sent to without waiting
    kChunked,  // no descriptor of our own: a pipe buffer's worth after POLLOUT
  };

  // One write of `data` without waiting; -1 with errno for none.
  long WriteNow(std::string_view data);

  Mode mode_ = Mode::kOff;
  int fd_ = -1;
  drawio::UniqueFd own_;
  std::string buf_;
  size_t head_ = 0;        // how much of buf_ is written
  bool writable_ = false;  // kChunked: a wait found room
};

// Writes `text` to `fd` as a relay does, waiting at most `seconds` for a
// reader to take it; what is not taken by then is dropped. Whether all of
// it was written (or the reader is gone).
bool WriteWithin(int fd, std::string_view text, double seconds);

}  // namespace pagecast::adapter
