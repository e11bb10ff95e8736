#pragma once

// A fresh draw.io profile folder for one run, removed with everything in it
// when the owner goes. Electron keeps its profile in $XDG_CONFIG_HOME; two
// live runs on one profile crash each other, and a profile below an
// unwritable HOME makes draw.io hang.

#include <string>

#include "cmd/pagecast-drawio-adapter/temp_folder.h"
#include "drawio/error.h"

namespace pagecast::adapter {

class PrivateProfile {
 public:
  // Makes a folder in $TMPDIR (else /tmp), readable by its owner only. The
  // user's fontconfig settings stay in force through a link to them, so
  // that a private profile draws with the same fonts.
  static drawio::Result<PrivateProfile> Make();

  // The folder, for XDG_CONFIG_HOME; empty for none.
  const std::string& Path() const { return folder_.Path(); }

  // Removes the folder now; an error names what could not be removed.
  drawio::Error Remove() { return folder_.Remove(); }

 private:
  TempFolder folder_;
};

}  // namespace pagecast::adapter
