#include "cache/session.h"

#include <stdio.h>
#include <sys/stat.h>

#include "cache/file_bytes.h"
#include "cache/settings.h"
#include "drawio/pages.h"

namespace pagecast::cache {

std::unique_ptr<Session> Session::Open(const Identity& identity,
                                       const Store::Say& say) {
  auto settings = ReadSettings();
  if (settings.err) {
    say(settings.err.Text() + "; exporting without the cache");
    return nullptr;
  }
  if (!settings.value.enabled) {
    return nullptr;
  }
  auto store = std::make_unique<Store>(
      settings.value.dir, settings.value.maxSize, say, settings.value.shared);
  auto renderer = identity(*store);
  if (renderer.err) {
    return nullptr;
  }
  return std::unique_ptr<Session>(
      new Session(std::move(store), std::move(renderer.value)));
}

std::optional<PageJob> Session::ForPage(const std::vector<std::string>& args) {
  const ExportRequest request = ReadExportRequest(args);
  if (!request.cacheable) {
    return std::nullopt;
  }
  struct stat st {};
  if (stat(request.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::nullopt;  // draw.io names the file itself
  }
  auto file = ReadBounded(request.input, kMaxInput);
  if (file.err) {
    return std::nullopt;  // draw.io reports what is wrong with it
  }
  auto document =
      KeyedDocument(file.value, request, request.pageIndex.value_or(0),
                    LastName(request.input));
  if (document.err) {
    return std::nullopt;
  }
  return PageJob{ExportKey(renderer_, request, document.value), request.output};
}

std::vector<std::optional<Key>> Session::ForBatch(
    const std::string& file, const std::vector<size_t>& positions,
    const std::vector<std::string>& common) {
  std::vector<std::optional<Key>> keys(positions.size());
  const ExportRequest request = ReadBatchRequest(common);
  if (!request.cacheable) {
    return keys;
  }
  auto bytes = ReadBounded(file, kMaxInput);
  if (bytes.err) {
    return keys;
  }
  auto extents = drawio::DiagramExtentsOf(bytes.value);
  if (extents.err) {
    return keys;
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] < extents.value.size()) {
      // draw.io is given the page's one-page copy, whatever the options;
      // placeholders there read the copy's name and the clock, which the
      // key cannot hold, so such a page is not cached.
      auto reads = ReadsOf(bytes.value, extents.value[positions[i]]);
      if (reads.err || reads.value.placeholders) {
        continue;
      }
      keys[i] = ExportKey(
          renderer_, request,
          drawio::OnePageCopy(bytes.value, extents.value[positions[i]]));
    }
  }
  return keys;
}

std::optional<int> AnswerCacheOption(const std::vector<std::string>& args,
                                     const Store::Say& say) {
  if (args.size() != 1 ||
      (args[0] != "--cache-stats" && args[0] != "--cache-clear")) {
    return std::nullopt;
  }
  auto settings = ReadSettings();
  if (settings.err) {
    say(settings.err.Text());
    return 125;
  }
  if (settings.value.dir.empty()) {
    say(args[0] + ": no cache folder; set PAGECAST_CACHE_DIR");
    return 125;
  }
  Store store(settings.value.dir, settings.value.maxSize, say,
              settings.value.shared);
  if (args[0] == "--cache-clear") {
    if (drawio::Error err = store.Clear()) {
      say(err.Text());
      return 125;
    }
    return 0;
  }
  auto stats = store.ReadStats();
  if (stats.err) {
    say(stats.err.Text());
    return 125;
  }
  const Stats& s = stats.value;
  printf("hits %llu\nmisses %llu\nentries %llu\nsize %llu\nlimit %llu\n",
         static_cast<unsigned long long>(s.hits),
         static_cast<unsigned long long>(s.misses),
         static_cast<unsigned long long>(s.entries),
         static_cast<unsigned long long>(s.size),
         static_cast<unsigned long long>(s.limit));
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 125;
}

}  // namespace pagecast::cache
