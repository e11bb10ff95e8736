#include "cmd/pagecast-plan/ninja_manifest.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cli/parallelism.h"
#include "cmd/pagecast-plan/batch_groups.h"
#include "drawio/lookup.h"
#include "drawio/quote.h"

namespace pagecast::plan {

using drawio::Command;
using drawio::Error;
using drawio::ShellQuote;
using drawio::ShellWords;

namespace {

bool NinjaCanHold(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) ==
         std::string_view::npos;
}

// A variable's value: only "$" is special there.
std::string NinjaValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '$') {
      out += '$';
    }
    out += c;
  }
  return out;
}

// Whether the program is one of the package's own that stand behind -A:
// the launcher, and pagecast-render, which renders a file's pages in one
// browser start. Both take the batch form and give every run a private
// profile of their own; any other program is draw.io itself.
bool IsCompanion(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return name == "pagecast-drawio-adapter" || name == "pagecast-render";
}

}  // namespace

bool NinjaPath(const std::string& path, std::string& out) {
  if (!NinjaCanHold(path)) {
    return false;
  }
  out.clear();
  for (char c : path) {
    switch (c) {
      case '$':
        out += "$$";
        break;
      case ' ':
        out += "$ ";
        break;
      case ':':
        out += "$:";
        break;
      case '|':
        out += "${bar}";
        break;  // no escape of its own in a path
      default:
        out += c;
    }
  }
  return true;
}

namespace {

// What an edge runs for entry i: the program file and its arguments, with
// xvfb-run's part left out when one X server serves the whole build.
struct Run {
  std::string path;
  std::vector<std::string> args;
  Error lookupErr;
};

Run RunOf(const drawio::Plan& plan, size_t i, bool xvfb) {
  Command c = plan.CommandAt(i);
  Run r{c.Path, std::move(c.Args), c.LookupError};
  if (xvfb && r.args.size() >= 3 && r.args[0] == "-a" && r.args[1] == "-l") {
    const drawio::Program app = drawio::LookupProgram(r.args[2]);
    r.path = app.Path;
    r.lookupErr = app.Err;
    r.args.erase(r.args.begin(), r.args.begin() + 3);
  }
  return r;
}

// What pagecast would report for the page, as the edge's failure.
std::string Failing(const Error& err) {
  return "printf '%s\\n' " + ShellQuote(err.Text()) + " >&2; exit 127";
}

// Appends the words of `args`, each after a space.
void AppendWords(std::string& run, const std::vector<std::string>& args) {
  if (!args.empty()) {
    run += ' ';
    run += ShellWords(args);
  }
}

}  // namespace

std::string EdgeCommand(const drawio::Plan& plan, size_t i, bool xvfb) {
  const Run r = RunOf(plan, i, xvfb);
  if (r.lookupErr) {
    return Failing(r.lookupErr);
  }
  std::string run = ShellQuote(r.path);
  AppendWords(run, r.args);
  if (IsCompanion(r.path)) {
    return run;  // it gives every run a profile folder of its own
  }
  // draw.io runs at the same time must not share a profile folder: each
  // gets a new one, removed when the shell ends, also by a signal.
  return "p=$(mktemp -d) || exit; trap 'rm -rf \"$p\"' EXIT; "
         "trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; "
         "XDG_CONFIG_HOME=\"$p\" " +
         run;
}

