#pragma once

// The script that makes draw.io's export page believe it runs in the
// desktop application, injected into every document of the tab before the
// page's own scripts: the desktop's ipcRenderer (window.require("electron"),
// with on(channel, (event, arg)) and send(channel, arg)), whose send goes to
// the DevTools binding kBinding as JSON {"channel": ..., "arg": ...}, and
// window.electron with registerMsgListener, listenOnce and sendMessage over
// the same channels (what current releases' preload script exposes), and
// window.__pagecast, through which the renderer delivers the desktop's
// messages (emit) and clears what a render leaves behind (reset).

namespace pagecast::render {

inline constexpr const char* kBinding = "__pagecastSend";

// The script's source.
const char* BridgeScript();

}  // namespace pagecast::render
