#include "cmd/pagecast-drawio-adapter/batch_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/pagecast-drawio-adapter/message.h"
#include "cmd/pagecast-drawio-adapter/outcome.h"
#include "drawio/file_system.h"

namespace pagecast::adapter {

namespace {

// Writes the pages the cache holds to their outputs and leaves in `batch`
// the others, with their keys in `keys` (none for a page not cacheable).
void TakeHits(BatchRequest& batch, cache::Session& cache,
              std::vector<std::optional<cache::Key>>& keys) {
  std::vector<size_t> positions;
  positions.reserve(batch.pages.size());
  for (const BatchPage& p : batch.pages) {
    positions.push_back(p.position);
  }
  const auto found = cache.ForBatch(batch.file, positions, batch.common);
  std::vector<BatchPage> misses;
  keys.clear();
  for (size_t i = 0; i < batch.pages.size(); ++i) {
    const std::string& out = batch.pages[i].output;
    const size_t slash = out.rfind('/');
    // The output's folder is made as for a result put in place; when it
    // cannot be, the page goes to draw.io, whose placing says why.
    const bool hit = found[i] &&
                     (slash == std::string::npos || slash == 0 ||
                      !drawio::MakeDirs(out.substr(0, slash))) &&
                     cache.GetStore().Fetch(*found[i], out);
    if (!hit) {
      misses.push_back(std::move(batch.pages[i]));
      keys.push_back(found[i]);
    }
  }
  batch.pages = std::move(misses);
}

}  // namespace

int RunBatch(BatchRequest batch, const std::vector<std::string>& common,
             Launch& launch) {
  std::vector<std::optional<cache::Key>> keys(batch.pages.size());
  if (launch.cache && !batch.pages.empty()) {
    TakeHits(batch, *launch.cache, keys);
    if (batch.pages.empty()) {
      return Finish(launch.profile, 0, 0);  // every page hit: no start
    }
  }
  if (batch.pages.empty()) {
    return 0;  // nothing asked for, nothing to start
  }
  auto made = BatchFolder::Make();
  if (made.err) {
    Say("cannot make a batch folder: " + made.err.Text());
    return kOwnFailure;
  }
  BatchFolder folder = std::move(made.value);
  std::vector<size_t> positions;
  positions.reserve(batch.pages.size());
  for (const BatchPage& p : batch.pages) {
    positions.push_back(p.position);
  }
  size_t pageCount = 0;
  if (drawio::Error err =
          WriteCopies(batch.file, positions, folder, pageCount)) {
    Say(err.Text());
    return 1;
  }

  std::vector<std::string> args = common;
  args.insert(args.end(), {"--output", folder.Out(), "--export", folder.In()});
  // The limit is for a page's run; a batch of n pages gets n of them.
  const double limit =
      launch.settings.timeout *
      static_cast<double>(std::max<size_t>(1, positions.size()));
  const RunRequest request = launch.Request(args, limit, true);
  const RunOutcome o = Supervise(request);
  const std::string outcome = Describe(o, limit);
  std::vector<RecordedOutput> asked;
  asked.reserve(batch.pages.size());
  for (const BatchPage& p : batch.pages) {
    asked.push_back({p.output, p.position});
  }
  launch.Record(request, o, outcome, std::move(asked));

  int endSignal = 0;
  int code = StatusOf(o, outcome, launch, endSignal);
  // Every result that came out is put in place, even when draw.io said
  // that some did not; the others are named.
  const std::string ext = FormatExtension(common);
  if (o.spawnErrno == 0 && !o.timedOut && endSignal == 0) {
    // A page asked for more than once is copied to all but its last
    // output, and moved there.
    std::unordered_map<size_t, size_t> last;
    for (size_t i = 0; i < batch.pages.size(); ++i) {
      last[batch.pages[i].position] = i;
    }
    for (size_t i = 0; i < batch.pages.size(); ++i) {
      const BatchPage* p = &batch.pages[i];
      const std::string result = folder.ResultOf(p->position, ext);
      std::string why =
          p->position >= pageCount
              ? "the file has " + std::to_string(pageCount) + " pages"
              : ResultProblem(result);
      const bool again = last[p->position] != i;
      if (why.empty()) {
        if (drawio::Error err = PlaceResult(
                result, p->output, again ? Placing::kCopy : Placing::kMove)) {
          why = err.Text();
        } else if (keys[i]) {
          launch.cache->GetStore().Put(*keys[i], p->output);
        }
      }
      if (!why.empty()) {
        Say(p->output + ": page " + std::to_string(p->position) + " of " +
            batch.file + ": " + why);
        code = code != 0 ? code : 1;
      }
    }
  }
  if (drawio::Error err = folder.Remove()) {
    Say(err.Text());
  }
  return Finish(launch.profile, endSignal, code);
}

}  // namespace pagecast::adapter
