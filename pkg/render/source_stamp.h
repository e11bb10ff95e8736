#pragma once

// The source key that pagecast-render records in each output, and reads
// back for pagecast-plan --check: a SHA-256 over the page's content (as
// the cache keys it: the one-page copy, or the whole file with the page's
// place and the file's name when the output or its placeholders read the
// rest) and the export options that decide the output. Unlike the cache's
// key it holds nothing of the renderer (web application, Chromium, this
// program's build), so that a renderer update leaves committed images
// current; and a page whose placeholders read the clock is keyed like one
// that reads the file, since the check asks whether the diagram changed.
//
// Where it is recorded, as 64 lower-case hex digits:
//   PNG   a tEXt chunk "pagecast-source" before the image data (beside
//         draw.io's diagram chunk with -e);
//   SVG   the attribute data-pagecast-source of the root svg element;
//   PDF   the entry /PagecastSource of the document information;
//   JPEG  a comment (COM) segment "pagecast-source=KEY" after the header.
// XML exports are draw.io files and record nothing.

#include <string>
#include <string_view>

#include "drawio/error.h"
#include "render/export_args.h"

namespace pagecast::render {

// The key of page `position` of `diagram` (the diagram's bytes, taken out
// of an editable image already) exported with `args`; `fileName` is the
// input's last name, as %filename% shows it. Fails for a diagram whose
// pages cannot be read or a position past its last page.
drawio::Result<std::string> SourceKey(const ExportArgs& args,
                                      std::string_view diagram, size_t position,
                                      std::string_view fileName);

// `output`, page `position` of `diagram` exported with `args`, with its
// key recorded (SourceKey and WithSourceKey in one).
drawio::Result<std::string> StampOutput(const ExportArgs& args,
                                        std::string_view diagram,
                                        size_t position, std::string output);

// Whether outputs of `format` record a key.
bool RecordsSource(Format format);

// `output` (bytes of `format`) with `key` recorded in it; unchanged for a
// format that records nothing. Fails for bytes that are not of the format.
drawio::Result<std::string> WithSourceKey(Format format, std::string output,
                                          std::string_view key);

// The key recorded in `output`, or an error when it records none (a file
// that pagecast-render did not write, or not of the format).
drawio::Result<std::string> RecordedSourceKey(Format format,
                                              const std::string& output);

}  // namespace pagecast::render
