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

// Moves the commands of `from` to the end of `to`, giving back the memory
// of `from` as it goes, so that a plan is never held twice.
void Append(Plan& to, Plan&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  while (!from.empty()) {
    to.push_back(std::move(from.front()));
    from.pop_front();
  }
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
  const auto args = std::make_shared<const std::vector<std::string>>(opts->Args());
  Plan plan;
  std::vector<Error> errs;
  for (const std::string& input : fileOrDir) {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) {
      errs.push_back(PathError("stat", input, errno));
      continue;
    }
    auto [cmds, err] = S_ISDIR(st.st_mode) ? ExportDir(input, args, {})
                                           : ExportFile(input, args, {});
    Append(plan, std::move(cmds));
    errs.push_back(std::move(err));
  }
  errs.push_back(RunSequence(plan));
  return JoinErrors(std::move(errs));
}

Result<Plan> Exporter::ExportDir(const std::string& dirPath,
                                 const ArgList::Shared& args,
                                 const std::vector<std::string>& subDir) const {
  auto [entries, listErr] = readDir(dirPath);
  if (listErr) {
    return {{}, std::move(listErr)};
  }
  Plan plan;
  std::vector<Error> errs;
  for (const DirEntry& entry : entries) {
    const std::string path = JoinPath(dirPath, entry.Name);
    Result<Plan> r;
    if (entry.IsDir) {
      if (!opts->Recursive) {
        continue;
      }
      std::vector<std::string> sub = subDir;
      sub.push_back(entry.Name);
      r = ExportDir(path, args, sub);
    } else {
      r = ExportFile(path, args, subDir);
    }
    Append(plan, std::move(r.value));
    errs.push_back(std::move(r.err));
  }
  return {std::move(plan), JoinErrors(std::move(errs))};
}

Result<Plan> Exporter::ExportFile(const std::string& filePath,
                                  const ArgList::Shared& args,
                                  const std::vector<std::string>& subDir) const {
  auto [file, openErr] = openFile(filePath);
  if (openErr) {
    return {{}, std::move(openErr)};
  }
  auto [pages, readErr] = Diagrams(*file);
  // Closing a file that was only read cannot lose anything.
  (void)file->Close();
  file.reset();
  if (readErr) {
    return {{}, std::move(readErr)};
  }

  const std::string outDirText = opts->OutDir();
  std::vector<std::string_view> dirElems = {outDirText};
  for (const std::string& s : subDir) {
    dirElems.push_back(s);
  }
  const auto outDir = std::make_shared<const std::string>(JoinPath(dirElems));

  const std::string_view last = LastElement(filePath);
  const std::string stem(last.substr(0, last.size() - Extension(filePath).size()));
  const std::string ext = opts->OutExt();
  const bool suffix = !(opts->RemovePageSuffix && pages.size() == 1);

  std::vector<std::string> tail = {"--export", PathArg(filePath)};
  if (opts->EnableXvfb) {
    tail.insert(tail.end(), {"--disable-gpu", "--headless", "--no-sandbox"});
  }
  const auto sharedTail = std::make_shared<const std::vector<std::string>>(std::move(tail));
  const std::string program = opts->App();

  Plan plan;
  std::vector<Error> errs;
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string fileName = stem;
    if (suffix) {
      fileName += '-';
      fileName += pages[i];
    }
    fileName += ext;
    if (ClimbsOut(fileName)) {
      errs.push_back(TextError("page " + Quote(pages[i]) + " of " + filePath +
                               ": output path " + Quote(*outDir + "/" + fileName) +
                               " lies outside the output folder " +
                               Quote(*outDir)));
      continue;
    }
    std::string outPath = JoinPath(*outDir, fileName);
    std::string pageDir = DirPath(outPath);
    ArgList argList(args,
                    {"--page-index", std::to_string(i), "--output",
                     PathArg(std::move(outPath))},
                    sharedTail);
    Command cmd = NewCommand(program, std::move(argList),
                             plan.empty() ? nullptr : &plan.back());
    cmd.outputDir = pageDir == *outDir
                        ? outDir
                        : std::make_shared<const std::string>(std::move(pageDir));
    plan.push_back(std::move(cmd));
  }
  return {std::move(plan), JoinErrors(std::move(errs))};
}

}  // namespace pagecast::drawio
