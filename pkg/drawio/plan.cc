#include "pkg/drawio/plan.h"

#include <string_view>

namespace pagecast::drawio {

namespace {

constexpr size_t kOutputArg = 3;

// The planner writes "./" in front of a relative path that would begin
// with "-"; a joined output path never begins with "./" otherwise.
std::string OutputPathOf(const std::string& arg) {
  std::string_view p = arg;
  if (p.starts_with("./-")) {
    p.remove_prefix(2);
  }
  return std::string(p);
}

}  // namespace

void Plan::AddPage(const std::shared_ptr<const PlannedFile>& file,
                   std::string program, size_t index, std::string name,
                   std::string outputArg,
                   std::shared_ptr<const std::string> outputDir) {
  Program found = LookupProgram(std::move(program));
  Entry e;
  if (!entries_.empty()) {
    const Program& last = *entries_.back().program;
    if (last.name == found.name && last.path == found.path &&
        last.lookup == found.lookup) {
      e.program = entries_.back().program;
    }
  }
  if (!e.program) {
    e.program = std::make_shared<const Program>(std::move(found));
  }
  e.file = file;
  e.own = {"--page-index", std::to_string(index), "--output",
           std::move(outputArg)};
  e.name = std::move(name);
  e.index = index;
  e.outputDir = std::move(outputDir);
  entries_.push_back(std::move(e));
}

CommandView Plan::ViewAt(size_t i) const {
  const Entry& e = entries_[i];
  CommandView v;
  v.program = e.program.get();
  if (e.file->head) {
    v.args[0] = *e.file->head;
  }
  v.args[1] = e.own;
  v.args[2] = e.file->tail;
  if (e.outputDir) {
    v.outputDir = *e.outputDir;
  }
  return v;
}

Command Plan::CommandAt(size_t i) const {
  const CommandView v = ViewAt(i);
  Command c;
  c.Program = v.program->name;
  c.Path = v.program->path;
  c.LookupError = v.program->err;
  for (const auto& part : v.args) {
    c.Args.insert(c.Args.end(), part.begin(), part.end());
  }
  c.OutputDir = std::string(v.outputDir);
  return c;
}

PlannedPage Plan::PageAt(size_t i) const {
  const Entry& e = entries_[i];
  return {e.file->input, e.index, e.name, OutputPathOf(e.own[kOutputArg])};
}

Error RunSequence(const Plan& plan) {
  const Runner runner;
  std::vector<Error> failures;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (Error err = runner.Run(plan.ViewAt(i))) {
      failures.push_back(std::move(err));
    }
  }
  return JoinErrors(std::move(failures));
}

}  // namespace pagecast::drawio
