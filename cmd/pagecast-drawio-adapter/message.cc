#include "cmd/pagecast-drawio-adapter/message.h"

#include "cmd/pagecast-drawio-adapter/relay.h"

namespace pagecast::adapter {

void Say(const std::string& text) {
  // A reader that stops reading standard error holds the launcher up for
  // a moment at most, and only once.
  static bool stuck = false;
  if (!WriteWithin(2, std::string(kName) + ": " + text + "\n",
                   stuck ? 0 : kSayWithin)) {
    stuck = true;
  }
}

}  // namespace pagecast::adapter
