#pragma once

// Which fonts are installed, as the render server's identity counts them:
// Chromium finds fonts through fontconfig, so a font installed or removed
// after a server started changes its pictures (a CJK font turns empty boxes
// into text) while the server goes on drawing with what it found at its
// start. The stamps of fontconfig's cache folders and of every file in them
// (fc-cache rewrites them whenever fonts change, as Debian's packages do on
// install) and of the font folders and their direct subfolders tell that
// without reading a font. The folders are PAGECAST_FONT_DIRS, a list
// separated by ":", when it is set; otherwise /var/cache/fontconfig,
// /usr/share/fonts, /usr/local/share/fonts, and the user's
// $XDG_CACHE_HOME/fontconfig (default ~/.cache/fontconfig),
// $XDG_DATA_HOME/fonts (default ~/.local/share/fonts) and ~/.fonts.

#include <string>
#include <vector>

#include "cmd/pagecast-render/server_address.h"

namespace pagecast::render {

// The folders whose stamps count, as the environment says.
std::vector<std::string> FontFolders();

// The stamps of `folders`, each folder's own and those of its entries (the
// cache files, the subfolders of fonts), in a fixed order. A missing folder
// has a stamp of its own ("not there"), so one that appears counts too.
std::vector<FileStamp> FontStamps(const std::vector<std::string>& folders);

// FontStamps of FontFolders() as a short hex digest, for the export cache's
// key: a page drawn before a font change is not taken for one drawn after.
std::string FontsDigest();

}  // namespace pagecast::render
