#include "cmd/pagecast-render/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "browser/errors.h"

namespace pagecast::render {
namespace {

using browser::Clock;
using browser::Deadline;
using drawio::Error;
using drawio::Result;
using drawio::TextError;
using nlohmann::json;

// The record's type, not its wording, is what IsConnectionLost looks for.
Error Lost(std::string text) {
  return Error::Of(ConnectionLostErr{std::move(text)});
}

Error OverBudget() {
  return Error::Of(
      OverBudgetErr{"the render server holds as many bytes of requests as "
                    "it may at once; try again"});
}

// Waits until `fd` is ready for `events` or the deadline passes.
Error AwaitReady(int fd, short events, Deadline deadline, const char* what) {
  // A signal or an expired poll goes round again, and the time left is worked out afresh from the
  // deadline, so interruptions do not lengthen the wait.
  for (;;) {
    int ms = -1;
    if (deadline != Deadline::max()) {
      // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as already passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return browser::TimeoutError(std::string(what) +
                                     ": the time limit passed");
      }
      // poll takes an int; a longer wait is cut to INT_MAX and the loop waits for the rest.
      ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, ms);
    // A hang-up or socket error also counts as ready; the caller's next send or recv then reports
    // it.
    if (rc > 0) {
      return {};
    }
    if (rc < 0 && errno != EINTR) {
      return TextError(std::string("poll: ") + drawio::ErrnoText(errno));
    }
  }
}

Error SendAll(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE instead of a SIGPIPE, and MSG_DONTWAIT keeps the
    // deadline in force even on a blocking descriptor.
    const ssize_t n =
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Error err = AwaitReady(fd, POLLOUT, deadline, "send")) {
        return err;
      }
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return Lost("the other side closed the connection");
    }
    return TextError(std::string("send: ") + drawio::ErrnoText(errno));
  }
  return {};
}

// The least a buffer grows by as bytes arrive.
constexpr size_t kGrowBytes = size_t{64} << 10;
// What a header's parsed JSON may take for each byte of its text.
constexpr size_t kParsedHeaderFactor = 16;

// Exactly `size` bytes into `out`, its buffer grown as they arrive and the
// growth charged to `bounds.share`; `started` says whether a part of the
// message came before, for the message when the peer closes, and for
// which deadline holds.
Error ReceiveAll(int fd, size_t size, std::string& out, bool& started,
                 const ReceiveBounds& bounds) {
  out.clear();
  size_t done = 0;
  while (done < size) {
    if (done == out.size()) {
      const size_t next = std::min(size, std::max(done * 2, kGrowBytes));
      if (bounds.share != nullptr && !bounds.share->Take(next - done)) {
        return OverBudget();
      }
      out.resize(next);
    }
    const ssize_t n =
        recv(fd, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      started = true;
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return Lost(started ? "the connection ended in the middle of a message"
                          : "the other side closed the connection");
    }
    if (errno == EAGAIN || errno == EINTR) {
      const Deadline until = started
                                 ? bounds.deadline
                                 : std::min(bounds.firstByte, bounds.deadline);
      if (Error err = AwaitReady(fd, POLLIN, until, "receive")) {
        return err;
      }
      continue;
    }
    return TextError(std::string("receive: ") + drawio::ErrnoText(errno));
  }
  return {};
}

std::string Frame(size_t size) {
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 300 (0x12c) becomes 2c 01 00 00. Only the low 32 bits are kept, so the
    // size must fit in them.
    head[static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return head;
}

Result<size_t> FrameSize(int fd, bool& started, const ReceiveBounds& bounds) {
  std::string head;
  head.reserve(4);
  const ReceiveBounds free{bounds.maxBytes, bounds.firstByte, bounds.deadline,
                           nullptr};  // 4 bytes, within the string itself
  if (Error err = ReceiveAll(fd, 4, head, started, free)) {
    return {0, err};
  }
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) {
    size = size << 8 | static_cast<unsigned char>(head[static_cast<size_t>(i)]);
  }
  return {size, {}};
}

}  // namespace

