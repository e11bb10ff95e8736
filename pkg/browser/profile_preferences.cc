#include "browser/profile_preferences.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"

namespace pagecast::browser {

drawio::Error WriteProfilePreferences(const std::string& profile) {
  const std::string folder = profile + "/Default";
  if (mkdir(folder.c_str(), 0700) != 0) {
    return drawio::PathError("mkdir", folder, errno);
  }
  const std::string path = folder + "/Preferences";
  const drawio::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return drawio::PathError("open", path, errno);
  }
  // 2: never predict (no preconnect, no DNS prefetch, no prerender).
  return drawio::WriteAll(fd.Get(),
                          R"({"net":{"network_prediction_options":2}})", path);
}

}  // namespace pagecast::browser
