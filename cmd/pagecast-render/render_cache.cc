#include "cmd/pagecast-render/render_cache.h"

#include <algorithm>
#include <optional>

#include "cache/file_bytes.h"
#include "cli/batch_args.h"
#include "cmd/pagecast-render/render_identity.h"

namespace pagecast::render {

namespace {

// The request as the cache reads `argv`: draw.io's export command line, or
// a batch's common arguments, which name no input, output or page.
cache::ExportRequest RequestOf(const std::vector<std::string>& argv) {
  if (!argv.empty() && argv[0] == "--batch") {
    std::string why;
    const auto batch = cli::ReadBatchArgs(argv, why);
    if (!batch) {
      return {};
    }
    return cache::ReadBatchRequest(batch->common);
  }
  return cache::ReadExportRequest(argv);
}

// Whether the folder that `output` goes into is there.
bool FolderExists(const std::string& output) {
  const size_t slash = output.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return true;
  }
  struct stat st {};
  return stat(output.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether another page than `m`'s goes to its output too: what is found
// there then cannot be told to be `m`'s page.
bool Shared(const std::vector<RenderCache::Miss>& misses,
            const RenderCache::Miss& m) {
  return std::any_of(misses.begin(), misses.end(), [&](const auto& other) {
    return other.output == m.output && !(other.key == m.key);
  });
}

}  // namespace

std::unique_ptr<RenderCache> RenderCache::Open(
    const std::vector<std::string>& argv, const ExportArgs& args,
    const Webapp& webapp, const std::string& chromium,
    browser::Deadline deadline, const cache::Store::Say& say) {
  cache::ExportRequest request = RequestOf(argv);
  if (!request.cacheable) {
    return nullptr;
  }
  // The format the render decides on, which the key must hold whatever
  // the cache's reading of the command line made of it.
  request.format = FormatName(args.format);
  request.wholeFile = request.wholeFile || args.format == Format::kXml;
  auto session = cache::Session::Open(
      [&](cache::Store& store) {
        auto identity = RenderIdentity(webapp, chromium, store, deadline);
        if (identity.err) {
          say("the renderer cannot be told (" + identity.err.Text() +
              "); exporting without the cache");
        }
        return identity;
      },
      say);
  if (!session) {
    return nullptr;
  }
  return std::unique_ptr<RenderCache>(
      new RenderCache(std::move(session), std::move(request)));
}

void RenderCache::TakeHits(std::vector<FileJobs>& plan) {
  cache::Store& store = session_->GetStore();
  std::vector<FileJobs> left;
  for (FileJobs& file : plan) {
    auto bytes = cache::ReadBounded(file.file, cache::kMaxInput);
    if (bytes.err) {
      left.push_back(std::move(file));  // the render tells what is wrong
      continue;
    }
    std::vector<PageJob> jobs;
    for (PageJob& job : file.jobs) {
      auto document = cache::KeyedDocument(bytes.value, request_, job.position,
                                           cache::LastName(file.file));
      if (document.err || !FolderExists(job.output)) {
        // No such page, or no folder to write to: the render says so.
        jobs.push_back(std::move(job));
        continue;
      }
      cache::ExportRequest request = request_;
      if (request.wholeFile) {
        // The whole file is keyed; which of its pages is drawn is not in
        // the bytes then.
        request.keyArgs.insert(request.keyArgs.end(),
                               {"--page-index", std::to_string(job.position)});
      }
      const cache::Key key =
          cache::ExportKey(session_->Renderer(), request, document.value);
      if (store.Fetch(key, job.output)) {
        continue;
      }
      Miss miss{key, job.output};
      miss.existed = lstat(job.output.c_str(), &miss.before) == 0;
      misses_.push_back(std::move(miss));
      jobs.push_back(std::move(job));
    }
    if (!jobs.empty()) {
      file.jobs = std::move(jobs);
      left.push_back(std::move(file));
    }
  }
  plan = std::move(left);
  store.Flush();
}

void RenderCache::KeepWritten() {
  std::vector<cache::Key> kept;
  for (const Miss& m : misses_) {
    if (Shared(misses_, m)) {
      continue;
    }
    // The render puts an output in place only whole, by a rename: a file
    // other than the one there before is this run's.
    struct stat now {};
    if (lstat(m.output.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
        (m.existed && SameFile(m.before, now))) {
      continue;
    }
    if (std::find(kept.begin(), kept.end(), m.key) == kept.end()) {
      session_->GetStore().Put(m.key, m.output);
      kept.push_back(m.key);
    }
  }
  misses_.clear();
}

}  // namespace pagecast::render
