#include "cmd/pagecast-drawio-adapter/batch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drawio/fd_io.h"
#include "drawio/file_system.h"
#include "drawio/pages.h"
#include "drawio/unique_fd.h"

namespace pagecast::adapter {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

namespace {

// A diagram file read whole to cut its copies from: far more than draw.io
// itself can open.
constexpr size_t kMaxDiagram = size_t{1} << 30;

Error WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
  const UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    return PathError("open", path, errno);
  }
  return drawio::WriteAll(fd.Get(), data, path);
}

}  // namespace

std::string FormatExtension(const std::vector<std::string>& common) {
  std::string format = "pdf";
  for (size_t i = 0; i < common.size(); ++i) {
    if ((common[i] == "--format" || common[i] == "-f") &&
        i + 1 < common.size()) {
      format = common[i + 1];
    } else if (common[i].rfind("--format=", 0) == 0) {
      format = common[i].substr(9);
    }
  }
  return format;
}

Result<BatchFolder> BatchFolder::Make() {
  auto made = TempFolder::Make("pagecast-batch");
  if (made.err) {
    return {{}, made.err};
  }
  BatchFolder f;
  f.folder_ = std::move(made.value);
  for (const std::string& dir : {f.In(), f.Out()}) {
    if (mkdir(dir.c_str(), 0700) != 0) {
      return {{}, PathError("mkdir", dir, errno)};
    }
  }
  return {std::move(f), {}};
}

std::string BatchFolder::CopyOf(size_t position) const {
  return In() + "/page-" + std::to_string(position) + ".drawio";
}

std::string BatchFolder::ResultOf(size_t position,
                                  const std::string& ext) const {
  return Out() + "/page-" + std::to_string(position) + "." + ext;
}

Error WriteCopies(const std::string& file, const std::vector<size_t>& positions,
                  const BatchFolder& folder, size_t& pageCount) {
  auto [bytes, readErr] = drawio::ReadFileAll(file, kMaxDiagram);
  if (readErr) {
    return readErr;
  }
  auto [extents, err] = drawio::DiagramExtentsOf(bytes);
  if (err) {
    return drawio::TextError(file + ": " + err.Text());
  }
  pageCount = extents.size();
  for (size_t p : positions) {
    if (p >= extents.size()) {
      continue;
    }
    const std::string copy = folder.CopyOf(p);
    if (access(copy.c_str(), F_OK) == 0) {
      continue;  // asked for twice
    }
    if (Error e =
            WriteWhole(copy, drawio::OnePageCopy(bytes, extents[p]), 0600)) {
      return e;
    }
  }
  return {};
}

Error PlaceResult(const std::string& result, const std::string& output,
                  Placing how) {
  const size_t slash = output.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = drawio::MakeDirs(output.substr(0, slash))) {
      return err;
    }
  }
  if (how == Placing::kMove) {
    if (rename(result.c_str(), output.c_str()) == 0) {
      return {};
    }
    if (errno != EXDEV) {
      return PathError("rename", result, errno);
    }
  }
  auto [bytes, readErr] = drawio::ReadFileAll(result, kMaxDiagram);
  if (readErr) {
    return readErr;
  }
  const std::string beside =
      output.substr(0, slash == std::string::npos ? 0 : slash + 1) +
      ".pagecast-" + std::to_string(getpid()) + "-placing";
  unlink(beside.c_str());
  // An output as draw.io would have made it: readable as the umask allows.
  if (Error err = WriteWhole(beside, bytes, 0666)) {
    unlink(beside.c_str());
    return err;
  }
  if (rename(beside.c_str(), output.c_str()) != 0) {
    const int e = errno;
    unlink(beside.c_str());
    return PathError("rename", beside, e);
  }
  return {};
}

}  // namespace pagecast::adapter
