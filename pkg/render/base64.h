#pragma once

// Base64 for the renderer: drawio/base64.h, which draw.io's compressed
// pages share.

#include "drawio/base64.h"

namespace pagecast::render {

using drawio::DecodeBase64;
using drawio::EncodeBase64;

}  // namespace pagecast::render
