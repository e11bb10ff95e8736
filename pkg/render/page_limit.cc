#include "render/page_limit.h"

#include <stdlib.h>

#include <optional>

#include "cache/settings.h"
#include "drawio/page_model.h"
#include "render/file_io.h"
#include "render/status.h"

namespace pagecast::render {

using drawio::Error;
using drawio::PageTooLargeErr;
using drawio::Result;

namespace {

constexpr const char* kVariable = "PAGECAST_RENDER_MAX_PAGE";
// As the renderer reads a diagram file.
constexpr size_t kMaxFile = size_t{1} << 30;

struct TooLarge {
  size_t position = 0;
  std::string name;
  std::string why;
};

std::optional<TooLarge> FirstTooLarge(
    std::string_view bytes, const std::vector<drawio::PageExtent>& pages,
    size_t limit) {
  if (pages.empty()) {
    if (bytes.size() > limit) {
      return TooLarge{0, "", PageTooLargeErr{false, limit}.Error()};
    }
    return std::nullopt;
  }
  for (size_t p = 0; p < pages.size(); ++p) {
    auto model = drawio::PageModel(bytes, pages[p], limit);
    if (const auto* big = model.err.Record<PageTooLargeErr>()) {
      return TooLarge{p, pages[p].name, big->Error()};
    }
  }
  return std::nullopt;
}

std::string Label(const std::string& file, size_t position,
                  const std::string& name) {
  return file + ": page " + std::to_string(position) + " \"" + name + "\"";
}

}  // namespace

Result<size_t> MaxPageSize() {
  const char* text = getenv(kVariable);
  if (text == nullptr || *text == '\0') {
    return {kDefaultMaxPage, {}};
  }
  auto size = cache::ParseSize(text);
  if (size.err || size.value == 0 || size.value > SIZE_MAX) {
    return {{},
            drawio::TextError(std::string(kVariable) +
                              " must be a size in bytes above 0, with an "
                              "optional suffix K, M or G (\"" +
                              text + "\")")};
  }
  return {static_cast<size_t>(size.value), {}};
}

Error CheckPageSizes(const std::string& file, std::string_view bytes,
                     const std::vector<drawio::PageExtent>& pages,
                     const std::vector<PageJob>& jobs, size_t limit) {
  const std::optional<TooLarge> big = FirstTooLarge(bytes, pages, limit);
  if (!big) {
    return {};
  }
  std::vector<Error> errs;
  errs.reserve(jobs.size());
  for (const PageJob& job : jobs) {
    const std::string name =
        job.position < pages.size() ? pages[job.position].name : "";
    errs.push_back(StatusError(
        kPageFailed,
        Label(file, job.position, name) + ": " +
            (job.position == big->position
                 ? big->why
                 : "the file's page " + std::to_string(big->position) + " \"" +
                       big->name + "\" is too large (" + big->why + ")")));
  }
  return drawio::JoinErrors(std::move(errs));
}

Error CheckFilePageSizes(const std::string& file,
                         const std::vector<PageJob>& jobs, size_t limit) {
  auto bytes = ReadWholeFile(file, kMaxFile);
  if (bytes.err) {
    return {};
  }
  auto pages = drawio::DiagramExtentsOf(bytes.value);
  if (pages.err) {
    return {};
  }
  return CheckPageSizes(file, bytes.value, pages.value, jobs, limit);
}

}  // namespace pagecast::render
