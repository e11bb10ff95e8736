#pragma once

// Whether the draw.io release in use counts --page-index from 1: said by
// PAGECAST_DRAWIO_PAGE_BASE, or else found from the release itself, which
// is asked with --version only when nothing recorded or cached answers.

#include <optional>

#include "cmd/pagecast-drawio-adapter/launch.h"
#include "cmd/pagecast-drawio-adapter/release.h"
#include "drawio/error.h"

namespace pagecast::adapter {

// The answer, or, in `exit`, how the launcher ends instead: by a signal
// that came while the release was asked, or with kOwnFailure because it
// cannot tell (said on standard error).
struct PageBase {
  bool fromOne = false;
  std::optional<int> exit;
};

PageBase FindPageBase(Launch& launch);

// The release of the program in use, as FindRelease finds it, asking the
// program once per program file when nothing recorded or cached answers;
// `interrupted` is the signal that came while it was asked, or 0.
drawio::Result<Release> FindDrawioRelease(Launch& launch, int& interrupted);

}  // namespace pagecast::adapter
