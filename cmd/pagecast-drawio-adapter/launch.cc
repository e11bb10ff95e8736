/*
 * Turns the launcher's shared settings into one draw.io run's request and, after the run, its
 * outcome into a log record.
 */
#include "cmd/pagecast-drawio-adapter/launch.h"

#include "cmd/pagecast-drawio-adapter/message.h"

namespace pagecast::adapter {

RunRequest Launch::Request(const std::vector<std::string>& args, double timeout,
                           bool relay) const {
  // The configured name becomes argv[0], separate from the looked-up path, so `args` must not
  // repeat it.
  RunRequest request{program.Path, {settings.app}, env, timeout, relay};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  return request;
}

void Launch::Record(const RunRequest& request, const RunOutcome& o,
                    const std::string& outcome,
                    std::vector<RecordedOutput> outputs) const {
  // An empty log path means no log was asked for.
  if (settings.log.empty()) {
    return;
  }
  const RunRecord r{
      request.argv, std::move(outputs), o.seconds,   outcome, o.out,
      o.err,        o.outDropped,       o.errDropped};
  if (drawio::Error err = AppendRecord(settings.log, r)) {
    Say("PAGECAST_DRAWIO_LOG: " + err.Text());
  }
}

}  // namespace pagecast::adapter
