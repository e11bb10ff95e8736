#pragma once

// The messages between pagecast-render and its render server, over a Unix
// socket. A message is a header, a JSON object, and the binary parts the
// header announces in "parts"; the header and each part travel as a frame:
// a 4-byte little-endian length, then that many bytes. Every message is
// bounded in size by its reader, and every read and write by a deadline,
// so neither a peer that sends too much nor one that stops halfway can
// hold the other. A message's buffers grow as its bytes arrive, never to
// the size a peer announced before sending it, and a receiver that serves
// many peers charges that growth to one ByteBudget for all of them.

#include <atomic>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "drawio/error.h"

namespace pagecast::render {

struct Message {
  nlohmann::json header = nlohmann::json::object();
  std::vector<std::string> parts;
};

// The most a request may hold (the diagram file and the command line).
inline constexpr size_t kMaxRequestBytes = size_t{256} << 20;
// The most a reply may hold (every output of a batch).
inline constexpr size_t kMaxReplyBytes = size_t{1} << 30;
// A header is small; beyond this it is not one.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// The most parts a message may announce.
inline constexpr size_t kMaxParts = 100000;

// The connection went away: the peer closed it or reset it.
struct ConnectionLostErr {
  std::string text;
  std::string Error() const { return text; }
};
bool IsConnectionLost(const drawio::Error& err);

// A bound on the bytes that the messages being received on every
// connection of a server hold together. Take and Give may be called from
// any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // False, taking nothing, when `n` more would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t Held() const { return held_.load(); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one message holds of a budget, given back when the share goes (the
// message, whose parts a request still uses, may be gone before that).
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    if (budget_ != nullptr) {
      budget_->Give(taken_);
    }
  }
  bool Take(size_t n);
  size_t Taken() const { return taken_; }

 private:
  ByteBudget* budget_;
  size_t taken_ = 0;
};

// A message that would pass its budget: refused, not allocated.
struct OverBudgetErr {
  std::string text;
  std::string Error() const { return text; }
};

drawio::Error SendMessage(int fd, const Message& msg,
                          browser::Deadline deadline);

struct ReceiveBounds {
  size_t maxBytes = 0;  // the whole message
  // Until the first byte arrives: an idle peer is dropped sooner than a
  // slow one.
  browser::Deadline firstByte = browser::Deadline::max();
  browser::Deadline deadline = browser::Deadline::max();  // the whole message
  BudgetShare* share = nullptr;  // charged with the buffers' growth, if set
};
// The next message on `fd`, within `bounds`; the errors as below, and one
// with an OverBudgetErr when the budget has no room for it.
drawio::Result<Message> ReceiveMessage(int fd, const ReceiveBounds& bounds);

// The next message on `fd`, all of it no larger than `maxBytes`. A peer
// that closes before the first byte, or in the middle, gives an error that
// IsConnectionLost knows; a deadline that passes, one that
// browser::IsTimeout knows.
drawio::Result<Message> ReceiveMessage(int fd, size_t maxBytes,
                                       browser::Deadline deadline);

}  // namespace pagecast::render
