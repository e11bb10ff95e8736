// Page discovery against the physical limit: reading the same bytes through
// a 4096-byte buffer and finding every "<" with memchr. The document is the
// file named by PAGECAST_BENCH_SCAN_FILE (bench/run.sh makes one for each
// workload).
//
// A few small microbenchmarks of the planner's helpers sit beside it.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <benchmark/benchmark.h>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drawio/file_system.h"
#include "drawio/pages.h"
#include "drawio/path.h"
#include "drawio/quote.h"
#include "drawio/skip_blocks.h"

namespace {

using namespace pagecast::drawio;

std::string ScanFile() {
  const char* f = std::getenv("PAGECAST_BENCH_SCAN_FILE");
  return f != nullptr ? f : "";
}

long FileSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const long size = fd < 0 ? 0 : ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return size;
}

void BM_Scan(benchmark::State& state) {
  const std::string path = ScanFile();
  if (path.empty()) {
    state.SkipWithError("PAGECAST_BENCH_SCAN_FILE is not set");
    return;
  }
  for (auto _ : state) {
    auto [file, err] = OpenOsFile(path);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    auto pages = Diagrams(*file);
    if (pages.err || pages.value.empty()) {
      state.SkipWithError("unexpected scan result");
      return;
    }
    benchmark::DoNotOptimize(pages.value.data());
    (void)file->Close();
  }
  state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the scan file through a 4096-byte buffer for each iteration and
// hands every read to `each`, which returns what it found there.
template <class Each>
void ReadThrough(benchmark::State& state, const std::string& path, Each each) {
  alignas(64) char buf[kReadBufferSize];
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    long found = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      found += each(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * FileSize(path));
}

void BM_ScanBaseline(benchmark::State& state) {
  const std::string path = ScanFile();
  if (path.empty()) {
    state.SkipWithError("PAGECAST_BENCH_SCAN_FILE is not set");
    return;
  }
  ReadThrough(state, path, [](const char* buf, size_t n) {
    long found = 0;
    const char* p = buf;
    const char* end = buf + n;
    while ((p = static_cast<const char*>(
                std::memchr(p, '<', static_cast<size_t>(end - p))))) {
      ++found;
      ++p;
    }
    return found;
  });
}
BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The share of the budget that finding the structural bytes takes: the same
// reads, each buffer classified into masks by the scan's best classifier
// and nothing walked. What the scan may spend on its walk is what lies
// between this and the baseline.
void BM_ScanClassified(benchmark::State& state) {
  const std::string path = ScanFile();
  if (path.empty() || Classifiers().empty()) {
    state.SkipWithError("no scan file, or no block path in this build");
    return;
  }
  const ClassifyFunc classify = Classifiers().front().classify;
  std::array<BlockMasks, kReadBufferSize / 64> masks;
  ReadThrough(state, path, [&](const char* buf, size_t n) {
    long found = 0;
    const size_t blocks = n / 64;
    classify(buf, blocks, masks.data());
    for (size_t b = 0; b < blocks; ++b) {
      found += std::popcount(masks[b].lt);
    }
    return found;
  });
}
BENCHMARK(BM_ScanClassified)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        CleanPath("export/./docs//net/../net/b-Main page.png"));
  }
}
BENCHMARK(BM_CleanPath);

void BM_Quote(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Quote("Página ページ \t\x1b drawio"));
  }
}
BENCHMARK(BM_Quote);

}  // namespace

BENCHMARK_MAIN();
