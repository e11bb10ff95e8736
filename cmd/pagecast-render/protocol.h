#pragma once

// What pagecast-render and its render server say to each other, as types:
// three requests (render, status, stop), their replies, and how each is
// put into a wire Message and read back from one. The JSON keys live here
// only; client and server use these types, never the keys. Every decoder
// checks what it reads (types, counts, indices) before anything trusts it.
//
// A connection carries one request and its reply. The client keeps it
// open both ways until the reply has come: a connection it closes, or
// shuts for writing, is a client that went. A connection that is idle or
// slow past the server's limits is told so (status 2) and closed. The
// requests:
//   render  argv (the command line after the program's name), timeout (the
//           time limit in seconds, 0 for none) and files, one {file,
//           positions} per part, each part a diagram file's bytes. The reply
//           has status and lines (the report, as the process would print
//           it) and outputs, one [file, job] pair per part: which file of
//           the request and which of its positions the part's bytes are;
//           and warned, the [file, job] pairs of the pages that the export
//           page could not draw in full, whose warnings are among the lines.
//   status  the server's counts and identity, for --server-status.
//   stop    answered at once with the server's pid and start time.
// Any request may instead get a bare reply of status and lines: a refusal
// (another user), a malformed request (status 2), or a stop.
//
// Stop and drain:
//   - A stop (the stop request, or INT, TERM or HUP) ends every request:
//     the listening socket is closed, no browser is started from then on,
//     requests waiting for a tab or still being read are answered at once
//     with kStoppedText, and the browsers of those in flight are killed, so
//     that they fail at once and are answered with kStoppedText too. The
//     process then exits; the client of the stop tells "stopped" only once
//     that process (its pid with its start time) is gone.
//   - Any other end (idle, a changed program, browser or web application,
//     a replaced socket) drains: the listening socket is closed, and the
//     requests already accepted finish as usual before the process exits.
//   - A client whose connection closes abandons its request: the request
//     starts no further file, and a render in flight on its tab is ended
//     at once (the tab is reset for the next request) instead of being
//     waited for.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "cmd/pagecast-render/wire.h"
#include "drawio/error.h"

namespace pagecast::render {

struct RenderRequest {
  struct File {
    std::string name;  // as the client names it, for messages
    std::vector<size_t> positions;
    std::string bytes;  // the diagram file
  };
  std::vector<std::string> argv;
  double timeout = 0;  // seconds, 0 for none
  std::vector<File> files;
};
struct StatusRequest {};
struct StopRequest {};
using Request = std::variant<RenderRequest, StatusRequest, StopRequest>;

// The status and report lines that every reply has.
struct Reply {
  int status = 0;
  std::vector<std::string> lines;
};

struct RenderReply : Reply {
  struct Output {
    size_t file = 0;  // index into the request's files
    size_t job = 0;   // index into that file's positions
    std::string bytes;
  };
  std::vector<Output> outputs;
  // Pages the export page could not draw in full (warned of in the lines),
  // which the client keeps out of its export cache.
  struct Page {
    size_t file = 0;
    size_t job = 0;
  };
  std::vector<Page> warned;
};

struct StatusReply : Reply {
  pid_t pid = 0;
  size_t tabs = 0;
  size_t started = 0;
  size_t busy = 0;
  size_t browserStarts = 0;
  unsigned long long requests = 0;
  unsigned long long pages = 0;
  size_t rendering = 0;
  double idle = 0;
  double idleLimit = 0;
  double uptime = 0;
  std::string program;
  std::string chromium;
  std::string webapp;
  std::string webappVersion;
};

struct StopReply : Reply {
  pid_t pid = 0;
  unsigned long long startTicks = 0;  // /proc's start time of that pid
};

// The line of a request that a stop ended.
inline constexpr const char* kStoppedText =
    "the render server was stopped (pagecast-render --server-stop, or a "
    "signal) before the request finished";

Message Encode(const RenderRequest& request);
Message Encode(const StatusRequest& request);
Message Encode(const StopRequest& request);
// The parts of `msg` are moved into the request's files.
drawio::Result<Request> DecodeRequest(Message msg);

Message Encode(const Reply& reply);
Message Encode(RenderReply reply);
Message Encode(const StatusReply& reply);
Message Encode(const StopReply& reply);
// Each reads a bare reply (status and lines) as well, its other fields
// left empty. A reply without a status is an error; so is a render reply
// whose outputs do not match its parts or name what `request` did not ask
// for.
drawio::Result<RenderReply> DecodeRenderReply(Message msg,
                                              const RenderRequest& request);
drawio::Result<StatusReply> DecodeStatusReply(const Message& msg);
drawio::Result<StopReply> DecodeStopReply(const Message& msg);

}  // namespace pagecast::render
