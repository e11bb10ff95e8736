// pagecast-plan: prints the export plan that pagecast would run, as JSON
// Lines or as a ninja manifest that runs it in parallel and incrementally.
// See docs/pagecast-plan.1.

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/report.h"
#include "cli/version.h"
#include "cmd/pagecast-plan/batch_groups.h"
#include "cmd/pagecast-plan/editable_inputs.h"
#include "cmd/pagecast-plan/link_page.h"
#include "cmd/pagecast-plan/manifest_file.h"
#include "cmd/pagecast-plan/ninja_manifest.h"
#include "cmd/pagecast-plan/path_filter.h"
#include "cmd/pagecast-plan/plan_json.h"
#include "cmd/pagecast-plan/shard.h"
#include "cmd/pagecast-plan/source_check.h"
#include "drawio/error.h"
#include "drawio/export.h"
#include "drawio/file_system.h"
#include "drawio/path.h"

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

// The nearest folder above `path` that exists: where a missing input will
// appear, for the manifest to watch.
std::string ExistingParent(const std::string& path) {
  std::string dir = drawio::DirPath(path);
  struct stat st {};
  while (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::string up = drawio::DirPath(dir);
    if (up == dir) {
      return "";
    }
    dir = up;
  }
  return dir;
}

constexpr const char* kDefaultManifest = "build.ninja";

