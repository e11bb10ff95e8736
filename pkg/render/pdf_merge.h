#pragma once

// The PDF steps that follow Chromium's prints, as the desktop application
// takes them: one print per page, joined into one document whose Creator is
// "diagrams.net"; with the diagram embedded, an attachment "diagram.xml" of
// type application/vnd.jgraph.mxfile holding its XML. A single print without
// an attachment is passed through as Chromium made it.

#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::render {

// `parts` joined; `attachment` empty for none. Fails for a part that is not
// a PDF.
drawio::Result<std::string> MergePdfs(const std::vector<std::string>& parts,
                                      const std::string& attachment);

// `pdf` written again with the entry `key` (a name such as
// "/PagecastSource") of its document information dictionary set to the
// text `value`; everything else is kept. Fails for bytes that are not a
// PDF.
drawio::Result<std::string> WithPdfInfo(const std::string& pdf,
                                        const std::string& key,
                                        const std::string& value);

// The text of the information entry `key` of `pdf`, or an error when the
// bytes are not a PDF or have no such entry.
drawio::Result<std::string> PdfInfo(const std::string& pdf,
                                    const std::string& key);

}  // namespace pagecast::render
