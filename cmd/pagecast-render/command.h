#pragma once

// What a pagecast-render command line asks for, read the same way by the
// program that renders in its own process and by the render server, which
// gets the command line of its client: the export options, and for
// --batch the pages to export, one job per output. And how a failure is told:
// the lines of the report and the exit status, alike in both.

#include <string>
#include <vector>

#include "drawio/error.h"
#include "render/export_args.h"
#include "render/export_plan.h"

namespace pagecast::render {

struct Command {
  ExportArgs args;
  // --batch: its file, with a job per POSITION OUTPUT pair; otherwise
  // empty, for PlanExports to fill in where the files are.
  std::vector<FileJobs> plan;
};

// Reads an export command line or a --batch one (what follows the
// program's name). A bad one is an error whose text says why (status 2).
drawio::Result<Command> ReadCommand(const std::vector<std::string>& argv);

// Seconds as few digits as they need: "2", "0.5".
std::string SecondsText(double seconds);

// "time limit of N s passed: ", the head of a time limit's message.
std::string LimitText(double seconds);

// The report of a failed export, one line per failed page, a time limit's
// line headed by LimitText(limit).
std::vector<std::string> FailureLines(const drawio::Error& err, double limit);

// The renderer did not start: its status (124 for a time limit, the
// error's own for a web application whose export page does not load, else
// 125 for the browser) and the line that says so.
struct StartFailure {
  int status = 0;
  std::string line;
};
StartFailure StartFailed(const drawio::Error& err, const std::string& chromium,
                         double limit);

}  // namespace pagecast::render