// The form --index md|adoc FILE: when the value of the last --index
// before the inputs is the format's name, its FILE is the argument after
// it. Returns `args` with that format argument taken out, so that FILE is
// the option's value, and sets `format`; `args` as they are otherwise.
std::vector<std::string> WithIndexFormat(const std::vector<std::string>& args,
                                         const std::string& value,
                                         LinkPageFormat& format, bool& named) {
  named = false;
  if (value != "md" && value != "adoc") {
    return args;
  }
  size_t at = args.size();
  for (size_t i = 0; i + 2 < args.size() && args[i] != "--"; ++i) {
    if ((args[i] == "-index" || args[i] == "--index") && args[i + 1] == value) {
      at = i + 1;
    } else if (args[i] == "-index=" + value || args[i] == "--index=" + value) {
      at = i;
    }
  }
  if (at == args.size()) {
    return args;  // the value was given as the file "md" itself
  }
  std::vector<std::string> out = args;
  if (out[at] == value) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    out[at] = "--index";
  }
  format =
      value == "md" ? LinkPageFormat::kMarkdown : LinkPageFormat::kAsciiDoc;
  named = true;
  return out;
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  drawio::Options opts;
  cli::Flags flags;
  bool ninja = false;
  bool batch = false;
  bool editable = false;
  bool check = false;
  bool jsonl = false;
  uint64_t jobs = 0;
  std::string shardText;
  std::string manifest;
  std::string linkPage;
  PathFilter filter;
  const cli::ExtraOption extra[] = {
      {"ninja", &ninja,
       "Print a ninja manifest instead of JSON Lines, to build.ninja: "
       "standard output must be that file (> build.ninja)"},
      {"batch", &batch,
       "One draw.io start for all the pages of a file, through "
       "pagecast-drawio-adapter, or pagecast-render itself (not with -e)"},
      {"jobs", &jobs,
       "With -ninja: how many draw.io runs may go at once [default: one per "
       "CPU this process may use (its affinity and its cgroup's limit), "
       "within about 1 GiB of available memory each]"},
      {"shard", &shardText,
       "Plan only shard I of N (I/N): the commands whose number, counted "
       "from 0, leaves the remainder I-1 when divided by N; with -batch, "
       "the files"},
      {"manifest", &manifest,
       "Write the ninja manifest to this file itself (implies -ninja); the "
       "manifest plans again into it when the diagrams change"},
      {"index", &linkPage,
       "Write a Markdown (.md) or AsciiDoc (.adoc) page to this file that "
       "shows every planned page as an image under its name, with paths "
       "relative to its folder; the manifest writes it again with the plan. "
       "-index md FILE or -index adoc FILE names the format whatever the "
       "extension"},
      {"check", &check,
       "Print nothing of the plan: check instead that every planned output "
       "is there and was exported by pagecast-render from its page as it is "
       "now, with these options; print one line per output that is missing, "
       "stale or of unknown origin, and exit 1 if there is any"},
      {"jsonl", &jsonl,
       "With -check: print the outputs found as JSON Lines (the plan is JSON "
       "Lines already)"},
      {"editable-images", &editable,
       "Plan SVG, PNG and PDF files from the diagram embedded in them, as "
       "pagecast-render exports them (pagecast reads every file as a "
       "diagram)"},
      {"include", &filter.include,
       "Plan only the files of scanned folders whose path below the named "
       "folder matches this fnmatch(3) pattern (repeatable; named files are "
       "always planned)"},
      {"exclude", &filter.exclude,
       "Skip the files and folders of scanned folders whose path below the "
       "named folder matches this fnmatch(3) pattern (repeatable)"},
  };
  cli::ParsedArgs parsed = cli::ParseArgs(args, opts, flags, extra);
  LinkPageFormat linkFormat = LinkPageFormat::kMarkdown;
  bool linkFormatNamed = false;
  if (!parsed.bad) {
    const std::vector<std::string> joined =
        WithIndexFormat(args, linkPage, linkFormat, linkFormatNamed);
    if (linkFormatNamed) {
      // Read again, with FILE as the value of --index.
      opts = {};
      flags = {};
      filter = {};
      parsed = cli::ParseArgs(joined, opts, flags, extra);
    }
  }
  std::string message = parsed.message;
  Shard shard;
  if (!parsed.bad && !shardText.empty() && !ParseShard(shardText, shard)) {
    message = "invalid value \"" + shardText +
              "\" for flag -shard: want I/N with 1 <= I <= N";
  }
  if (!parsed.bad && message.empty() && !linkPage.empty() && !linkFormatNamed &&
      !LinkPageFormatOf(linkPage, linkFormat)) {
    message = "invalid value \"" + linkPage +
              "\" for flag -index: want a .md, .markdown, .adoc or .asciidoc "
              "file";
  }
  if (!parsed.bad && message.empty() && jobs > 1024) {
    message = "invalid value \"" + std::to_string(jobs) +
              "\" for flag -jobs: at most 1024";
  }
  if (!parsed.bad && message.empty() && check &&
      (ninja || !manifest.empty() || !linkPage.empty())) {
    message =
        "flag -check writes nothing: not with -ninja, -manifest or "
        "-index";
  }
  if (!parsed.bad && message.empty() && jsonl && !check &&
      (ninja || !manifest.empty())) {
    message = "flag -jsonl is not for a ninja manifest";
  }
  ninja = ninja || !manifest.empty();
  // The generator edge rewrites the manifest ninja read, so its name must
  // be known: named, or the standard output that is build.ninja.
  if (!parsed.bad && message.empty() && ninja && manifest.empty() &&
      !flags.help && !flags.version && !parsed.inputs.empty() &&
      !IsSameFile(STDOUT_FILENO, kDefaultManifest)) {
    message =
        "the manifest's name is not known: standard output is not the file "
        "build.ninja of this folder; write the manifest with -manifest FILE";
  }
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

  // Everything the planner read, for the manifest to watch: what is there,
  // since a file that is missing would keep ninja planning again.
  std::vector<std::string> read;
  auto there = [&read](const std::string& path, const drawio::Error& err) {
    struct stat st {};
    if (!err || stat(path.c_str(), &st) == 0) {
      read.push_back(path);
    }
  };
  opts.openFile = [&there](const std::string& path) {
    auto r = drawio::OpenOsFile(path);
    there(path, r.err);
    return r;
  };
  opts.readDir = [&there](const std::string& path) {
    auto r = drawio::ReadOsDir(path);
    there(path, r.err);
    return r;
  };
  if (editable) {
    opts.openFile = EditableImageOpener(std::move(opts.openFile));
  }
  if (!filter.Empty()) {
    opts.planEntry = [&filter](const std::string& rel, bool isDir) {
      return filter.Plans(rel, isDir);
    };
  }
  // The inputs that could not be planned: failing edges of the manifest,
  // or error records after the plan's lines.
  std::vector<Unplanned> unplanned;
  opts.planFailed = [&unplanned](const std::string& path,
                                 const drawio::Error& err) {
    unplanned.push_back({path, err});
  };
  const drawio::Exporter exporter = drawio::NewWithOptions(opts);
  auto [plan, err] = exporter.PlanAll(parsed.inputs);
  for (const std::string& input : parsed.inputs) {
    // A named input that is missing: its folder shows when it comes.
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) {
      if (std::string dir = ExistingParent(input); !dir.empty()) {
        read.push_back(std::move(dir));
      }
    }
  }

  // An editable image is never exported over itself.
  std::vector<bool> ownInput(plan.size());
  if (editable) {
    const size_t before = unplanned.size();
    ownInput = OwnInputOutputs(plan, unplanned);
    std::vector<drawio::Error> errs = {std::move(err)};
    for (size_t k = before; k < unplanned.size(); ++k) {
      errs.push_back(unplanned[k].err);
    }
    err = drawio::JoinErrors(std::move(errs));
  }
  auto planned = [&ownInput](std::vector<size_t> list) {
    std::erase_if(list, [&ownInput](size_t i) { return ownInput[i]; });
    return list;
  };

  if (!linkPage.empty()) {
    // The whole plan, whatever the shard: every shard's pages are shown.
    char cwd[PATH_MAX];
    drawio::Error pageErr;
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      pageErr = drawio::PathError("getcwd", ".", errno);
    } else {
      pageErr = ReplaceFile(
          linkPage, LinkPage(plan, planned(ShardEntries(plan, {}, false)),
                             linkFormat, cwd, linkPage));
    }
    if (pageErr) {
      (void)WriteAll(STDERR_FILENO,
                     std::string(kName) + ": " + pageErr.Text() + "\n");
      return 1;
    }
  }

  const std::vector<size_t> entries = planned(ShardEntries(plan, shard, batch));
  std::string out;
  int writeErr = 0;
  bool findings = false;
  if (check) {
    for (const Finding& f : CheckOutputs(plan, entries)) {
      AppendFinding(out, f, jsonl);
      findings = true;
    }
    writeErr = WriteAll(STDOUT_FILENO, out);
  } else if (ninja) {
    ManifestSettings s;
    s.planArgv.push_back(SelfPath(argv[0]));
    // Found to be build.ninja above; planning again writes that file.
    const bool toStdout = manifest.empty();
    if (toStdout) {
      manifest = kDefaultManifest;
      s.planArgv.insert(s.planArgv.end(), {"--manifest", manifest});
    }
    s.planArgv.insert(s.planArgv.end(), args.begin(), args.end());
    s.manifest = manifest;
    if (!linkPage.empty()) {
      s.planOutputs.push_back(linkPage);
    }
    // Plugins live in the user's one profile, which runs cannot share.
    s.jobs = opts.EnablePlugins ? 1
             : jobs > 0         ? static_cast<unsigned>(jobs)
                                : DefaultJobs();
    s.planInputs = std::move(read);
    // Every shard would fail on the same files: the first reports them.
    if (shard.index == 1) {
      s.unplanned = std::move(unplanned);
    }
    s.xvfb = opts.EnableXvfb;
    // With -e draw.io embeds the file it was given: a one-page copy would
    // embed only its page.
    s.batch = batch && !opts.EmbedDiagram;
    const std::string self = s.planArgv[0];
    s.launcher =
        self.substr(0, self.rfind('/') + 1) + "pagecast-drawio-adapter";
    // What could not be planned is in the manifest, as failing edges, and
    // fails the build instead of the planning.
    err = WriteManifest(plan, entries, s, out);
    std::vector<std::string> inputs = std::move(s.planInputs);
    inputs.push_back(s.planArgv[0]);  // the generator edge's own program
    drawio::Error fileErr;
    if (toStdout) {
      writeErr = WriteAll(STDOUT_FILENO, out);
      if (writeErr == 0) {
        fileErr = DateAfterInputs(STDOUT_FILENO, manifest, inputs);
      }
    } else {
      fileErr = ReplaceFile(manifest, out);
      if (!fileErr) {
        fileErr = DateAfterInputs(-1, manifest, inputs);
      }
    }
    // The link page is an output of the generator edge too: ninja takes
    // it for out of date when it is older than what it was planned from.
    if (!fileErr && !linkPage.empty()) {
      fileErr = DateAfterInputs(-1, linkPage, inputs);
    }
    if (fileErr) {
      (void)WriteAll(STDERR_FILENO,
                     std::string(kName) + ": " + fileErr.Text() + "\n");
      return 1;
    }
  } else {
    constexpr size_t kChunk = size_t{64} * 1024;
    // With -e every page keeps a start of its own.
    const auto groups = BatchGroups(plan, entries, !batch || opts.EmbedDiagram);
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t i : groups[g]) {
        AppendPlanLine(out, plan.PageAt(i), plan.CommandAt(i),
                       batch ? static_cast<long>(g) : -1);
        if (out.size() >= kChunk && writeErr == 0) {
          writeErr = WriteAll(STDOUT_FILENO, out);
          out.clear();
        }
      }
    }
    // Every shard would fail on the same inputs: the first names them.
    if (shard.index == 1) {
      for (const Unplanned& u : unplanned) {
        AppendErrorLines(out, u.path, u.err);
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
  if (err && !flags.ignoreErrors) {
    WriteReport(err);
    return 1;
  }
  return findings ? 1 : 0;
}

}  // namespace
}  // namespace pagecast::plan

int main(int argc, char** argv) {
  return pagecast::plan::Main(argc, argv);
}
