#pragma once

// The preferences a private Chromium profile starts with. Network
// prediction is off: Chromium otherwise opens connections ahead of a
// navigation to the host it goes to, and the export page's host
// (webapp.localhost, whose requests the renderer answers itself) is the
// loopback interface, where such a connection would reach whatever server
// listens on port 80 of this machine.

#include <string>

#include "drawio/error.h"

namespace pagecast::browser {

// Writes Default/Preferences into the new, empty profile folder `profile`.
drawio::Error WriteProfilePreferences(const std::string& profile);

}  // namespace pagecast::browser
