#include "cache/folder_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "cache/file_bytes.h"
#include "cache/key.h"
#include "cache/sha256.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"

namespace pagecast::cache {

using drawio::Error;
using drawio::PathError;
using drawio::Result;

namespace {

// A web application has a few thousand files of a few MB at most; these
// bound what a folder named by mistake (a home folder) can cost.
constexpr size_t kMaxEntries = size_t{1} << 20;
constexpr uint64_t kMaxFile = uint64_t{1} << 30;
// The stamp stats the files of the top folder and of the folders in it
// (export3.html, js/app.min.js: what a page loads itself); deeper files
// (stencils, images, translations) count by their names.
constexpr size_t kStampedDepth = 2;

enum class Kind { kFolder, kFile, kOther };

// Calls `visit` for every entry under `dir`, in sorted order of the
// relative paths' names, folder by folder; `st` is the entry's status
// (a link followed).
using Visit = std::function<Error(const std::string& relative, Kind kind,
                                  const struct stat& st)>;

// The folders from the top down to the one being walked, by device and
// inode: a link back to one of them is not followed.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

// How deep the walk stats plain files: kAllFiles for every one; deeper
// ones are visited by their name alone, with an empty status.
constexpr size_t kAllFiles = SIZE_MAX;

Error Walk(const std::string& dir, const std::string& relative, size_t depth,
           size_t statDepth, size_t& seen, Ancestors& ancestors,
           const Visit& visit) {
  const std::string here = relative.empty() ? dir : dir + "/" + relative;
  auto entries = drawio::ReadOsDir(here);
  if (entries.err) {
    return entries.err;
  }
  for (const drawio::DirEntry& e : entries.value) {
    if (++seen > kMaxEntries) {
      return PathError("hash", dir,
                       "more than " + std::to_string(kMaxEntries) + " files");
    }
    std::string rel = relative;
    if (!rel.empty()) {
      rel += '/';
    }
    rel += e.Name;
    std::string path = dir;
    path += '/';
    path += rel;
    struct stat st {};
    if (!e.IsDir && !e.IsLink && depth > statDepth) {
      // Only a folder or a link may lead further; the rest is told by the
      // entry alone.
      if (Error err = visit(rel, e.Special ? Kind::kOther : Kind::kFile, st)) {
        return err;
      }
      continue;
    }
    if (stat(path.c_str(), &st) != 0) {
      return PathError("stat", path, errno);
    }
    // A link to a folder is followed, as the browser follows it, unless
    // it leads back up.
    const bool loop =
        std::find(ancestors.begin(), ancestors.end(),
                  std::make_pair(st.st_dev, st.st_ino)) != ancestors.end();
    const Kind kind = S_ISDIR(st.st_mode) && !loop        ? Kind::kFolder
                      : S_ISREG(st.st_mode) && !e.Special ? Kind::kFile
                                                          : Kind::kOther;
    if (Error err = visit(rel, kind, st)) {
      return err;
    }
    if (kind == Kind::kFolder) {
      ancestors.emplace_back(st.st_dev, st.st_ino);
      Error err = Walk(dir, rel, depth + 1, statDepth, seen, ancestors, visit);
      ancestors.pop_back();
      if (err) {
        return err;
      }
    }
  }
  return {};
}

Error WalkFolder(const std::string& dir, size_t statDepth, const Visit& visit) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return PathError("stat", dir, errno);
  }
  size_t seen = 0;
  Ancestors ancestors = {{st.st_dev, st.st_ino}};
  return Walk(dir, "", 1, statDepth, seen, ancestors, visit);
}

std::string Nanoseconds(const timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// What a stamp holds of an entry's status.
std::string StatusText(const struct stat& st) {
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
         Nanoseconds(st.st_mtim) + " " + Nanoseconds(st.st_ctim) + " " +
         std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The fixed-width numbers of a status: 's' and eight of them, or 'g' and
// the errno.
constexpr size_t kNumbers = 8;

// One entry of EntryStatuses: its relative path, a NUL (no name holds
// one), then its status.
void AddStatus(std::string& out, const std::string& rel, const struct stat* st,
               int err) {
  out += rel;
  out += '\0';
  const auto add = [&](uint64_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);  // NOLINT
  };
  if (st == nullptr) {
    out += 'g';
    add(static_cast<uint64_t>(err));
    return;
  }
  out += 's';
  for (const uint64_t v :
       {static_cast<uint64_t>(st->st_mode), static_cast<uint64_t>(st->st_size),
        static_cast<uint64_t>(st->st_mtim.tv_sec),
        static_cast<uint64_t>(st->st_mtim.tv_nsec),
        static_cast<uint64_t>(st->st_ctim.tv_sec),
        static_cast<uint64_t>(st->st_ctim.tv_nsec),
        static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)}) {
    add(v);
  }
}

