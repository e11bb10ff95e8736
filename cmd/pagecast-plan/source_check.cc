#include "cmd/pagecast-plan/source_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "cache/key.h"
#include "cmd/pagecast-plan/plan_json.h"
#include "drawio/error.h"
#include "render/editable_image.h"
#include "render/export_args.h"
#include "render/file_io.h"
#include "render/source_stamp.h"

namespace pagecast::plan {
namespace {

// As the renderer reads them: a diagram file, and an output, is read
// whole up to this.
constexpr size_t kMaxFile = size_t{1} << 30;

Finding Found(const drawio::PlannedPage& page, std::string state,
              std::string detail = {}) {
  return Finding{page, std::move(state), std::move(detail)};
}

}  // namespace

std::vector<Finding> CheckOutputs(const drawio::Plan& plan,
                                  const std::vector<size_t>& entries) {
  std::vector<Finding> findings;
  // Each diagram is read once for all its pages.
  std::map<std::string, drawio::Result<std::string>> diagrams;
  for (const size_t i : entries) {
    const drawio::PlannedPage page = plan.PageAt(i);
    const drawio::Command command = plan.CommandAt(i);
    auto args = render::ReadExportArgs(command.Args);
    if (args.err) {
      findings.push_back(Found(page, "unreadable", args.err.Text()));
      continue;
    }
    struct stat st {};
    if (stat(page.OutputPath.c_str(), &st) != 0 && errno == ENOENT) {
      findings.push_back(Found(page, "missing"));
      continue;
    }
    if (!render::RecordsSource(args.value.format)) {
      continue;  // there, and nothing recorded to compare
    }
    auto output = render::ReadWholeFile(page.OutputPath, kMaxFile);
    if (output.err) {
      findings.push_back(Found(page, "unreadable", output.err.Text()));
      continue;
    }
    auto recorded = render::RecordedSourceKey(args.value.format, output.value);
    if (recorded.err) {
      findings.push_back(Found(page, "unknown", recorded.err.Text()));
      continue;
    }
    auto it = diagrams.find(page.InputFile);
    if (it == diagrams.end()) {
      auto bytes = render::ReadWholeFile(page.InputFile, kMaxFile);
      if (!bytes.err) {
        bytes = render::DiagramOfInput(page.InputFile, std::move(bytes.value));
      }
      it = diagrams.emplace(page.InputFile, std::move(bytes)).first;
    }
    if (it->second.err) {
      findings.push_back(Found(page, "unreadable", it->second.err.Text()));
      continue;
    }
    auto now = render::SourceKey(args.value, it->second.value, page.Index,
                                 cache::LastName(page.InputFile));
    if (now.err) {
      findings.push_back(Found(page, "unreadable", now.err.Text()));
      continue;
    }
    if (now.value != recorded.value) {
      findings.push_back(Found(page, "stale"));
    }
  }
  return findings;
}

void AppendFinding(std::string& out, const Finding& f, bool jsonl) {
  if (!jsonl) {
    out += f.page.InputFile + ": page " + std::to_string(f.page.Index) + " \"" +
           f.page.Name + "\": " + f.state + ": " + f.page.OutputPath;
    if (!f.detail.empty()) {
      out += " (" + f.detail + ")";
    }
    out += '\n';
    return;
  }
  out += R"({"input":)";
  AppendJsonText(out, f.page.InputFile);
  out += R"(,"page":)";
  out += std::to_string(f.page.Index);
  out += R"(,"name":)";
  AppendJsonText(out, f.page.Name);
  out += R"(,"output":)";
  AppendJsonText(out, f.page.OutputPath);
  out += R"(,"state":)";
  AppendJsonText(out, f.state);
  if (!f.detail.empty()) {
    out += R"(,"detail":)";
    AppendJsonText(out, f.detail);
  }
  out += "}\n";
}

}  // namespace pagecast::plan
