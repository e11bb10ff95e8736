#include "drawio/export.h"

#include <optional>

#include "drawio/path.h"
#include "drawio/quote.h"

namespace pagecast::drawio {

namespace {

// draw.io would read a relative path that begins with "-" as an option.
std::string PathArg(std::string path) {
  // The empty test comes first because front() needs a character. "-a.drawio" becomes
  // "./-a.drawio", while "/tmp/-a" passes unchanged.
  if (path.empty() || path.front() != '-') {
    return path;
  }
  std::string arg = "./";
  arg += path;
  return arg;
}

// Judges the text alone, without touching the disk. Stem "a" with page "/../../x" gives
// "a-/../../x.png", which cleans to "../x.png" and is refused; "a-b/../c.png" cleans to "c.png"
// and passes.
bool ClimbsOut(std::string_view fileName) {
  if (fileName.find('/') == std::string_view::npos) {
    return fileName == "..";  // one element cleans to itself, or to "." or ".."
  }
  const std::string clean = CleanPath(fileName);
  // The slash in "../" matters: a folder whose name merely starts with two dots, as in "..a/b",
  // stays inside.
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
  // "." and "/" are the clean folders that plain joining would spoil, giving "./a" and "//a"
  // instead of "a" and "/a".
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

// `err`, after telling the plan-walk hook that `path` failed with it.
Error Noted(const Options& opts, const std::string& path, Error err) {
  if (err && opts.planFailed) {
    opts.planFailed(path, err);
  }
  return err;
}

// The path of entry `name` below the folder named on the command line.
std::string RelativePath(const std::vector<std::string>& subDir,
                         const std::string& name) {
  std::string rel;
  for (const std::string& s : subDir) {
    rel += s;
    rel += '/';
  }
  rel += name;
  return rel;
}

}  // namespace

// What stays the same through one planning walk: the common draw.io
// arguments, and the output folder's identity when it exists already.
struct Exporter::Walk {
  SharedArgs args;
  std::optional<FileStatus> outDir;
};

Exporter NewWithOptions(const Options& opts) {
  Exporter ex;
  ex.opts = &opts;
  ex.openFile = opts.openFile ? opts.openFile : OpenFileFunc(OpenOsFile);
  ex.readDir = opts.readDir ? opts.readDir : ReadDirFunc(ReadOsDir);
  ex.statPath = StatOsPath;
  return ex;
}

Error Exporter::Export(const std::vector<std::string>& fileOrDir) const {
  auto [plan, planErr] = PlanAll(fileOrDir);
  // Runs whatever was planned even when planErr is set, so one unreadable input does not hold back
  // the others.
  Error runErr = RunSequence(plan);
  return JoinErrors({std::move(planErr), std::move(runErr)});
}

Result<Plan> Exporter::PlanAll(
    const std::vector<std::string>& fileOrDir) const {
  Walk walk;
  walk.args = std::make_shared<const std::vector<std::string>>(opts->Args());
  if (opts->Recursive) {
    // A scan that reaches the output folder would read the previous run's
    // outputs as inputs.
    if (auto [st, err] = statPath(opts->OutDir()); !err && st.IsDir) {
      walk.outDir = st;
    }
  }
  Result<Plan> r;
  std::vector<Error> errs;
  for (const std::string& input : fileOrDir) {
    auto [st, statErr] = statPath(input);
    if (statErr) {
      errs.push_back(Noted(*opts, input, std::move(statErr)));
      continue;
    }
    errs.push_back(st.IsDir ? planDir(walk, input, {}, r.value)
                            : planFile(walk, input, {}, r.value));
  }
  r.err = JoinErrors(std::move(errs));
  return r;
}

Result<Plan> Exporter::ExportDir(const std::string& dirPath,
                                 const SharedArgs& args,
                                 const std::vector<std::string>& subDir) const {
  Result<Plan> r;
  // With nullopt this walk skips no folder, even with Recursive; only PlanAll looks up the output
  // folder.
  r.err = planDir(Walk{args, std::nullopt}, dirPath, subDir, r.value);
  return r;
}

Result<Plan> Exporter::ExportFile(
    const std::string& filePath, const SharedArgs& args,
    const std::vector<std::string>& subDir) const {
  Result<Plan> r;
  r.err = planFile(Walk{args, std::nullopt}, filePath, subDir, r.value);
  return r;
}

Error Exporter::planDir(const Walk& walk, const std::string& dirPath,
                        const std::vector<std::string>& subDir,
                        Plan& plan) const {
  auto [entries, listErr] = readDir(dirPath);
  if (listErr) {
    return Noted(*opts, dirPath, std::move(listErr));
  }
  const std::string base = CleanPath(dirPath);
  std::vector<Error> errs;
  for (const DirEntry& entry : entries) {
    if (entry.IsDir && !opts->Recursive) {
      continue;
    }
    if (opts->planEntry &&
        !opts->planEntry(RelativePath(subDir, entry.Name), entry.IsDir)) {
      continue;
    }
    const std::string path = ChildPath(base, entry.Name);
    if (entry.IsDir) {
      if (walk.outDir) {
        if (auto [st, err] = statPath(path);
            !err && st.SameFile(*walk.outDir)) {
          continue;
        }
      }
      std::vector<std::string> sub = subDir;
      sub.push_back(entry.Name);
      errs.push_back(planDir(walk, path, sub, plan));
    } else if (entry.Special) {
      errs.push_back(
          Noted(*opts, path, PathError("open", path, "not a regular file")));
    } else {
      errs.push_back(planFile(walk, path, subDir, plan));
    }
  }
  return JoinErrors(std::move(errs));
}

Error Exporter::planFile(const Walk& walk, const std::string& filePath,
                         const std::vector<std::string>& subDir,
                         Plan& plan) const {
  auto [file, openErr] = openFile(filePath);
  if (openErr) {
    return Noted(*opts, filePath, std::move(openErr));
  }
  if (!file) {
    return Noted(*opts, filePath,
                 PathError("open", filePath,
                           "no stream"));  // a hook that broke its contract
  }
  auto [pages, readErr] = Diagrams(*file);
  // Closing a file that was only read cannot lose anything.
  (void)file->Close();
  file.reset();
  if (readErr) {
    return Noted(*opts, filePath, std::move(readErr));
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

  auto parts = std::make_shared<PlannedFile>();
  parts->Input = filePath;
  parts->Head = walk.args;
  parts->Tail = {"--export", PathArg(filePath)};
  if (opts->EnableXvfb) {
    parts->Tail.insert(parts->Tail.end(),
                       {"--disable-gpu", "--headless", "--no-sandbox"});
  }
  const std::shared_ptr<const PlannedFile> shared = std::move(parts);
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
      errs.push_back(Error::Of(
          PageErr{i, pages[i],
                  "page " + Quote(pages[i]) + " of " + filePath +
                      ": output path " + Quote(*outDir + "/" + fileName) +
                      " lies outside the output folder " + Quote(*outDir)}));
      continue;
    }
    // Only a page name with a slash puts its file below the file's folder.
    const bool ownDir = fileName.find('/') != std::string::npos;
    std::string outPath =
        ownDir ? JoinPath(*outDir, fileName) : ChildPath(*outDir, fileName);
    std::string pageDir = ownDir ? DirPath(outPath) : std::string();
    plan.AddPage(shared, program, i, std::move(pages[i]),
                 PathArg(std::move(outPath)),
                 !ownDir || pageDir == *outDir
                     ? outDir
                     : std::make_shared<const std::string>(std::move(pageDir)));
  }
  return Noted(*opts, filePath, JoinErrors(std::move(errs)));
}

}  // namespace pagecast::drawio
