// pagecast-plan: prints the export plan that pagecast would run, as JSON
// Lines or as a ninja manifest that runs it in parallel and incrementally.
// See docs/pagecast-plan.1.

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/pagecast-plan/batch_groups.h"
#include "cmd/pagecast-plan/ninja_manifest.h"
#include "cmd/pagecast-plan/plan_json.h"
#include "cmd/pagecast-plan/shard.h"
#include "cmd/pagecast/options.h"
#include "cmd/pagecast/report.h"
#include "cmd/pagecast/version.h"
#include "drawio/error.h"
#include "drawio/export.h"
#include "drawio/file_system.h"

namespace pagecast::plan {
namespace {

using cli::WriteAll;
using cli::WriteReport;

constexpr const char* kName = "pagecast-plan";

std::string UsageText(std::span<const cli::ExtraOption> extra) {
  return "Usage: pagecast-plan [options] file-or-folder...\n"
         "\n"
         "Prints the draw.io commands that pagecast would run for the same\n"
         "options and inputs, one JSON object per line, or with -ninja a\n"
         "ninja manifest that runs them in parallel and only for what\n"
         "changed. It runs nothing itself.\n"
         "\n"
         "Options:\n" +
         cli::OptionList(extra);
}

// The program's own path, for the manifest to run it again.
std::string SelfPath(const char* argv0) {
  char buf[PATH_MAX];
  // readlink adds no closing NUL, so the string is built from the returned length. If the link
  // cannot be read, argv[0] has to do, which may be a bare name without a folder.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    return std::string(buf, static_cast<size_t>(n));
  }
  return argv0;
}

// Checks the command line, plans all inputs, then prints the entries of the chosen shard in one of
// the two formats. Returns 2 for a bad command line, 1 for no inputs, a failed write or planning
// errors that are not ignored, and 0 otherwise.
int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error
  // With argc 0 the range starts at argv itself and is empty, instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  drawio::Options opts;
  cli::Flags flags;
  bool ninja = false;
  bool batch = false;
  // 0 means that no number was chosen, so -jobs 0 acts like leaving the flag out: the manifest
  // then uses DefaultJobs. With plugins enabled the value is not used at all.
  uint64_t jobs = 0;
  std::string shardText;
  std::string manifest = "build.ninja";
  // The table holds the addresses of the locals above, so what they contain before parsing is the
  // default, and they must stay alive as long as the table is used.
  const cli::ExtraOption extra[] = {
      {"ninja", &ninja, "Print a ninja manifest instead of JSON Lines"},
      {"batch", &batch,
       "One draw.io start for all the pages of a file, through "
       "pagecast-drawio-adapter (not with -e)"},
      {"jobs", &jobs,
       "With -ninja: how many draw.io runs may go at once [default: one per "
       "processor, within about 1 GiB of memory each]"},
      {"shard", &shardText,
       "Plan only shard I of N (I/N): the commands whose number, counted "
       "from 0, leaves the remainder I-1 when divided by N"},
      {"manifest", &manifest,
       "With -ninja: the manifest's file name, which it rewrites when the "
       "diagrams change [default: build.ninja]"},
  };
  const cli::ParsedArgs parsed = cli::ParseArgs(args, opts, flags, extra);
  std::string message = parsed.message;
  Shard shard;
  if (!parsed.bad && !shardText.empty() && !ParseShard(shardText, shard)) {
    message = "invalid value \"" + shardText +
              "\" for flag -shard: want I/N with 1 <= I <= N";
  }
  // Tested only while there is no message yet, so when -shard and -jobs are both wrong, the -shard
  // error is the one shown. The limit also means the later cast to unsigned loses nothing.
  if (!parsed.bad && message.empty() && jobs > 1024) {
    message = "invalid value \"" + std::to_string(jobs) +
              "\" for flag -jobs: at most 1024";
  }
  // This comes before the help and version flags, so a bad value wins over them.
  if (parsed.bad || !message.empty()) {
    (void)WriteAll(STDERR_FILENO, message + "\n" + UsageText(extra));
    return 2;
  }
  if (flags.help) {
    return WriteAll(STDOUT_FILENO, UsageText(extra)) == 0 ? 0 : 1;
  }
  if (flags.version) {
    const std::string line =
        std::string(kName) + " (" + kAppName + ") " + kVersion + "\n";
    return WriteAll(STDOUT_FILENO, line) == 0 ? 0 : 1;
  }
  if (parsed.inputs.empty()) {
    (void)WriteAll(STDERR_FILENO, UsageText(extra));
    return 1;
  }