std::string BatchCommand(const drawio::Plan& plan,
                         const std::vector<size_t>& group, bool xvfb,
                         const std::string& launcher) {
  Run r = RunOf(plan, group.front(), xvfb);
  if (r.lookupErr) {
    return Failing(r.lookupErr);
  }
  // The common arguments: the command's without the page's own four and
  // without the input.
  auto own = std::find(r.args.begin(), r.args.end(), "--page-index");
  if (r.args.end() - own >= 4) {
    r.args.erase(own, own + 4);
  }
  auto in = std::find(r.args.begin(), r.args.end(), "--export");
  if (r.args.end() - in >= 2) {
    r.args.erase(in, in + 2);
  }
  std::string run;
  std::string program = r.path;
  if (!IsCompanion(r.path)) {
    run = "PAGECAST_DRAWIO=" + ShellQuote(r.path) + " ";
    program = launcher;
  }
  run += ShellQuote(program) + " --batch " +
         ShellQuote(plan.PageAt(group.front()).InputFile);
  for (size_t i : group) {
    const drawio::PlannedPage page = plan.PageAt(i);
    run += ' ';
    run += std::to_string(page.Index);
    run += ' ';
    run += ShellQuote(page.OutputPath);
  }
  run += " --";
  AppendWords(run, r.args);
  return run;
}

namespace {

// A text for a variable's value, on one line.
std::string OneLine(const std::string& text) {
  return NinjaCanHold(text) ? text : drawio::Quote(text);
}

// The command of an input's failing edge: pagecast's message for it, each
// line of it one argument, on standard error, and a failure. A message that
// does not name the input is put behind its path.
std::string UnplannedCommand(const Unplanned& u) {
  std::string run = "printf '%s\\n'";
  u.err.ForEachLeaf([&](const Error& leaf) {
    std::string line = leaf.Text();
    if (line.find(u.path) == std::string::npos) {
      line = u.path + ": " + line;
    }
    run += ' ';
    run += ShellQuote(OneLine(line));
  });
  return run + " >&2; exit 1";
}

}  // namespace

