#pragma once

// What the export cache knows a draw.io installation by: its release and
// the content hashes of its program file and of the application archive
// beside it (resources/app.asar), which hold the code that draws. The
// hashes are remembered in the store per path, size and modification time,
// so that a program of a few hundred megabytes is read once, and so is the
// release, which a program that records none is asked for.

#include <functional>
#include <string>

#include "cache/store.h"
#include "drawio/error.h"

namespace pagecast::adapter {

// `program` is the path that is started; `findRelease` finds its release
// (empty when it cannot be told: the hashes then stand alone), asked only
// when the store has not remembered it for this program file. An error
// from it (a run interrupted) is passed on.
drawio::Result<std::string> DrawioIdentity(
    const std::string& program,
    const std::function<drawio::Result<std::string>()>& findRelease,
    cache::Store& store);

}  // namespace pagecast::adapter
