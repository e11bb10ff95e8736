#pragma once

// What the export cache knows a folder of files by, such as a web
// application that pagecast-render loads its export page from: a content
// hash over every file's relative path and bytes, and a cheap stamp that
// tells whether that hash must be computed again.
//
// Both walk the folder in sorted order (bytes of the names), so the same
// files give the same result on every machine and file system. Links are
// followed, as the browser that loads the files follows them: a link to a
// file counts as the file, a link to a folder as the folder, except one
// that leads back to a folder above it, which is taken by name only, so a
// loop of links cannot make the walk endless. Special files are taken by
// name only and never opened.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"

namespace pagecast::cache {

// The SHA-256 over each regular file's path relative to `dir`, its size
// and its bytes, in sorted order. An unreadable file is an error naming it.
drawio::Result<std::string> FolderContentHash(const std::string& dir);

// A stamp of the folder's state as the file system tells it without reading
// a file: the SHA-256 over each entry's relative path and, for every
// folder, every link and every file of the top folder and of the folders
// in it (what a web page loads itself: export3.html, js/app.min.js), its
// size, modification and status change times and inode. A file added,
// removed or renamed anywhere changes it (its folder's times change), and
// so does one of those files rewritten in place (the status change time
// cannot be set back by a program, unlike the modification time, which npm
// and tar set to fixed values), while the content hash stays what it was
// for a file touched without a change. A deeper file rewritten in place
// under the same name is not seen: the price of one stat per folder, not
// per file (669 folders against 3,402 files in draw.io 14's web
// application).
drawio::Result<std::string> FolderStamp(const std::string& dir);

// The entries FolderStamp stats (every folder and link, and the files of
// the top folder and of the folders in it), by their paths relative to
// `dir` in the walk's order, with their statuses as the walk saw them
// (each taken before its folder was read), in EntryStatuses' form.
struct StampedEntries {
  std::vector<std::string> paths;
  std::string statuses;
  std::string stamp;  // the SHA-256 of `statuses`, in hex
};
drawio::Result<StampedEntries> ListStampedEntries(const std::string& dir);

// The statuses of `dir` and of `paths` under it from stats alone, no
// folder read (a stat per entry, where FolderStamp also reads every
// folder): for each, its path, a NUL, and its mode, size, times, device
// and inode as fixed-width numbers, or the errno of a path that is gone.
// They differ from the listed ones for every change FolderStamp sees as
// long as `paths` are the entries the folder had when they were listed:
// a name added, removed or renamed in any folder changes that folder's
// times, and a folder that takes another's place has another inode. A
// new folder is seen by its parent's change; the entries must then be
// listed again before they can be trusted (Store::FolderHash).
std::string EntryStatuses(const std::string& dir,
                          const std::vector<std::string>& paths);

// The paths of `statuses` (ListStampedEntries' form, the top folder's
// first), or none when they are not in that form or a path is not one a
// walk gives (absolute, empty, with a "." or ".." part).
std::optional<std::vector<std::string>> PathsOfStatuses(
    std::string_view statuses);

}  // namespace pagecast::cache
