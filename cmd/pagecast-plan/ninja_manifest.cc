#include "cmd/pagecast-plan/ninja_manifest.h"

#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "pkg/drawio/lookup.h"
#include "pkg/drawio/quote.h"

namespace pagecast::plan {

using drawio::Command;
using drawio::Error;
using drawio::ShellQuote;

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

bool IsLauncher(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1,
                      std::string::npos, "pagecast-drawio-adapter") == 0;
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

std::string EdgeCommand(const drawio::Plan& plan, size_t i, bool xvfb) {
  const Command c = plan.CommandAt(i);
  std::string path = c.Path;
  std::string name = c.Program;
  Error lookupErr = c.LookupError;
  size_t first = 0;  // the first argument that goes to the program
  if (xvfb && c.Args.size() >= 3 && c.Args[0] == "-a" && c.Args[1] == "-l") {
    // One X server serves the whole build: run what xvfb-run would.
    const drawio::Program app = drawio::LookupProgram(c.Args[2]);
    path = app.path;
    name = app.name;
    lookupErr = app.err;
    first = 3;
  }
  if (lookupErr) {
    // What pagecast would report for this page, as the edge's failure.
    return "printf '%s\\n' " + ShellQuote(lookupErr.Text()) + " >&2; exit 127";
  }
  std::string run = ShellQuote(path);
  for (size_t k = first; k < c.Args.size(); ++k) {
    run += ' ';
    run += ShellQuote(c.Args[k]);
  }
  if (IsLauncher(path)) {
    return run;  // it gives every run a profile folder of its own
  }
  // draw.io runs at the same time must not share a profile folder.
  return "p=$(mktemp -d) && XDG_CONFIG_HOME=\"$p\" " + run +
         "; s=$?; rm -rf \"$p\"; exit $s";
}

Error WriteManifest(const drawio::Plan& plan,
                    const std::vector<size_t>& entries,
                    const ManifestSettings& settings, std::string& out) {
  std::vector<Error> errs;
  std::string planCommand;
  for (const std::string& a : settings.planArgv) {
    planCommand += planCommand.empty() ? "" : " ";
    planCommand += ShellQuote(a);
  }
  std::string shown = planCommand;
  for (char& c : shown) {
    c = c == '\n' || c == '\r' ? ' ' : c;
  }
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
      "rule plan\n  command = $cmd\n  description = plan $desc\n"
      "  generator = 1\n\n";

  // A path written twice keeps the later page, as a run of every command in
  // order would leave it.
  std::unordered_map<std::string, size_t> lastFor;
  for (size_t i : entries) {
    lastFor[plan.PageAt(i).OutputPath] = i;
  }
  std::string outPath, inPath;
  for (size_t i : entries) {
    const drawio::PlannedPage page = plan.PageAt(i);
    if (lastFor[page.OutputPath] != i) {
      continue;
    }
    const std::string command = EdgeCommand(plan, i, settings.xvfb);
    if (!NinjaPath(page.OutputPath, outPath) ||
        !NinjaPath(page.InputFile, inPath) || !NinjaCanHold(command)) {
      errs.push_back(drawio::TextError(
          "page " + drawio::Quote(page.Name) + " of " + page.InputFile +
          ": ninja cannot hold the path " + drawio::Quote(page.OutputPath) +
          " or its command (a newline, a carriage return or a NUL byte)"));
      continue;
    }
    out += "build ";
    out += outPath;
    out += ": drawio ";
    out += inPath;
    out += "\n  cmd = ";
    out += NinjaValue(command);
    out += "\n  desc = ";
    out += NinjaValue(page.OutputPath);
    out += '\n';
  }

  // The generator edge: planning again writes a new manifest beside the
  // old one and puts it in place only when planning succeeded. The touch
  // keeps the manifest newer than the folder the rename changed.
  std::string manifestPath;
  if (!NinjaPath(settings.manifest, manifestPath) ||
      !NinjaCanHold(planCommand)) {
    errs.push_back(drawio::TextError(
        "ninja cannot hold the manifest name " +
        drawio::Quote(settings.manifest) +
        " or the command line that plans again; the manifest is not remade "
        "when the diagrams change"));
    return JoinErrors(std::move(errs));
  }
  const std::string tmp = ShellQuote(settings.manifest + ".tmp");
  const std::string dest = ShellQuote(settings.manifest);
  const std::string regen = "{ " + planCommand + " > " + tmp + " && mv -f -- " +
                            tmp + " " + dest + " && touch -c -- " + dest +
                            "; } || { rm -f -- " + tmp + "; exit 1; }";
  out += "\nbuild " + manifestPath + ": plan";
  for (const std::string& in : settings.planInputs) {
    if (NinjaPath(in, inPath)) {
      out += " " + inPath;
    }
  }
  if (!settings.planArgv.empty() && NinjaPath(settings.planArgv[0], inPath)) {
    out += " | " + inPath;
  }
  out += "\n  cmd = " + NinjaValue(regen) +
         "\n  desc = " + NinjaValue(settings.manifest) + "\n";
  return JoinErrors(std::move(errs));
}

unsigned DefaultJobs() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) {
    cpus = 1;
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    const long long gib = static_cast<long long>(pages) * pageSize >> 30;
    if (gib < cpus) {
      cpus = gib < 1 ? 1 : static_cast<long>(gib);
    }
  }
  return static_cast<unsigned>(cpus);
}

}  // namespace pagecast::plan
