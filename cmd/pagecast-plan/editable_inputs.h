#pragma once

// pagecast-plan's --editable-images: SVG, PNG and PDF files are planned
// from the diagram embedded in them, as pagecast-render exports them
// (render/editable_image), so that their page names come from that
// diagram. pagecast itself reads every file as a diagram file.

#include <string>
#include <vector>

#include "cmd/pagecast-plan/ninja_manifest.h"
#include "drawio/options.h"
#include "drawio/plan.h"

namespace pagecast::plan {

// An opener that reads a file through `open` and, for an editable image,
// gives the diagram inside it in its place; other files come as `open`
// gives them. A bad image fails with a message that names the file.
drawio::OpenFileFunc EditableImageOpener(drawio::OpenFileFunc open);

// The entries of `plan` whose output would overwrite their own input: an
// error for each, by page, in `refused`; true in the result at their
// positions.
std::vector<bool> OwnInputOutputs(const drawio::Plan& plan,
                                  std::vector<Unplanned>& refused);

}  // namespace pagecast::plan