Error WriteManifest(const drawio::Plan& plan,
                    const std::vector<size_t>& entries,
                    const ManifestSettings& settings, std::string& out) {
  const std::string planCommand = ShellWords(settings.planArgv);
  std::string shown = planCommand;
  for (char& c : shown) {
    c = c == '\n' || c == '\r' ? ' ' : c;
  }
  std::vector<Unplanned> unplanned = settings.unplanned;
  out += "# The export plan of\n#   " + shown +
         "\n# Run ninja in this folder; \"ninja -t cleandead\" removes the "
         "outputs of pages that are gone.\n";
  out += "ninja_required_version = 1.10\n";
  out += "bar = |\n\n";
  out += "pool drawio\n  depth = " + std::to_string(settings.jobs) + "\n\n";
  out +=
      "rule drawio\n  command = $cmd\n  description = $desc\n"
      "  pool = drawio\n\n";
  out +=
      "rule unplanned\n  command = $cmd\n  description = cannot plan $desc\n\n";
  out +=
      "rule plan\n  command = $cmd\n  description = plan $desc\n"
      "  generator = 1\n\n";

  // A path written twice keeps the later page, as a run of every command in
  // order would leave it.
  std::unordered_map<std::string, size_t> lastFor;
  for (size_t i : entries) {
    lastFor[plan.PageAt(i).OutputPath] = i;
  }
  std::string outPath, inPath;
  auto unholdable = [&](const drawio::PlannedPage& page) {
    unplanned.push_back(
        {page.InputFile,
         drawio::TextError(
             "page " + drawio::Quote(page.Name) + " of " + page.InputFile +
             ": ninja cannot hold the path " + drawio::Quote(page.OutputPath) +
             " or its command (a newline, a carriage return or a NUL byte)")});
  };
  std::vector<size_t> kept;
  for (size_t i : entries) {
    const drawio::PlannedPage page = plan.PageAt(i);
    if (lastFor[page.OutputPath] != i) {
      continue;
    }
    if (!NinjaPath(page.OutputPath, outPath) ||
        !NinjaPath(page.InputFile, inPath)) {
      unholdable(page);
      continue;
    }
    kept.push_back(i);
  }
  auto edge = [&](const std::vector<size_t>& pages, const std::string& command,
                  const std::string& desc) {
    // The paths were found holdable above.
    out += "build";
    for (size_t i : pages) {
      (void)NinjaPath(plan.PageAt(i).OutputPath, outPath);
      out += ' ';
      out += outPath;
    }
    (void)NinjaPath(plan.PageAt(pages.front()).InputFile, inPath);
    out += ": drawio ";
    out += inPath;
    out += "\n  cmd = ";
    out += NinjaValue(command);
    out += "\n  desc = ";
    out += NinjaValue(desc);
    out += '\n';
  };
  for (const std::vector<size_t>& group :
       BatchGroups(plan, kept, !settings.batch)) {
    const std::string command =
        settings.batch
            ? BatchCommand(plan, group, settings.xvfb, settings.launcher)
            : EdgeCommand(plan, group.front(), settings.xvfb);
    if (!NinjaCanHold(command)) {
      for (size_t i : group) {
        unholdable(plan.PageAt(i));
      }
      continue;
    }
    const std::string input = plan.PageAt(group.front()).InputFile;
    edge(group, command,
         settings.batch ? input + " (" + std::to_string(group.size()) +
                              (group.size() == 1 ? " page)" : " pages)")
                        : plan.PageAt(group.front()).OutputPath);
  }

  std::string manifestPath;
  if (!NinjaPath(settings.manifest, manifestPath) ||
      !NinjaCanHold(planCommand)) {
    return drawio::TextError(
        "ninja cannot hold the manifest name " +
        drawio::Quote(settings.manifest) +
        " or the command line that plans again; the manifest is not remade "
        "when the diagrams change");
  }

  // An input that could not be planned fails its own edge, whose output is
  // never made, so that every build reports it until it is mended. The
  // output lies beside the manifest, in a folder that exists.
  for (size_t k = 0; k < unplanned.size(); ++k) {
    (void)NinjaPath(settings.manifest + ".unplanned." + std::to_string(k + 1),
                    outPath);
    out += "build " + outPath + ": unplanned\n  cmd = " +
           NinjaValue(UnplannedCommand(unplanned[k])) +
           "\n  desc = " + NinjaValue(OneLine(unplanned[k].path)) + "\n";
  }

  // The generator edge. It depends on what the planner read, but not on an
  // output of this manifest, on the manifest itself, nor on the logs that
  // ninja keeps in the folder it runs in and writes after every build.
  std::unordered_set<std::string> skip(lastFor.size() + 3);
  for (const auto& [path, i] : lastFor) {
    skip.insert(path);
  }
  skip.insert(settings.manifest);
  std::string planOutputs;
  for (const std::string& o : settings.planOutputs) {
    if (skip.insert(o).second && NinjaPath(o, outPath)) {
      planOutputs += ' ';
      planOutputs += outPath;
    }
  }
  skip.insert(".ninja_log");
  skip.insert(".ninja_deps");
  std::string inputs;
  std::string phony;
  for (const std::string& in : settings.planInputs) {
    if (!skip.insert(in).second || !NinjaPath(in, inPath)) {
      continue;
    }
    inputs += ' ';
    inputs += inPath;
    phony += "build " + inPath + ": phony\n";
  }
  out += "\nbuild " + manifestPath;
  if (!planOutputs.empty()) {
    out += " |" + planOutputs;
  }
  out += ": plan" + inputs;
  if (!settings.planArgv.empty() && NinjaPath(settings.planArgv[0], inPath)) {
    out += " | " + inPath;
  }
  out += "\n  cmd = " + NinjaValue(planCommand) +
         "\n  desc = " + NinjaValue(settings.manifest) + "\n" + phony;
  return Error();
}

unsigned DefaultJobs() {
  // The Electron process tree of one run takes about 1 GiB.
  constexpr unsigned long long kBytesPerRun = 1ULL << 30;
  return static_cast<unsigned>(
      std::min<size_t>(cli::ParallelJobs(kBytesPerRun), 1024));
}

}  // namespace pagecast::plan
