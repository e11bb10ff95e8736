// The render server's request reader on arbitrary bytes from a peer: the
// socket framing (wire.h) with a small budget for all messages, then the
// typed decoding (protocol.h). Every input is read within its bounds or
// refused with an error; what a message took of the budget goes back when
// its share goes; a decoded render request has one file per part.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "cmd/pagecast-render/protocol.h"
#include "cmd/pagecast-render/wire.h"
#include "drawio/unique_fd.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

using pagecast::render::BudgetShare;
using pagecast::render::ByteBudget;
using pagecast::render::ReceiveBounds;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t{64} << 10)) {
    return 0;  // more than a socket buffer: the write below would block
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return 0;
  }
  pagecast::drawio::UniqueFd peer(sv[0]);
  const pagecast::drawio::UniqueFd server(sv[1]);
  const int sndbuf = 1 << 20;
  setsockopt(peer.Get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (size > 0 && write(peer.Get(), data, size) != static_cast<ssize_t>(size)) {
    return 0;
  }
  peer.Reset();  // the peer goes after its bytes, as a hostile one may

  ByteBudget budget(size_t{256} << 10);
  {
    BudgetShare share(&budget);
    const ReceiveBounds bounds{size_t{1} << 20,
                               pagecast::browser::DeadlineAfter(5),
                               pagecast::browser::DeadlineAfter(5), &share};
    auto msg = pagecast::render::ReceiveMessage(server.Get(), bounds);
    if (budget.Held() > budget.Limit() || share.Taken() != budget.Held()) {
      Fail("the budget's count");
    }
    if (!msg.err) {
      size_t bytes = 0;
      for (const std::string& part : msg.value.parts) {
        bytes += part.size();
      }
      if (bytes > size) {
        Fail("a message holds more than was sent");
      }
      const size_t parts = msg.value.parts.size();
      auto request = pagecast::render::DecodeRequest(std::move(msg.value));
      if (!request.err) {
        if (const auto* r =
                std::get_if<pagecast::render::RenderRequest>(&request.value);
            r != nullptr && r->files.size() != parts) {
          Fail("a render request's files and parts differ");
        }
      }
    }
  }
  if (budget.Held() != 0) {
    Fail("a share did not give back what it took");
  }
  return 0;
}
