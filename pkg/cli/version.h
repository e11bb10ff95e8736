#pragma once

namespace pagecast {

// Fixed when the program is built (the CMake options PAGECAST_APPNAME and
// PAGECAST_VERSION, by default the project's name and version).
extern const char* const kAppName;
extern const char* const kVersion;

}  // namespace pagecast
