/*
 * Turns the input and output arguments into a list of files, each with one page and the path its
 * export goes to. PlanExports settles a single file directly and otherwise lists the folder once,
 * building names with the same helpers. It looks at the file system but writes nothing, and its
 * answers hold only as long as the folders stay as they were.
 */
#include "render/export_plan.h"

#include <errno.h>
#include <sys/stat.h>

#include "drawio/file_system.h"
#include "render/status.h"

namespace pagecast::render {

using drawio::Result;

namespace {

// stat follows symbolic links, so a link to a folder counts; a path that cannot be examined does
// not.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // For "/a.drawio" the part before the slash is empty, so the root is named outright.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "page-3.drawio" as "<folder>/page-3.png".
std::string OutputIn(const std::string& folder, const std::string& file,
                     const std::string& extension) {
  std::string stem = BaseName(file);
  const size_t dot = stem.rfind('.');
  // A leading dot does not start an extension: ".drawio" keeps its whole name as the stem.
  if (dot != std::string::npos && dot > 0) {
    stem.resize(dot);
  }
  return (folder == "/" ? "" : folder) + "/" + stem + "." + extension;
}

}  // namespace

Result<std::vector<FileJobs>> PlanExports(const ExportArgs& args) {
  std::vector<FileJobs> plan;
  if (!IsFolder(args.input)) {
    std::string out = args.output;
    if (out.empty()) {
      out = OutputIn(FolderOf(args.input), args.input, args.extension);
    } else if (IsFolder(out)) {
      out = OutputIn(out, args.input, args.extension);
    }
    plan.push_back({args.input, {{args.pageFrom, out}}});
    return {std::move(plan), {}};
  }
  const std::string into = args.output.empty() ? args.input : args.output;
  if (!IsFolder(into)) {
    return {{},
            StatusError(kPageFailed,
                        "--output must be a folder when exporting "
                        "the folder " +
                            args.input)};
  }
  auto entries = drawio::ReadOsDir(args.input);
  if (entries.err) {
    return {{}, StatusError(kPageFailed, entries.err.Text())};
  }
  for (const drawio::DirEntry& e : entries.value) {
    const std::string path =
        (args.input == "/" ? "" : args.input) + "/" + e.Name;
    struct stat st {};
    // Subfolders are not descended into, and an entry that stat cannot reach is skipped without
    // failing the rest.
    if (e.Name.empty() || e.Name[0] == '.' || stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    plan.push_back(
        {path, {{args.pageFrom, OutputIn(into, path, args.extension)}}});
  }
  return {std::move(plan), {}};
}

}  // namespace pagecast::render
