#pragma once

// The folders of the export cache's store, checked as the render server's
// socket folder is: whoever can write a folder of the store decides what
// a hit writes, with a valid checksum, as this user's output. So a folder
// is used only when it is a real folder (never a link) of this user that
// no other user may write (group write is allowed for the user's own
// group), unless the store is shared (PAGECAST_CACHE_SHARED=1), when
// only the links are refused. The folders below the store's own are
// opened one name at a time from the folder above, never following a
// link, and made there (mode 0755) when missing.

#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/unique_fd.h"

namespace pagecast::cache {

// Checks the store's own folder `dir` as it stands (not following a link
// at its last name). "use DIR: it belongs to another user", "use DIR:
// others may write it", "use DIR: not a folder"; ENOENT as a PathErr.
drawio::Error CheckStoreFolder(const std::string& dir, bool shared);

// The folder `names` below `dir` (each name one level), opened, and made
// when `create`, without following a link, each level checked as the
// store's own. An error names the folder.
drawio::Result<drawio::UniqueFd> OpenStoreFolder(
    const std::string& dir, const std::vector<std::string>& names, bool create,
    bool shared);

}  // namespace pagecast::cache