bool IsConnectionLost(const Error& err) {
  bool found = false;
  err.ForEachLeaf([&](const Error& leaf) {
    found = found || leaf.Record<ConnectionLostErr>() != nullptr;
  });
  return found;
}

Error SendMessage(int fd, const Message& msg, Deadline deadline) {
  // A copy, so the caller's message stays as it was; a "parts" entry already in it is overwritten
  // by the real count.
  json header = msg.header;
  header["parts"] = msg.parts.size();
  // Invalid UTF-8 is replaced, where the default handler would throw.
  const std::string text =
      header.dump(-1, ' ', false, json::error_handler_t::replace);
  if (Error err = SendAll(fd, Frame(text.size()) + text, deadline)) {
    return err;
  }
  for (const std::string& part : msg.parts) {
    if (part.size() > UINT32_MAX) {
      return TextError("a part of a message is larger than 4 GiB");
    }
    if (Error err = SendAll(fd, Frame(part.size()), deadline)) {
      return err;
    }
    if (Error err = SendAll(fd, part, deadline)) {
      return err;
    }
  }
  return {};
}

bool ByteBudget::Take(size_t n) {
  size_t held = held_.load();
  do {
    if (n > limit_ || held > limit_ - n) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

void ByteBudget::Give(size_t n) {
  held_.fetch_sub(n);
}

bool BudgetShare::Take(size_t n) {
  if (budget_ != nullptr && !budget_->Take(n)) {
    return false;
  }
  taken_ += n;
  return true;
}

Result<Message> ReceiveMessage(int fd, const ReceiveBounds& bounds) {
  const size_t maxBytes = bounds.maxBytes;
  bool started = false;
  Message msg;
  auto headSize = FrameSize(fd, started, bounds);
  if (headSize.err) {
    return {{}, headSize.err};
  }
  if (headSize.value > std::min(maxBytes, kMaxHeaderBytes)) {
    return {{},
            TextError("the message's header is too large (" +
                      std::to_string(headSize.value) + " bytes)")};
  }
  std::string text;
  if (Error err = ReceiveAll(fd, headSize.value, text, started, bounds)) {
    return {{}, err};
  }
  // A parsed header takes many times its text (a JSON value per number of
  // an array of them): charged before it is parsed.
  if (bounds.share != nullptr &&
      !bounds.share->Take(kParsedHeaderFactor * text.size())) {
    return {{}, OverBudget()};
  }
  msg.header = json::parse(text, nullptr, false);
  if (msg.header.is_discarded() || !msg.header.is_object()) {
    return {{}, TextError("the message's header is not a JSON object")};
  }
  const auto parts = msg.header.find("parts");
  if (parts == msg.header.end() || !parts->is_number_unsigned() ||
      parts->get<uint64_t>() > kMaxParts) {
    return {{}, TextError("the message's header announces no parts count")};
  }
  size_t total = headSize.value;
  const auto count = parts->get<size_t>();
  for (size_t i = 0; i < count; ++i) {
    auto size = FrameSize(fd, started, bounds);
    if (size.err) {
      return {{}, size.err};
    }
    total += 4 + size.value;
    if (total > maxBytes) {
      return {{},
              TextError("the message is larger than " +
                        std::to_string(maxBytes >> 20) + " MiB")};
    }
    // Each part's string is charged as a small one too, so that many
    // empty parts cost what they hold.
    if (bounds.share != nullptr && !bounds.share->Take(sizeof(std::string))) {
      return {{}, OverBudget()};
    }
    msg.parts.emplace_back();
    if (Error err =
            ReceiveAll(fd, size.value, msg.parts.back(), started, bounds)) {
      return {{}, err};
    }
  }
  return {std::move(msg), {}};
}

Result<Message> ReceiveMessage(int fd, size_t maxBytes, Deadline deadline) {
  return ReceiveMessage(
      fd, ReceiveBounds{maxBytes, Deadline::max(), deadline, nullptr});
}

}  // namespace pagecast::render
