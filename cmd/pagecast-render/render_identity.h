#pragma once

// What the export cache knows pagecast-render's renderer by: the web
// application (its version and a content hash of the app.asar it came
// from, or of its folder: every file's relative path and bytes) and the
// Chromium that runs it (the product it reports over the DevTools
// protocol, such as "HeadlessChrome/156.0.8078.159"), and the installed
// fonts (FontsDigest of font_stamps.h, stamps only, read on every run).
//
// The program's own release goes in first: its version and the ELF build
// id of its own file, which the linker derives from its code, read from
// the program's note in memory (no file is read or hashed).
//
// Both are remembered in the store, so that a run the cache serves starts
// no browser and reads no web application file: the archive's hash per its
// path, size and modification time; the folder's per its path and a stamp
// of its folders and of the files the page loads itself (cache::FolderStamp:
// a stat per folder and per such file, of the entries the last walk
// listed, no folder read); the Chromium product per the program's path,
// size and modification time, asked once by starting it: concurrent first
// calls take turns under a lock in the store, so that one browser starts,
// not one per call. The version itself is remembered under the stat of
// the folder's script, or of the archive (webapp_version.h).

#include <string>

#include "browser/browser.h"
#include "cache/store.h"
#include "drawio/error.h"
#include "render/webapp.h"

namespace pagecast::render {

// The renderer's identity, several lines of text. An error when a part of
// it cannot be told (an unreadable file, a browser that does not start by
// `deadline`): the run then goes without the cache.
// The GNU build id of the running program, in hex; empty when it has none.
std::string OwnBuildId();

drawio::Result<std::string> RenderIdentity(const Webapp& webapp,
                                           const std::string& chromium,
                                           cache::Store& store,
                                           browser::Deadline deadline);

}  // namespace pagecast::render
