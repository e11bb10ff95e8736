// pagecast: exports every page of draw.io diagram files by running the
// draw.io desktop application once per page.

#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/pagecast/options.h"
#include "cmd/pagecast/report.h"
#include "cmd/pagecast/version.h"
#include "drawio/export.h"

namespace {

// The export run: plans and runs every input, then reports.
int ExportRun(const pagecast::drawio::Options& opts,
              const pagecast::cli::Flags& flags,
              const std::vector<std::string>& inputs) {
  const pagecast::drawio::Exporter exporter =
      pagecast::drawio::NewWithOptions(opts);
  const pagecast::drawio::Error err = exporter.Export(inputs);
  // With ignoreErrors set, a failed export prints no report and still ends with status 0.
  if (err && !flags.ignoreErrors) {
    pagecast::cli::WriteReport(err);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc may be 0, with no invocation name to skip; the name then falls back to kAppName and the
  // argument list is empty.
  const std::string invocation = argc > 0 ? argv[0] : pagecast::kAppName;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  pagecast::drawio::Options opts;
  pagecast::cli::Flags flags;
  const pagecast::cli::ParsedArgs parsed =
      pagecast::cli::ParseArgs(args, opts, flags);
  // The order of these checks decides mixed command lines: a bad argument wins over help, help
  // over version, and both over missing inputs. So "-h -V" prints the usage text only.
  if (parsed.bad) {
    (void)pagecast::cli::WriteAll(
        STDERR_FILENO,
        parsed.message + "\n" + pagecast::cli::Usage(invocation));
    return 2;
  }
  if (flags.help) {
    (void)pagecast::cli::WriteAll(STDERR_FILENO,
                                  pagecast::cli::Usage(invocation));
    return 0;
  }
  if (flags.version) {
    (void)pagecast::cli::WriteAll(
        STDOUT_FILENO,
        std::string(pagecast::kAppName) + " " + pagecast::kVersion + "\n");
    return 0;
  }
  // Status 1 here, unlike the 2 of a bad command line, although both print the usage text.
  if (parsed.inputs.empty()) {
    (void)pagecast::cli::WriteAll(STDERR_FILENO,
                                  pagecast::cli::Usage(invocation));
    return 1;
  }
  return ExportRun(opts, flags, parsed.inputs);
}
