#pragma once

// The messages between pagecast-render and its render server, over a Unix
// socket. A message is a header, a JSON object, and the binary parts the
// header announces in "parts"; the header and each part travel as a frame:
// a 4-byte little-endian length, then that many bytes. Every message is
// bounded in size by its reader, and every read and write by a deadline,
// so neither a peer that sends too much nor one that stops halfway can
// hold the other.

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

drawio::Error SendMessage(int fd, const Message& msg,
                          browser::Deadline deadline);

// The next message on `fd`, all of it no larger than `maxBytes`. A peer
// that closes before the first byte, or in the middle, gives an error that
// IsConnectionLost knows; a deadline that passes, one that
// browser::IsTimeout knows.
drawio::Result<Message> ReceiveMessage(int fd, size_t maxBytes,
                                       browser::Deadline deadline);

}  // namespace pagecast::render