// The status of `rel` under the folder open as `top` (AT_EMPTY_PATH for
// the folder itself), links followed.
void AddStatusAt(std::string& out, int top, const std::string& rel) {
  struct stat st {};
  if (fstatat(top, rel.c_str(), &st, rel.empty() ? AT_EMPTY_PATH : 0) != 0) {
    AddStatus(out, rel, nullptr, errno);
  } else {
    AddStatus(out, rel, &st, 0);
  }
}

// A path a walk gives: relative, no empty, "." or ".." part.
bool IsWalkedPath(std::string_view rel) {
  if (rel.empty()) {
    return false;
  }
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) {
      slash = rel.size();
    }
    const std::string_view part = rel.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    at = slash + 1;
  }
  return true;
}

}  // namespace

Result<std::string> FolderContentHash(const std::string& dir) {
  KeyBuilder hash;
  Error err = WalkFolder(
      dir, kAllFiles,
      [&](const std::string& rel, Kind kind, const struct stat&) -> Error {
        if (kind == Kind::kFile) {
          auto bytes = ReadBounded(dir + "/" + rel, kMaxFile);
          if (bytes.err) {
            return bytes.err;
          }
          hash.Field("file " + rel, bytes.value);
        } else if (kind == Kind::kOther) {
          hash.Field("other " + rel, "");
        }
        return {};
      });
  if (err) {
    return {{}, err};
  }
  return {hash.Finish().Hex(), {}};
}

Result<std::string> FolderStamp(const std::string& dir) {
  KeyBuilder hash;
  Error err = WalkFolder(
      dir, kStampedDepth,
      [&](const std::string& rel, Kind, const struct stat& st) -> Error {
        hash.Field(rel, StatusText(st));
        return {};
      });
  if (err) {
    return {{}, err};
  }
  return {hash.Finish().Hex(), {}};
}

Result<StampedEntries> ListStampedEntries(const std::string& dir) {
  StampedEntries out;
  // The top folder's own status first, taken before the walk reads it.
  struct stat top {};
  if (stat(dir.c_str(), &top) != 0) {
    return {{}, PathError("stat", dir, errno)};
  }
  AddStatus(out.statuses, "", &top, 0);
  Error err = WalkFolder(
      dir, kStampedDepth,
      [&](const std::string& rel, Kind, const struct stat& st) -> Error {
        // A deeper file is visited unstatted (an empty status: no type).
        if (st.st_mode != 0) {
          AddStatus(out.statuses, rel, &st, 0);
          out.paths.push_back(rel);
        }
        return {};
      });
  if (err) {
    return {{}, err};
  }
  out.stamp = HexOf(Sha256Of(out.statuses));
  return {std::move(out), {}};
}

std::string EntryStatuses(const std::string& dir,
                          const std::vector<std::string>& paths) {
  std::string out;
  // The entries are statted from the folder, not from the root: a shorter
  // lookup each.
  const drawio::UniqueFd top(
      open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    AddStatus(out, "", nullptr, errno);
    return out;
  }
  AddStatusAt(out, top.Get(), "");
  for (const std::string& rel : paths) {
    AddStatusAt(out, top.Get(), rel);
  }
  return out;
}

std::optional<std::vector<std::string>> PathsOfStatuses(
    std::string_view statuses) {
  std::vector<std::string> paths;
  bool first = true;
  while (!statuses.empty()) {
    const size_t end = statuses.find('\0');
    if (end == std::string_view::npos || end + 2 > statuses.size()) {
      return std::nullopt;
    }
    const std::string_view rel = statuses.substr(0, end);
    const char kind = statuses[end + 1];
    const size_t size =
        end + 2 + (kind == 's' ? kNumbers : 1) * sizeof(uint64_t);
    if ((kind != 's' && kind != 'g') || size > statuses.size() ||
        (first ? !rel.empty() : !IsWalkedPath(rel))) {
      return std::nullopt;
    }
    if (!first) {
      paths.emplace_back(rel);
    }
    first = false;
    statuses.remove_prefix(size);
  }
  if (first) {
    return std::nullopt;  // not even the top folder
  }
  return paths;
}

}  // namespace pagecast::cache
