#pragma once

// Where a user's render server listens, and which renderer it is. There is
// one server per user and per renderer identity: this program's file, the
// Chromium program and the web application's folder, hashed into the
// socket's name, so that another build, browser or web application gets a
// server of its own. The socket's folder is $XDG_RUNTIME_DIR/pagecast, or
// pagecast-<uid> in $TMPDIR (default /tmp) when XDG_RUNTIME_DIR is unset;
// either is used only when it is the user's own and closed to everyone
// else (drawio::PrivateFolder), so no other user can reach the server or
// plant a socket of their own in its place. Beside each socket is the lock
// file that makes starting a server race-free.

#include <sys/types.h>

#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::render {

struct RendererIdentity {
  std::string program;   // this program's file, as /proc/self/exe names it
  std::string chromium;  // the browser's path
  std::string webapp;    // the web application's folder
};

// This program's file; empty when /proc does not say.
std::string OwnProgram();

// The identity of this program with `chromium` and the web application in
// `webapp`, each path made absolute, since the server runs in "/".
RendererIdentity IdentityOf(const std::string& chromium,
                            const std::string& webapp);

// The socket folder, made when missing and checked.
drawio::Result<std::string> SocketFolder();

// pagecast-<uid> in $TMPDIR (default /tmp), made when missing and checked:
// the socket folder without XDG_RUNTIME_DIR, and the server's TMPDIR.
drawio::Result<std::string> PrivateTempFolder();

struct ServerAddress {
  std::string socket;  // <folder>/render-<hash>.sock
  std::string lock;    // <folder>/render-<hash>.lock
};
ServerAddress AddressIn(const std::string& folder, const RendererIdentity& id);

// The sockets of every server of this user in `folder`, running or stale.
std::vector<std::string> SocketsIn(const std::string& folder);

// Which file a path is now, to notice when it is replaced or changed.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool exists = false;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// The stamps of what makes a renderer what it is: the program, the
// browser, the web application's folder, its export3.html and its code,
// and the installed fonts (font_stamps.h).
std::vector<FileStamp> StampsOf(const RendererIdentity& id);

}  // namespace pagecast::render
