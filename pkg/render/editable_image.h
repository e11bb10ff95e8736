#pragma once

// The diagram inside an editable image, read as draw.io desktop reads it,
// for pagecast-render to export and pagecast-plan to plan:
//
//   - SVG: the `content` attribute of the root `svg` element, XML-escaped;
//     it holds the mxfile as it is, URI-encoded, or (older releases) in
//     base64;
//   - PNG: the text chunk (tEXt, zTXt or iTXt) keyed "mxfile" or
//     "mxGraphModel", compressed or not, URI-encoded as draw.io writes it;
//   - PDF: the attachment "diagram.xml" that pagecast-render writes with
//     -e, or the Subject of the info dictionary, URI-encoded, as current
//     draw.io writes it.
//
// Everything comes from outside and is checked: what is found must be an
// mxfile or mxGraphModel document, compressed data inflates within a
// limit, and a bare mxGraphModel comes back as an mxfile of one page named
// "Page-1", as draw.io opens it, so that every reader counts its pages the
// same way.

#include <cstddef>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::render {

enum class EditableKind { kNone, kSvg, kPng, kPdf };

// The kind of an input by its extension, in any case: ".svg", ".png" and
// ".pdf" (a.drawio.svg is an SVG); kNone for a diagram file.
EditableKind EditableKindOf(std::string_view path);

// What an embedded diagram may inflate or decode to.
// It is the renderer's default bound on one page, since an editable image
// holds one page as draw.io writes it.
inline constexpr size_t kMaxEmbeddedDiagram = size_t{64} << 20;

// The diagram embedded in `bytes`, an image of `kind` (not kNone), or an
// error that says what is wrong with it, without the file's name.
drawio::Result<std::string> EmbeddedDiagram(std::string_view bytes,
                                            EditableKind kind,
                                            size_t limit = kMaxEmbeddedDiagram);

// The diagram of the input `path` whose bytes are `bytes`: the bytes
// themselves for a diagram file, the embedded diagram for an editable
// image; the error names the file.
drawio::Result<std::string> DiagramOfInput(const std::string& path,
                                           std::string bytes);

// An error when writing `output` would overwrite the input `input`: the
// same path, or the same file by another name. An editable image exported
// to its own format beside itself under its own name would be replaced by
// a copy without the diagram.
drawio::Error OwnInputRefused(const std::string& input,
                              const std::string& output);

}  // namespace pagecast::render
