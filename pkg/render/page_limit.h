#pragma once

// The bound on a page's size before anything reaches the browser. A
// compressed page of a few kilobytes may inflate to gigabytes, and the
// export page would take the browser's memory and time to find out; so
// every page of a file is inflated here first (drawio/page_model.h), with
// the bound, and a file holding a page past it is not rendered at all: the
// whole file goes to the export page, whichever of its pages is drawn.
//
// The bound is PAGECAST_RENDER_MAX_PAGE, in bytes with an optional suffix
// K, M or G (powers of 1024), default 64 MiB; it holds for a page's model
// XML, inflated or as it stands.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"
#include "drawio/pages.h"
#include "render/renderer.h"

namespace pagecast::render {

inline constexpr size_t kDefaultMaxPage = size_t{64} << 20;

// PAGECAST_RENDER_MAX_PAGE, or the default when it is unset; an error that
// names the variable for a value that cannot be read or is 0.
drawio::Result<size_t> MaxPageSize();

// One error (status 1) per job of `jobs` when a page of the file (bytes
// `bytes`, pages `pages`, empty for a bare mxGraphModel) is larger than
// `limit`: "a.drawio: page 0 "P": the page inflates past 64 MiB" for a
// job on that page, the page named for the others. No error when every
// page is within the bound.
drawio::Error CheckPageSizes(const std::string& file, std::string_view bytes,
                             const std::vector<drawio::PageExtent>& pages,
                             const std::vector<PageJob>& jobs, size_t limit);

// CheckPageSizes on the file `file` as it is on disk; a file that cannot
// be read or scanned passes (the render reports it).
drawio::Error CheckFilePageSizes(const std::string& file,
                                 const std::vector<PageJob>& jobs,
                                 size_t limit);

}  // namespace pagecast::render