  // Everything the planner reads, for the manifest to watch.
  std::vector<std::string> read;
  // The path is noted before the open is tried, so a file that could not be opened is still listed
  // among the manifest's inputs. The same goes for folders below.
  opts.openFile = [&read](const std::string& path) {
    read.push_back(path);
    return drawio::OpenOsFile(path);
  };
  opts.readDir = [&read](const std::string& path) {
    read.push_back(path);
    return drawio::ReadOsDir(path);
  };
  const drawio::Exporter exporter = drawio::NewWithOptions(opts);
  // An error does not stop the program here: whatever was planned is still printed, and err is
  // looked at only after the output is written.
  auto [plan, err] = exporter.PlanAll(parsed.inputs);

  std::vector<size_t> entries;
  for (size_t i = 0; i < plan.size(); ++i) {
    // The test uses the position in the whole plan, not in the shard. By the flag's rule, 2/3
    // keeps positions 1, 4, 7 and so on.
    if (shard.Holds(i)) {
      entries.push_back(i);
    }
  }
  std::string out;
  int writeErr = 0;
  if (ninja) {
    ManifestSettings s;
    s.planArgv.push_back(SelfPath(argv[0]));
    // All arguments are repeated, -ninja and -shard included, so that planning again from the
    // manifest gives the same kind of output for the same shard.
    s.planArgv.insert(s.planArgv.end(), args.begin(), args.end());
    s.manifest = manifest;
    // Plugins live in the user's one profile, which runs cannot share.
    s.jobs = opts.EnablePlugins ? 1
             : jobs > 0         ? static_cast<unsigned>(jobs)
                                : DefaultJobs();
    // The move has to wait until PlanAll is done, because the two callbacks above append to this
    // list.
    s.planInputs = std::move(read);
    s.xvfb = opts.EnableXvfb;
    // With -e draw.io embeds the file it was given: a one-page copy would
    // embed only its page.
    s.batch = batch && !opts.EmbedDiagram;
    const std::string self = s.planArgv[0];
    // The launcher is expected beside this program: /opt/bin/pagecast-plan gives
    // /opt/bin/pagecast-drawio-adapter. Without a slash, rfind returns npos, adding 1 wraps to 0,
    // and the bare name is left.
    s.launcher =
        self.substr(0, self.rfind('/') + 1) + "pagecast-drawio-adapter";
    drawio::Error manifestErr = WriteManifest(plan, entries, s, out);
    err = drawio::JoinErrors({std::move(err), std::move(manifestErr)});
    writeErr = WriteAll(STDOUT_FILENO, out);
  } else {
    constexpr size_t kChunk = size_t{64} * 1024;
    // With -e every page keeps a start of its own.
    const auto groups = BatchGroups(plan, entries, !batch || opts.EmbedDiagram);
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t i : groups[g]) {
        // The last argument is the group's number, counted from 0, so pages of one group carry the
        // same number; -1 stands for no batching.
        AppendPlanLine(out, plan.PageAt(i), plan.CommandAt(i),
                       batch ? static_cast<long>(g) : -1);
        // After a failed write nothing more is written, and writeErr keeps the first error for the
        // message below.
        if (out.size() >= kChunk && writeErr == 0) {
          writeErr = WriteAll(STDOUT_FILENO, out);
          out.clear();
        }
      }
    }
    if (writeErr == 0) {
      writeErr = WriteAll(STDOUT_FILENO, out);
    }
  }
  if (writeErr != 0) {
    (void)WriteAll(STDERR_FILENO, std::string(kName) + ": write error: " +
                                      drawio::ErrnoText(writeErr) + "\n");
    return 1;
  }
  // The output is already out, so a partial plan ends with status 1. In the manifest's own replan
  // command that status stops the new file from being moved over the old one.
  if (err && !flags.ignoreErrors) {
    WriteReport(err);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace pagecast::plan

int main(int argc, char** argv) {
  return pagecast::plan::Main(argc, argv);
}
