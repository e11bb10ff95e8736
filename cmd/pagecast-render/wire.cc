/*
 * Carries a Message over a socket as frames, and reads one back. SendMessage and ReceiveMessage
 * fix the order of the frames; both rest on SendAll and ReceiveAll, which try a non-blocking call
 * first and turn to AwaitReady only when the socket cannot go on. Frame writes a length and
 * FrameSize reads it, so the two must agree on the byte order. An error can leave the stream in
 * the middle of a frame, and nothing here finds the next message again after that.
 */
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

// Exactly `size` bytes into `out`; `started` says whether a part of the
// message came before, for the message when the peer closes.
Error ReceiveAll(int fd, size_t size, std::string& out, bool started,
                 Deadline deadline) {
  out.resize(size);
  size_t done = 0;
  // A size of 0 never calls recv, so an empty part is not mistaken for a closed connection, which
  // recv reports as 0.
  while (done < size) {
    const ssize_t n = recv(fd, out.data() + done, size - done, MSG_DONTWAIT);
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
      if (Error err = AwaitReady(fd, POLLIN, deadline, "receive")) {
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

Result<size_t> FrameSize(int fd, bool started, Deadline deadline) {
  std::string head;
  if (Error err = ReceiveAll(fd, 4, head, started, deadline)) {
    return {0, err};
  }
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) {
    // From the highest byte down: 2c 01 00 00 gives 0, 0, 1, then 300. Without the unsigned char
    // cast, a byte from 0x80 up could be sign-extended and spoil the higher bits.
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

Result<Message> ReceiveMessage(int fd, size_t maxBytes, Deadline deadline) {
  Message msg;
  auto headSize = FrameSize(fd, false, deadline);
  if (headSize.err) {
    return {{}, headSize.err};
  }
  // Checked before ReceiveAll resizes its buffer, so an announced length alone cannot claim
  // gigabytes.
  if (headSize.value > std::min(maxBytes, kMaxHeaderBytes)) {
    return {{},
            TextError("the message's header is too large (" +
                      std::to_string(headSize.value) + " bytes)")};
  }
  std::string text;
  if (Error err = ReceiveAll(fd, headSize.value, text, true, deadline)) {
    return {{}, err};
  }
  msg.header = json::parse(text, nullptr, false);
  if (msg.header.is_discarded() || !msg.header.is_object()) {
    return {{}, TextError("the message's header is not a JSON object")};
  }
  const auto parts = msg.header.find("parts");
  // A negative or fractional count is not an unsigned number and stops here, before get reads it.
  if (parts == msg.header.end() || !parts->is_number_unsigned() ||
      parts->get<uint64_t>() > kMaxParts) {
    return {{}, TextError("the message's header announces no parts count")};
  }
  size_t total = headSize.value;
  const auto count = parts->get<size_t>();
  msg.parts.resize(count);
  for (std::string& part : msg.parts) {
    auto size = FrameSize(fd, true, deadline);
    if (size.err) {
      return {{}, size.err};
    }
    // The length prefix counts too, so empty parts also use up the limit: a 20-byte header with
    // parts of 100 and 0 bytes comes to 20 + 104 + 4 = 128.
    total += 4 + size.value;
    if (total > maxBytes) {
      return {{},
              TextError("the message is larger than " +
                        std::to_string(maxBytes >> 20) + " MiB")};
    }
    if (Error err = ReceiveAll(fd, size.value, part, true, deadline)) {
      return {{}, err};
    }
  }
  return {std::move(msg), {}};
}

}  // namespace pagecast::render
