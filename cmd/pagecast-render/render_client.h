#pragma once

// pagecast-render's side of the render server: the run is sent to the
// user's server for this renderer identity, which is started in the
// background when none runs, and the outputs that come back are written
// here, each under a temporary name beside it and renamed into place.
//
// Starting is race-free: a call that finds no server takes the lock file
// beside the socket (flock), looks again, and only then removes a stale
// socket, binds and listens on a new one and hands that listening socket to
// the server it starts (double fork, setsid, standard streams on /dev/null,
// standard error appended to PAGECAST_RENDER_LOG when it is set, in "/",
// TMPDIR the user's own PrivateTempFolder). Eight
// calls at once therefore start exactly one server, and every call can
// connect as soon as the socket is bound, before the server has even
// started. A call whose server went away before answering tries once more,
// with a fresh server.

#include <string>
#include <vector>

#include "cmd/pagecast-render/command.h"
#include "cmd/pagecast-render/server_address.h"

namespace pagecast::render {

// What a call through the server comes to: the exit status, what goes to
// standard output, the lines of the report for standard error, and the
// outputs of pages that were warned of (not drawn in full).
struct Outcome {
  int status = 0;
  std::string out;
  std::vector<std::string> lines;
  std::vector<std::string> warned;
};

// The status of a run that the server does not take: a diagram file
// larger than a request may be is rendered in the calling process.
inline constexpr int kRenderInProcess = -1;

// Whether runs go through the server: unless PAGECAST_RENDER_SERVER=off.
bool ServerWanted();

// Renders `plan` with the options of `argv` through the server of `id`, with
// the time limit `limit` (0: none).
Outcome RenderThroughServer(const std::vector<std::string>& argv,
                            const std::vector<FileJobs>& plan,
                            const RendererIdentity& id, double limit);

// Ends every render server of this user now (protocol.h: what a stop
// ends), and waits until each one has gone with its browsers: "stopped"
// only for a process that is gone, status 1 for one that does not answer
// or still runs after 30 s; status 0 when none ran.
Outcome StopServers();

// Tells of every render server of this user; status 0 when one runs, 1
// when none does.
Outcome ServerStatus();

}  // namespace pagecast::render
