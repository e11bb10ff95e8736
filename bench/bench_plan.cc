// Planning without the file system: 500 diagram files of 200 pages each
// (100,000 pages; PAGECAST_BENCH_PLAN_FILES sets the number of files),
// served from memory through the exporter's hooks. Reports
// the time and the heap bytes that the finished plan holds, each per page:
//   BM_Plan/lookup    the default program name "drawio" and PATH=/nonexistent,
//                     as the kit's memory figure runs it: every page's
//                     command looks the program up, one stat each;
//   BM_Plan/path      the program given as a path, which is not looked up:
//                     the planner's own work.

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/workloads.h"
#include "drawio/export.h"

namespace {

using namespace pagecast::drawio;

constexpr long kPages = 200;

long Files() {
  const char* env = std::getenv("PAGECAST_BENCH_PLAN_FILES");
  const long n = env != nullptr ? std::atol(env) : 500;
  return n > 0 ? n : 1;
}

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(const std::string& text) : text_(text) {}
  ReadResult Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

void BM_Plan(benchmark::State& state) {
  ::setenv("PATH", "/nonexistent", 1);
  static const std::string doc = pagecast::bench::PagesDocument(kPages);
  Options opts;
  if (state.range(0) == 1) {
    opts.Application = "/opt/drawio/drawio";
  }
  opts.openFile = [](const std::string&) -> Result<std::unique_ptr<Reader>> {
    return {std::make_unique<MemoryReader>(doc), Error()};
  };
  const long files = Files();
  opts.readDir = [files](const std::string&) -> Result<std::vector<DirEntry>> {
    std::vector<DirEntry> entries;
    char name[32];
    for (long i = 0; i < files; ++i) {
      snprintf(name, sizeof name, "file%06ld.drawio", i);
      entries.push_back({name, false, false});
    }
    return {std::move(entries), Error()};
  };
  Exporter ex = NewWithOptions(opts);
  ex.statPath = [](const std::string&) -> Result<FileStatus> {
    return {FileStatus{true, 0, 0}, Error()};
  };
  const long pages = files * kPages;
  double bytes = 0;
  for (auto _ : state) {
    const size_t before = ::mallinfo2().uordblks;
    auto plan = ex.PlanAll({"docs"});
    const size_t after = ::mallinfo2().uordblks;
    if (plan.err || plan.value.size() != static_cast<size_t>(pages)) {
      state.SkipWithError("unexpected plan");
      return;
    }
    bytes = static_cast<double>(after - before) / static_cast<double>(pages);
    benchmark::DoNotOptimize(plan.value.size());
  }
  state.counters["bytes_per_page"] = bytes;
  state.counters["ns_per_page"] = benchmark::Counter(
      static_cast<double>(state.iterations() * pages),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Plan)
    ->ArgName("path")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
