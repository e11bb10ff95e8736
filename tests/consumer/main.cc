// Plans a folder held in memory through the engine's hooks, checks the
// plan, and runs it with /bin/true standing in for draw.io.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drawio/export.h"

namespace drawio = pagecast::drawio;

namespace {

// A Reader over a text it owns, so it stays valid however long the engine keeps it.
class Memory final : public drawio::Reader {
 public:
  explicit Memory(std::string text) : text_(std::move(text)) {}
  // Copies as much as fits, or what is left, and moves the position on. At the end it returns a
  // count of 0 with no error. With 10 characters and a buffer of 8, the calls give 8, 2 and then
  // 0.
  drawio::ReadResult Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, drawio::Error()};
  }
  drawio::Error Close() override { return drawio::Error(); }

 private:
  std::string text_;
  // Never passes the size of the text, so the subtraction in Read cannot wrap around.
  size_t pos_ = 0;
};

int failures = 0;
// Counts a failed check and goes on, so one run reports them all. The count decides the exit
// status in main.
void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  const std::map<std::string, std::string> files = {
      {"docs/a.drawio",
       "<mxfile><diagram name='One'/><diagram name='Two'/></mxfile>"},
      {"docs/sub/b.drawio", "<mxfile><diagram name='Main'/></mxfile>"},
  };
  drawio::Options opts;
  opts.Application = "/bin/true";
  opts.Recursive = true;
  opts.Output = "out";
  if (drawio::Error err = opts.Format.Set("svg")) {
    std::fprintf(stderr, "consumer: %s\n", err.Text().c_str());
    return 1;
  }
  // Only these two folders exist, and the flag in an entry marks a folder. Any other path gets
  // error number 2, ENOENT, as a real file system would give.
  opts.readDir = [](const std::string& path)
      -> drawio::Result<std::vector<drawio::DirEntry>> {
    if (path == "docs") {
      return {{{"a.drawio", false}, {"sub", true}}, drawio::Error()};
    }
    if (path == "docs/sub") {
      return {{{"b.drawio", false}}, drawio::Error()};
    }
    return {{}, drawio::PathError("open", path, 2)};
  };
  // The map is captured by reference, so it has to outlive the options and whatever copies them.
  // Being declared first in main, it is destroyed last.
  opts.openFile = [&](const std::string& path)
      -> drawio::Result<std::unique_ptr<drawio::Reader>> {
    const auto it = files.find(path);
    if (it == files.end()) {
      return {nullptr, drawio::PathError("open", path, 2)};
    }
    return {std::make_unique<Memory>(it->second), drawio::Error()};
  };

  const drawio::Exporter exporter = drawio::NewWithOptions(opts);
  auto [plan, err] = exporter.ExportDir(
      "docs", std::make_shared<const std::vector<std::string>>(opts.Args()),
      {});
  Expect(!err, "planning failed");
  Expect(plan.size() == 3, "three pages planned");
  // Guards the indexing below, since Expect does not stop the program when the count is wrong.
  if (plan.size() == 3) {
    // The page index counts within one file, so the third command has "0" for the only page of
    // b.drawio. The folder sub is repeated below the output folder.
    const std::vector<std::string> want = {
        "--format",           "svg",      "--page-index",     "0", "--output",
        "out/sub/b-Main.svg", "--export", "docs/sub/b.drawio"};
    Expect(plan.CommandAt(2).Args == want, "the third command's arguments");
    Expect(plan.CommandAt(0).Path == "/bin/true", "the program path");
    Expect(plan.PageAt(2).Name == "Main", "the third page's name");
  }
  // /bin/true ignores its arguments and succeeds, so this tests starting the commands and
  // collecting their results, not the drawings.
  const drawio::Error run = drawio::RunSequence(plan);
  Expect(!run, "running the plan");
  if (failures == 0) {
    std::printf(
        "consumer: planned and ran %zu commands through the installed engine\n",
        plan.size());
  }
  return failures == 0 ? 0 : 1;
}
