#pragma once

#include <string>

namespace pagecast::drawio {

// The name a run's report gives the signal that ended it: "killed",
// "segmentation fault", or "signal N" for a number without a name.
std::string SignalName(int signum);

}  // namespace pagecast::drawio
