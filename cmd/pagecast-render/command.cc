/*
 * Parses a command line into options and jobs, and words failures for the report. For a batch, the
 * shared options and the list of pages are read apart and joined in one Command. FailureLines and
 * StartFailed both use LimitText, so a time limit reads alike whenever it strikes.
 */
#include "cmd/pagecast-render/command.h"

#include "browser/browser.h"
#include "cli/batch_args.h"
#include "render/status.h"

namespace pagecast::render {

drawio::Result<Command> ReadCommand(const std::vector<std::string>& argv) {
  Command c;
  if (!argv.empty() && argv[0] == "--batch") {
    std::string why;
    auto batch = cli::ReadBatchArgs(argv, why);
    if (!batch) {
      return {{}, drawio::TextError(why)};
    }
    auto read = ReadExportArgs(batch->common, false);
    if (read.err) {
      return {{}, read.err};
    }
    c.args = std::move(read.value);
    // The file comes from the batch part, so `args.input` is set here for code that reads it
    // there.
    c.args.input = batch->file;
    FileJobs file{batch->file, {}};
    for (const cli::BatchPage& p : batch->pages) {
      file.jobs.push_back({p.position, p.output});
    }
    c.plan.push_back(std::move(file));
  } else {
    auto read = ReadExportArgs(argv);
    if (read.err) {
      return {{}, read.err};
    }
    c.args = std::move(read.value);
  }
  if (c.args.help || c.args.version) {
    return {{}, drawio::TextError("--help and --version stand alone")};
  }
  return {std::move(c), {}};
}

std::string SecondsText(double seconds) {
  std::string s = std::to_string(seconds);
  // std::to_string writes six decimals, and the point stops the trimming: "10.000000" becomes
  // "10.", then "10", while "0.500000" becomes "0.5".
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') {
    s.pop_back();
  }
  return s;
}

std::string LimitText(double seconds) {
  return "time limit of " + SecondsText(seconds) + " s passed: ";
}

std::vector<std::string> FailureLines(const drawio::Error& err, double limit) {
  std::vector<std::string> lines;
  err.ForEachLeaf([&](const drawio::Error& leaf) {
    const StatusErr* s = leaf.Record<StatusErr>();
    lines.push_back(
        (s != nullptr && s->status == kTimedOut ? LimitText(limit) : "") +
        leaf.Text());
  });
  return lines;
}

StartFailure StartFailed(const drawio::Error& err, const std::string& chromium,
                         double limit) {
  // Tested first, so a timeout is reported as one even if the error also carries a StatusErr.
  if (browser::IsTimeout(err)) {
    return {kTimedOut,
            LimitText(limit) + "starting " + chromium + ": " + err.Text()};
  }
  if (err.Record<StatusErr>() != nullptr) {
    return {StatusOf(err), err.Text()};  // the web application's own failure
  }
  return {kNotInstalled, err.Text() + " (the browser is " + chromium +
                             "; set PAGECAST_CHROMIUM to another one)"};
}

}  // namespace pagecast::render
