#pragma once

// What the export cache knows a draw.io installation by: its release and
// the content hashes of its program file and of the application archive
// beside it (resources/app.asar), which hold the code that draws. The
// hashes are remembered in the store per path, size and modification time,
// so that a program of a few hundred megabytes is read once.

#include <string>

#include "pkg/cache/store.h"

namespace pagecast::adapter {

// `program` is the path that is started, `release` the release found for
// it ("" when it could not be told: the hashes then stand alone).
std::string DrawioIdentity(const std::string& program,
                           const std::string& release, cache::Store& store);

}  // namespace pagecast::adapter
