/*
 * Collects the pages to export and turns each into a command on demand. AddPage stores one small
 * entry per page that points to shared program, file and folder records; ViewAt assembles a
 * command from them, CommandAt copies that into a standalone one, and RunSequence runs the views
 * one after another.
 */
#include "drawio/plan.h"

#include <string_view>

namespace pagecast::drawio {

namespace {

// The planner writes "./" in front of a relative path that would begin
// with "-"; a joined output path never begins with "./" otherwise.
std::string OutputPathOf(const std::string& arg) {
  std::string_view p = arg;
  // Drops only the "./", so "./-a.pdf" is reported as "-a.pdf".
  if (p.starts_with("./-")) {
    p.remove_prefix(2);
  }
  return std::string(p);
}

}  // namespace

void Plan::AddPage(const std::shared_ptr<const PlannedFile>& file,
                   const std::string& program, size_t index, std::string name,
                   std::string outputArg,
                   const std::shared_ptr<const std::string>& outputDir) {
  std::string path;
  const Program::Lookup lookup = SearchProgram(program, path);
  // The search is repeated for every page, but the failure text is built only when the outcome
  // differs from the latest record. Only that record is compared, so alternating programs A, B, A
  // produce three records.
  if (programs_.empty() || programs_.back().name != program ||
      programs_.back().path != path || programs_.back().lookup != lookup) {
    programs_.push_back(
        {program, std::move(path), lookup, LookupFailure(program, lookup)});
  }
  if (files_.empty() || files_.back() != file) {
    files_.push_back(file);
  }
  if (outputDir && (dirs_.empty() || dirs_.back() != outputDir)) {
    dirs_.push_back(outputDir);
  }
  // Entries hold plain pointers: files_ and dirs_ keep their targets alive, and the records in
  // programs_ must stay at their addresses while more are added.
  entries_.push_back({&programs_.back(), file.get(), outputDir.get(), index,
                      std::move(name), std::move(outputArg)});
}

CommandView Plan::ViewAt(size_t i, PageArgs& own) const {
  const Entry& e = entries_[i];
  // The caller provides `own` as storage for the arguments that differ per page. Each call
  // overwrites it, so use one view before asking for the next with the same storage.
  own = {"--page-index", std::to_string(e.index), "--output", e.outputArg};
  CommandView v;
  v.program = e.program;
  if (e.file->head) {
    v.args[0] = *e.file->head;
  }
  v.args[1] = own;
  v.args[2] = e.file->tail;
  if (e.outputDir != nullptr) {
    v.outputDir = *e.outputDir;
  }
  return v;
}

Command Plan::CommandAt(size_t i) const {
  PageArgs own;
  const CommandView v = ViewAt(i, own);
  Command c;
  c.Program = v.program->name;
  c.Path = v.program->path;
  c.LookupError = v.program->err;
  // The parts are joined in order: head if there is one, page arguments, then tail.
  for (const auto& part : v.args) {
    c.Args.insert(c.Args.end(), part.begin(), part.end());
  }
  c.OutputDir = std::string(v.outputDir);
  return c;
}

PlannedPage Plan::PageAt(size_t i) const {
  const Entry& e = entries_[i];
  return {e.file->input, e.index, e.name, OutputPathOf(e.outputArg)};
}

Error RunSequence(const Plan& plan) {
  const Runner runner;
  std::vector<Error> failures;
  Plan::PageArgs own;
  for (size_t i = 0; i < plan.size(); ++i) {
    // A failed page does not stop the later ones; failures are gathered in plan order and joined
    // at the end.
    if (Error err = runner.Run(plan.ViewAt(i, own))) {
      failures.push_back(std::move(err));
    }
  }
  return JoinErrors(std::move(failures));
}

}  // namespace pagecast::drawio
