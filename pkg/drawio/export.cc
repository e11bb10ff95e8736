#include "pkg/drawio/export.h"

#include <errno.h>
#include <sys/stat.h>

#include "pkg/drawio/path.h"
#include "pkg/drawio/quote.h"

namespace pagecast::drawio {

namespace {

// draw.io would read a relative path that begins with "-" as an option.
std::string PathArg(std::string path) {
  if (!path.empty() && path.front() == '-') {
    path.insert(0, "./");
  }
  return path;
}

bool ClimbsOut(std::string_view fileName) {
  const std::string clean = CleanPath(fileName);
  return clean == ".." || clean.starts_with("../");
}

// JoinPath of a clean folder path and an entry name. A listing's names are
// single path elements, so the join needs no cleaning; a hook that gives
// something else gets the full join.
std::string ChildPath(const std::string& cleanDir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return JoinPath(cleanDir, name);
  }
  if (cleanDir == ".") {
    return name;
  }
  if (cleanDir == "/") {
    return "/" + name;
  }
  std::string path;
  path.reserve(cleanDir.size() + 1 + name.size());
  path += cleanDir;
  path += '/';
  path += name;
  return path;
}

}  // namespace

Exporter NewWithOptions(const Options& opts) {
  Exporter ex;
  ex.opts = &opts;
  ex.openFile = opts.openFile ? opts.openFile : OpenFileFunc(OpenOsFile);
  ex.readDir = opts.readDir ? opts.readDir : ReadDirFunc(ReadOsDir);
  return ex;
}

Error Exporter::Export(const std::vector<std::string>& fileOrDir) const {
  const auto args =
      std::make_shared<const std::vector<std::string>>(opts->Args());
  Plan plan;
  std::vector<Error> errs;
  for (const std::string& input : fileOrDir) {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) {
      errs.push_back(PathError("stat", input, errno));
      continue;
    }
    errs.push_back(S_ISDIR(st.st_mode) ? planDir(input, args, {}, plan)
                                       : planFile(input, args, {}, plan));
  }
  errs.push_back(RunSequence(plan));
  return JoinErrors(std::move(errs));
}

Result<Plan> Exporter::ExportDir(const std::string& dirPath,
                                 const ArgList::Shared& args,
                                 const std::vector<std::string>& subDir) const {
  Result<Plan> r;
  r.err = planDir(dirPath, args, subDir, r.value);
  return r;
}

Result<Plan> Exporter::ExportFile(
    const std::string& filePath, const ArgList::Shared& args,
    const std::vector<std::string>& subDir) const {
  Result<Plan> r;
  r.err = planFile(filePath, args, subDir, r.value);
  return r;
}

Error Exporter::planDir(const std::string& dirPath, const ArgList::Shared& args,
                        const std::vector<std::string>& subDir,
                        Plan& plan) const {
  auto [entries, listErr] = readDir(dirPath);
  if (listErr) {
    return listErr;
  }
  const std::string base = CleanPath(dirPath);
  std::vector<Error> errs;
  for (const DirEntry& entry : entries) {
    const std::string path = ChildPath(base, entry.Name);
    if (entry.IsDir) {
      if (!opts->Recursive) {
        continue;
      }
      std::vector<std::string> sub = subDir;
      sub.push_back(entry.Name);
      errs.push_back(planDir(path, args, sub, plan));
    } else if (entry.Special) {
      errs.push_back(PathError("open", path, "not a regular file"));
    } else {
      errs.push_back(planFile(path, args, subDir, plan));
    }
  }
  return JoinErrors(std::move(errs));
}

Error Exporter::planFile(const std::string& filePath,
                         const ArgList::Shared& args,
                         const std::vector<std::string>& subDir,
                         Plan& plan) const {
  auto [file, openErr] = openFile(filePath);
  if (openErr) {
    return openErr;
  }
  if (!file) {
    return PathError("open", filePath,
                     "no stream");  // a hook that broke its contract
  }
  auto [pages, readErr] = Diagrams(*file);
  // Closing a file that was only read cannot lose anything.
  (void)file->Close();
  file.reset();
  if (readErr) {
    return readErr;
  }
  if (pages.empty()) {
    return Error();
  }

  const std::string outDirText = opts->OutDir();
  std::vector<std::string_view> dirElems = {outDirText};
  for (const std::string& s : subDir) {
    dirElems.push_back(s);
  }
  const auto outDir = std::make_shared<const std::string>(JoinPath(dirElems));

  const std::string_view last = LastElement(filePath);
  const std::string stem(
      last.substr(0, last.size() - Extension(filePath).size()));
  const std::string ext = opts->OutExt();
  const bool suffix = !(opts->RemovePageSuffix && pages.size() == 1);

  std::vector<std::string> tail = {"--export", PathArg(filePath)};
  if (opts->EnableXvfb) {
    tail.insert(tail.end(), {"--disable-gpu", "--headless", "--no-sandbox"});
  }
  const auto sharedTail =
      std::make_shared<const std::vector<std::string>>(std::move(tail));
  const std::string program = opts->App();

  std::vector<Error> errs;
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string fileName = stem;
    if (suffix) {
      fileName += '-';
      fileName += pages[i];
    }
    fileName += ext;
    if (ClimbsOut(fileName)) {
      errs.push_back(
          TextError("page " + Quote(pages[i]) + " of " + filePath +
                    ": output path " + Quote(*outDir + "/" + fileName) +
                    " lies outside the output folder " + Quote(*outDir)));
      continue;
    }
    std::string outPath = JoinPath(*outDir, fileName);
    // Only a page name with a slash puts its file below the file's folder.
    const bool ownDir = fileName.find('/') != std::string::npos;
    std::string pageDir = ownDir ? DirPath(outPath) : std::string();
    ArgList argList(args,
                    {"--page-index", std::to_string(i), "--output",
                     PathArg(std::move(outPath))},
                    sharedTail);
    Command cmd = NewCommand(program, std::move(argList),
                             plan.empty() ? nullptr : &plan.back());
    cmd.outputDir =
        !ownDir || pageDir == *outDir
            ? outDir
            : std::make_shared<const std::string>(std::move(pageDir));
    plan.push_back(std::move(cmd));
  }
  return JoinErrors(std::move(errs));
}

}  // namespace pagecast::drawio
