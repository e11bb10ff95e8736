#pragma once

// Electron's archive format (app.asar), read without trusting it. The
// launcher reads the installed release from one, and the renderer extracts
// draw.io's web application from one, so every size, offset and name in the
// header is checked before it is used: sizes in 64 bits against the file's
// real size, the header and the number of entries bounded, and each name one
// that can be written to disk below the archive's root.
//
// Layout: a little-endian word 4, the size of the header block, then the
// block itself (its payload size, the index's length, the index as JSON),
// then the files' bytes. An entry's "offset" counts from the end of the
// header block.

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"
#include "drawio/unique_fd.h"

namespace pagecast::drawio {

// Bounds on what an archive may ask for.
inline constexpr uint64_t kAsarMaxHeader = uint64_t{64} << 20;
inline constexpr size_t kAsarMaxEntries = size_t{1} << 20;  // files and folders
inline constexpr int kAsarMaxDepth = 64;                    // folders deep

// One file of an Electron archive.
struct AsarEntry {
  std::string path;  // slash-separated, relative to the archive's root
  uint64_t offset =
      0;  // where its bytes start, from the start of the archive file
  uint64_t size = 0;
  bool unpacked = false;  // stored in <archive>.unpacked/<path> instead
};

class AsarArchive {
 public:
  AsarArchive() = default;

  // Opens `path` and reads its index. The header is checked in 64 bits
  // against the file's real size.
  static Result<AsarArchive> Open(const std::string& path);

  const std::string& Path() const { return path_; }

  // Every file (folders are implied by the paths), in header order.
  // Symbolic links are not listed.
  const std::vector<AsarEntry>& Files() const { return files_; }

  // The file at `path` ("a/b.txt"), or null.
  const AsarEntry* Find(std::string_view path) const;

  // The bytes of `entry`, from the archive or from the .unpacked folder;
  // an error when they are more than `maxSize` bytes.
  Result<std::string> Read(const AsarEntry& entry, uint64_t maxSize) const;

 private:
  std::string path_;
  UniqueFd fd_;
  std::vector<AsarEntry> files_;
  std::vector<size_t> byPath_;  // indexes into files_, sorted by path
};

// The index alone, for the fuzz target: `head` holds the file's first bytes
// (at least the whole index), `fileSize` the size of the whole file.
Result<std::vector<AsarEntry>> ParseAsarIndex(std::string_view head,
                                              uint64_t fileSize);

}  // namespace pagecast::drawio
