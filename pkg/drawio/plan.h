#pragma once

// The export plan: one command per page, in run order, each with what it
// exports. A plan holds many commands that differ only in a few arguments,
// so the parts they have in common are kept once and shared: the common
// draw.io arguments of the whole export, the arguments and input path of
// one file, the program record of commands whose lookup came out the same,
// and the output folder of a file's pages. A page itself keeps its
// position, its name and its output path; the arguments built from them
// are made when the command runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/execution.h"
#include "drawio/lookup.h"

namespace pagecast::drawio {

using SharedArgs = std::shared_ptr<const std::vector<std::string>>;

// What one planned command exports.
struct PlannedPage {
  std::string InputFile;   // the diagram file, as the planner reached it
  size_t Index = 0;        // the page's position in it, counted from 0
  std::string Name;        // the page's name, byte for byte
  std::string OutputPath;  // the file draw.io is asked to write
};

// The parts of the commands of one diagram file that all its pages share.
struct PlannedFile {
  std::string input;              // the file's path, as planned
  SharedArgs head;                // the arguments before the page's own
  std::vector<std::string> tail;  // the arguments after them
};

class Plan {
 public:
  // Entries point into the plan's own records: a plan moves, but is not
  // copied.
  Plan() = default;
  Plan(Plan&&) = default;
  Plan& operator=(Plan&&) = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Entry i as a plain command record.
  Command CommandAt(size_t i) const;
  // What entry i exports.
  PlannedPage PageAt(size_t i) const;
  // The arguments of a page's own: "--page-index", its position,
  // "--output", its output path.
  using PageArgs = std::array<std::string, 4>;
  // Entry i as a run takes it, borrowing from the plan and from `own`,
  // which receives the page's own arguments.
  CommandView ViewAt(size_t i, PageArgs& own) const;
  // The program record of entry i; entries whose lookups came out the same
  // in a row share one.
  const Program& ProgramAt(size_t i) const { return *entries_[i].program; }

  // Appends a page of `file`: `program` is looked up now, and the command's
  // own arguments are "--page-index", `index`, "--output", `outputArg`.
  // `outputDir` is made before the command starts. The plan keeps `file`
  // and `outputDir` for as long as it lives.
  void AddPage(const std::shared_ptr<const PlannedFile>& file,
               const std::string& program, size_t index, std::string name,
               std::string outputArg,
               const std::shared_ptr<const std::string>& outputDir);

 private:
  struct Entry {
    const Program* program = nullptr;
    const PlannedFile* file = nullptr;
    const std::string* outputDir = nullptr;  // none when null
    size_t index = 0;
    std::string name;
    std::string outputArg;
  };
  std::deque<Entry> entries_;
  // The records that entries point to, each kept once; a deque never moves
  // what it holds.
  std::deque<Program> programs_;
  std::vector<std::shared_ptr<const PlannedFile>> files_;
  std::vector<std::shared_ptr<const std::string>> dirs_;
};

// Runs the plan's commands one after another, each awaited, carrying on
// after failures, and returns them joined, in run order.
Error RunSequence(const Plan& plan);

}  // namespace pagecast::drawio
