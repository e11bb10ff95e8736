#include "cmd/pagecast-drawio-adapter/message.h"

#include <unistd.h>

namespace pagecast::adapter {

void Say(const std::string& text) {
  const std::string line = std::string(kName) + ": " + text + "\n";
  (void)!write(2, line.data(), line.size());
}

}  // namespace pagecast::adapter
