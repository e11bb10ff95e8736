#include "cmd/pagecast-render/render_identity.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "cli/version.h"
#include "cmd/pagecast-render/font_stamps.h"
#include "drawio/fd_io.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"
#include "render/webapp_origin.h"
#include "render/webapp_version.h"

namespace pagecast::render {

using drawio::Result;

namespace {

// `path` with its links resolved, so that two names of one program share
// what is remembered of it; `path` itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  return real ? std::string(real.get()) : path;
}

struct Found {
  std::string id;
};

// Looks through the PT_NOTE segments of the first object dl_iterate_phdr
// reports, the program itself, for its NT_GNU_BUILD_ID note.
int FromProgram(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* found = static_cast<Found*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) {
      continue;
    }
    // The segment's address in memory, which is all the loader gives.
    const ElfW(Addr) address = info->dlpi_addr + ph.p_vaddr;
    const auto* at = reinterpret_cast<const unsigned char*>(  // NOLINT
        address);
    size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note{};
      std::memcpy(&note, at, sizeof note);
      const size_t name = (note.n_namesz + 3) & ~size_t{3};
      const size_t desc = (note.n_descsz + 3) & ~size_t{3};
      if (name + desc > left - sizeof note) {
        break;
      }
      const unsigned char* body = at + sizeof note;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(body, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (size_t k = 0; k < note.n_descsz; ++k) {
          found->id += kHex[body[name + k] >> 4];
          found->id += kHex[body[name + k] & 15];
        }
        return 1;
      }
      at = body + name + desc;
      left -= sizeof note + name + desc;
    }
  }
  return 1;  // only the program itself
}

// The lock of the store's identity folder, held while it is open; an
// empty descriptor when it cannot be had, and the call goes on unlocked.
drawio::UniqueFd LockIdentity(const cache::Store& store) {
  const std::string dir = store.Dir() + "/identity";
  if (drawio::MakeDirs(dir)) {
    return {};
  }
  drawio::UniqueFd fd(open((dir + "/chromium.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || drawio::LockExclusive(fd.Get()) != 0) {
    return {};
  }
  return fd;
}

}  // namespace

std::string OwnBuildId() {
  Found found;
  dl_iterate_phdr(FromProgram, &found);
  return found.id;
}

Result<std::string> RenderIdentity(const Webapp& webapp,
                                   const std::string& chromium,
                                   cache::Store& store,
                                   browser::Deadline deadline) {
  const bool archive = !webapp.archive.empty();
  auto content = archive ? store.FileHash(Resolved(webapp.archive))
                         : store.FolderHash(webapp.folder);
  if (content.err) {
    return content;
  }
  const std::string program = Resolved(chromium);
  const auto ask = [&]() -> Result<std::string> {
    auto started = browser::Browser::Start(chromium, deadline);
    if (started.err) {
      return {{}, started.err};
    }
    std::string found = started.value->Product();
    if (found.empty()) {
      return {{}, drawio::TextError(chromium + " names no product")};
    }
    (void)started.value->Close(deadline);
    return {found, {}};
  };
  // Not remembered yet: the first of concurrent calls starts the browser
  // under the store's lock, and the others, once they hold it, find what
  // it wrote.
  auto product =
      store.Remember(program, "chromium product", [&]() -> Result<std::string> {
        drawio::UniqueFd lock = LockIdentity(store);
        return store.Remember(program, "chromium product", ask);
      });
  if (product.err) {
    return product;
  }
  // The version follows the script's stat; the content hash above is what
  // tells a changed web application, the version names it.
  const std::string script = WebappScript(webapp);
  auto version = store.Remember(script, "web application version",
                                [&]() -> Result<std::string> {
                                  return {WebappVersion(webapp), {}};
                                });
  const std::string named = version.err ? WebappVersion(webapp) : version.value;
  // The program shapes output bytes itself (the PDF's sheet, the PNG's
  // chunk, the merge): its release and its build are in the key, so that
  // another build never takes this one's entries.
  const std::string build = OwnBuildId();
  return {std::string("pagecast-render ") + kVersion + " build " +
              (build.empty() ? "unknown" : build) + "\nweb application " +
              named + (archive ? " app.asar " : " folder ") + content.value +
              "\nchromium " + product.value + "\nfonts " + FontsDigest() +
              // An offline page draws no image of the web: its outputs are
              // its own.
              (OfflineFromEnvironment() ? "\noffline" : ""),
          {}};
}

}  // namespace pagecast::render
