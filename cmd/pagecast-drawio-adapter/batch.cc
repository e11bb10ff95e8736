/*
 * Parses a batch command line, cuts the requested pages of a diagram file into one-page copies,
 * and moves finished exports to their outputs. ReadBatchArgs yields the file and positions,
 * BatchFolder::Make creates the private folders, WriteCopies fills the input one, and PlaceResult
 * takes each file from the output one once draw.io has run. A copy and its result are tied
 * together only by the position in their names, so CopyOf and ResultOf must keep the same stem.
 */
#include "cmd/pagecast-drawio-adapter/batch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "drawio/file_system.h"
#include "drawio/pages.h"
#include "drawio/unique_fd.h"

namespace pagecast::adapter {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

namespace {

// Accepts decimal digits alone: "12" gives 12, while "", "-1", "1x" and a number too large for
// size_t are refused.
bool ReadPosition(const std::string& text, size_t& n) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return !text.empty() && ec == std::errc() && ptr == end;
}

Error ReadWhole(const std::string& path, std::string& out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return PathError("open", path, errno);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return PathError("read", path, errno);
    }
    if (n == 0) {
      return {};
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Error WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes this fail on a path that already exists, a symbolic link included, so callers
  // check or clear the name first.
  const UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    return PathError("open", path, errno);
  }
  while (!data.empty()) {
    const ssize_t n = write(fd.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as EIO, since retrying it could loop forever.
    if (n <= 0) {
      return PathError("write", path, n < 0 ? errno : EIO);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A stream over bytes held in memory.
class BytesReader final : public drawio::Reader {
 public:
  explicit BytesReader(std::string_view bytes) : left_(bytes) {}
  drawio::ReadResult Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), left_.size());
    std::copy_n(left_.data(), n, buf.data());
    left_.remove_prefix(n);
    // Once the bytes run out, n is 0 with no error, which marks the end of the stream.
    return {n, {}};
  }
  Error Close() override { return {}; }

 private:
  std::string_view left_;
};

}  // namespace

std::optional<BatchRequest> ReadBatchArgs(const std::vector<std::string>& args,
                                          std::string& error) {
  if (args.size() < 2 || args[0] != "--batch") {
    error = "usage: --batch FILE [POSITION OUTPUT]... -- [DRAWIO-ARGUMENT]...";
    return std::nullopt;
  }
  BatchRequest r;
  r.file = args[1];
  size_t i = 2;
  for (; i < args.size() && args[i] != "--"; i += 2) {
    BatchPage page;
    if (i + 1 >= args.size() || !ReadPosition(args[i], page.position) ||
        args[i + 1].empty()) {
      error = "--batch: want a page position and an output path, not \"" +
              args[i] + "\"";
      return std::nullopt;
    }
    page.output = args[i + 1];
    r.pages.push_back(std::move(page));
  }
  // A pair is taken only when its second half exists, so i never passes args.size(); reaching it
  // means that no "--" was found.
  if (i == args.size()) {
    error = "--batch: the draw.io arguments must follow \"--\"";
    return std::nullopt;
  }
  r.common.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  args.end());
  // RunBatch adds its own --output and --export, and the copies already select the pages. Both
  // "-o" and "-o=x" are refused, while "--output-x" passes.
  for (const std::string& a : r.common) {
    for (const char* own :
         {"--export", "-x", "--output", "-o", "--page-index", "-p"}) {
      if (a == own || a.rfind(std::string(own) + "=", 0) == 0) {
        error = "--batch: " + a + " is the batch's own to set";
        return std::nullopt;
      }
    }
  }
  return r;
}

std::string FormatExtension(const std::vector<std::string>& common) {
  // With several formats the last one wins: "-f png --format=svg" gives "svg".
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
  std::string bytes;
  if (Error err = ReadWhole(file, bytes)) {
    return err;
  }
  BytesReader reader(bytes);
  auto [extents, err] = drawio::DiagramExtents(reader);
  if (err) {
    return drawio::TextError(file + ": " + err.Text());
  }
  // Set before any copy is written, so that the caller can explain a position past the end, which
  // the loop skips without an error.
  pageCount = extents.size();
  for (size_t p : positions) {
    if (p >= extents.size()) {
      continue;
    }
    const std::string copy = folder.CopyOf(p);
    // WriteWhole refuses an existing file, so a repeated position has to be caught here.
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

Error PlaceResult(const std::string& result, const std::string& output) {
  const size_t slash = output.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = drawio::MakeDirs(output.substr(0, slash))) {
      return err;
    }
  }
  if (rename(result.c_str(), output.c_str()) == 0) {
    return {};
  }
  // EXDEV means that the two paths are on different file systems, the one failure that copying the
  // bytes gets round.
  if (errno != EXDEV) {
    return PathError("rename", result, errno);
  }
  std::string bytes;
  if (Error err = ReadWhole(result, bytes)) {
    return err;
  }
  // The temporary file lies in the output's own folder, so the last rename stays on one file
  // system and replaces the output in one step. For "out/a.pdf" the prefix is "out/"; without a
  // slash it is empty, which means the current folder.
  const std::string beside =
      output.substr(0, slash == std::string::npos ? 0 : slash + 1) +
      ".pagecast-" + std::to_string(getpid()) + "-placing";
  // Clears a leftover of the same name, which O_EXCL would refuse.
  unlink(beside.c_str());
  // An output as draw.io would have made it: readable as the umask allows.
  if (Error err = WriteWhole(beside, bytes, 0666)) {
    unlink(beside.c_str());
    return err;
  }
  if (rename(beside.c_str(), output.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int e = errno;
    unlink(beside.c_str());
    return PathError("rename", beside, e);
  }
  return {};
}

}  // namespace pagecast::adapter
