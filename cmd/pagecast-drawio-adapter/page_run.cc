/*
 * Carries out one export from start to end. RunPage first settles the page position, then points
 * the output argument at a temporary name, runs the program, and renames the result into place
 * only after a zero status and a check of the file. Later steps depend on `temporary`: empty means
 * there is nothing to move or remove.
 */
#include "cmd/pagecast-drawio-adapter/page_run.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cmd/pagecast-drawio-adapter/message.h"
#include "cmd/pagecast-drawio-adapter/outcome.h"
#include "cmd/pagecast-drawio-adapter/page_base.h"

namespace pagecast::adapter {

std::string TemporaryBeside(const std::string& output) {
  const size_t slash = output.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : output.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? output : output.substr(slash + 1);
  std::string ext;
  // "a.drawio.png" gives ".png". A leading dot starts a hidden name, not an extension, so ".png"
  // gives none, as does a suffix longer than 16 characters with its dot.
  if (const size_t dot = base.rfind('.');
      dot != std::string::npos && dot > 0 && base.size() - dot <= 16) {
    ext = base.substr(dot);
  }
  unsigned char bytes[6] = {};
  // Without random bytes the clock fills the tag; the process id in the name still tells
  // concurrent launchers apart.
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    const auto t = static_cast<unsigned long>(time(nullptr));
    memcpy(bytes, &t, sizeof bytes < sizeof t ? sizeof bytes : sizeof t);
  }
  char tag[16];
  snprintf(tag, sizeof tag, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5]);
  return dir + ".pagecast-" + std::to_string(getpid()) + "-" + tag + ext;
}

int RunPage(DrawioArgs d, const std::optional<cache::PageJob>& job,
            Launch& launch) {
  if (d.pageIndex) {
    const PageBase base = FindPageBase(launch);
    if (base.exit) {
      return *base.exit;
    }
    if (base.fromOne) {
      // Has to come before the request is built from d.args below.
      d.SetValue(*d.pageIndex, NextPosition(d.Value(*d.pageIndex)));
    }
  }

  std::string output, temporary;
  if (d.output) {
    output = d.Value(*d.output);
    struct stat st {};
    // A folder or an empty value is passed on unchanged, and then no result is checked, moved or
    // cached. A path that does not exist yet fails stat and so gets a temporary.
    if (!output.empty() &&
        !(stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      temporary = TemporaryBeside(output);
      d.SetValue(*d.output, temporary);
    }
  }

  const RunRequest request =
      launch.Request(d.args, launch.settings.timeout, true);
  const RunOutcome o = Supervise(request);
  std::string outcome = Describe(o, launch.settings.timeout);

  int endSignal = 0;
  int code = StatusOf(o, outcome, launch, endSignal);
  if (code == 0 && endSignal == 0 && !temporary.empty()) {
    if (const std::string why = ResultProblem(temporary); !why.empty()) {
      outcome = "exit status 0, but " + why;
      Say(output + ": " + why);
      code = 1;
    } else if (rename(temporary.c_str(), output.c_str()) != 0) {
      // Saved first, because building the message may change errno.
      const int e = errno;
      outcome = "exit status 0, but the output could not be put in place";
      Say("rename " + temporary + " " + output + ": " + drawio::ErrnoText(e));
      code = 1;
    } else {
      temporary.clear();  // it is the output now
      // Only after the rename does `output` hold this run's result, so the cache must not be
      // filled earlier.
      if (job && launch.cache) {
        launch.cache->GetStore().Put(job->key, output);
      }
    }
  }
  if (!temporary.empty()) {
    unlink(temporary.c_str());  // whatever a failed run left there
  }
  std::vector<RecordedOutput> asked;
  if (d.output) {
    // The record lists the path the caller asked for, not the temporary one.
    asked.push_back({output, std::nullopt});
  }
  launch.Record(request, o, outcome, std::move(asked));
  return Finish(launch.profile, endSignal, code);
}

}  // namespace pagecast::adapter
