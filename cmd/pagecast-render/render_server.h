#pragma once

// The render server: one process per user and renderer identity that keeps
// its browsers and their loaded export pages between pagecast-render calls,
// so that a page costs the render, not a browser start. Its client sends the
// command line and the diagram file's bytes; the server renders and sends
// each output's bytes back, and the client writes the files: the server
// never writes into the user's tree.
//
// One thread accepts connections, checks each peer's user id (SO_PEERCRED:
// another user is refused and told so) and hands the connection to a thread
// of its own, which reads one request, bounded in size, renders it on a
// slot of the TabPool and answers (protocol.h says what the requests and
// replies are, and how a stop, a drain and an abandoned request go). A
// malformed or oversized request gets an error reply; no request can bring
// the server down. A request's bytes are held as they arrive, never as
// announced, within a budget for all connections together; a connection
// that sends no byte within PAGECAST_RENDER_FIRST_BYTE seconds, or not its
// whole request within PAGECAST_RENDER_RECEIVE, is dropped.
//
// The server ends after PAGECAST_RENDER_IDLE seconds without a request,
// when its program, browser or web application changes on disk (looked at
// every second), on a stop request (pagecast-render --server-stop) and on
// INT, TERM or HUP. It then removes its socket (under the start lock, and
// only while the socket is still its own), ends its browsers, and exits.

#include <string>

#include "cmd/pagecast-render/server_address.h"
#include "drawio/error.h"

namespace pagecast::render {

// The descriptor the server's listening socket is handed on as.
inline constexpr int kListenFd = 3;

struct ServerSettings {
  RendererIdentity id;
  ServerAddress address;
  size_t tabs = 1;
  double idleSeconds = 60;
  double receiveSeconds = 30;   // for a whole request
  double firstByteSeconds = 5;  // until its first byte
};

// Serves on the listening socket kListenFd until the server ends; the exit
// status.
int RunServer(const ServerSettings& settings);

// PAGECAST_RENDER_IDLE in seconds, default 60. The error names the setting.
drawio::Result<double> IdleSeconds();
// PAGECAST_RENDER_RECEIVE, how long a client may take to send its whole
// request, and PAGECAST_RENDER_FIRST_BYTE, how long a connection may stay
// silent before it (at most the former): in seconds, defaults 30 and 5.
drawio::Result<double> ReceiveSeconds();
drawio::Result<double> FirstByteSeconds();

}  // namespace pagecast::render
