// pagecast-plan's manifests in trees that change between builds, as real
// repositories do: files deleted, renamed and added again, a time stamp in
// the future, broken and stray files, a manifest under another name, and
// the shards of a batch manifest. After each step the build's status, the
// draw.io runs and the files on disk are held against a fresh plan.

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "cmd/pagecast-plan/path_filter.h"
#include "tests/plan_fixture.h"
#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;
using Outputs = std::multiset<std::string>;

class PlanTree : public plan_testing::Plan {
 protected:
  // The outputs a fresh plan of `args` asks for.
  std::set<std::string> Planned(const Strings& args) const {
    std::set<std::string> outs;
    for (const auto& line : plan_testing::ReadPlan(RunPlan(args).out)) {
      outs.insert(line.output);
    }
    return outs;
  }

  // Every output that a fresh plan of `args` asks for is on disk.
  void ExpectBuilt(const Strings& args) const {
    const std::set<std::string> planned = Planned(args);
    EXPECT_FALSE(planned.empty());
    for (const std::string& out : planned) {
      EXPECT_TRUE(fs::exists(work_ + "/" + out)) << out;
    }
  }

  // The files below the output folder.
  std::set<std::string> OnDisk(const std::string& dir = "export") const {
    std::set<std::string> files;
    if (fs::exists(work_ + "/" + dir)) {
      for (const auto& e :
           fs::recursive_directory_iterator(work_ + "/" + dir)) {
        if (e.is_regular_file()) {
          files.insert(fs::relative(e.path(), work_).string());
        }
      }
    }
    return files;
  }

  // Lets the clock of file times move on: the kernel dates files by its
  // tick, so a change right after a plan could carry the manifest's time,
  // which ninja does not take for newer.
  static void TickOver() { ::usleep(20 * 1000); }

  // How often ninja planned again in a build's output.
  static size_t Replans(const ProcessResult& r) {
    size_t n = 0;
    for (size_t at = 0;
         (at = r.out.find("plan build.ninja", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }
};

TEST_F(PlanTree, DeletedRenamedAndAddedFilesPlanAgain) {
  const Strings args = {"-r", "docs"};
  Write("docs/a.drawio", Doc({"P1", "P2"}));
  Write("docs/b.drawio", Doc({"Q"}));
  Write("docs/sub/c.drawio", Doc({"R"}));
  Manifest(args);
  auto r = Ninja();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Ran(), (Outputs{"export/a-P1.pdf", "export/a-P2.pdf",
                            "export/b-Q.pdf", "export/sub/c-R.pdf"}));
  ExpectBuilt(args);

  struct Step {
    const char* what;
    std::function<void()> change;
    Outputs runs;
  };
  const Step steps[] = {
      {"a deleted file", [&] { fs::remove(work_ + "/docs/b.drawio"); }, {}},
      {"a renamed file",
       [&] {
         fs::rename(work_ + "/docs/a.drawio", work_ + "/docs/renamed.drawio");
       },
       {"export/renamed-P1.pdf", "export/renamed-P2.pdf"}},
      {"the file added again",
       [&] {
         Write("docs/b.drawio", Doc({"Q", "Q2"}));
       },
       {"export/b-Q.pdf", "export/b-Q2.pdf"}},
      {"a deleted folder", [&] { fs::remove_all(work_ + "/docs/sub"); }, {}},
      {"the folder added again",
       [&] { Write("docs/sub/c.drawio", Doc({"R"})); },
       {"export/sub/c-R.pdf"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    TickOver();
    step.change();
    r = Ninja();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Replans(r), 1u) << r.out;
    EXPECT_EQ(Ran(), step.runs);
    ExpectBuilt(args);
    r = Ninja();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ninja: no work to do."), std::string::npos) << r.out;
    EXPECT_EQ(Ran(), Outputs{});
  }
  // The outputs of what is gone stay until cleandead, which removes exactly
  // those.
  EXPECT_TRUE(fs::exists(work_ + "/export/a-P1.pdf"));
  ASSERT_EQ(Ninja({"-t", "cleandead"}).status, 0);
  const std::set<std::string> planned = Planned(args);
  EXPECT_EQ(OnDisk(), planned);

  // A named file that goes and comes back.
  const Strings named = {"-o", "named", "docs/b.drawio"};
  Manifest(named);
  ASSERT_EQ(Ninja().status, 0);
  EXPECT_EQ(Ran(), (Outputs{"named/b-Q.pdf", "named/b-Q2.pdf"}));
  TickOver();
  fs::remove(work_ + "/docs/b.drawio");
  r = Ninja();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\nstat docs/b.drawio: no such file or directory\n"),
            std::string::npos)
      << r.out;
  TickOver();
  Write("docs/b.drawio", Doc({"Q"}));
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Ran(), Outputs{"named/b-Q.pdf"});
}

TEST_F(PlanTree, AFileDatedInTheFutureDoesNotKeepThePlanDirty) {
  const Strings args = {"docs"};
  Write("docs/a.drawio", Doc({"P"}));
  Write("docs/b.drawio", Doc({"Q"}));
  Manifest(args);
  ASSERT_EQ(Ninja().status, 0);
  Ran();
  const auto future =
      fs::file_time_type::clock::now() + std::chrono::seconds(30);
  fs::last_write_time(work_ + "/docs/a.drawio", future);
  auto r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Replans(r), 1u) << r.out;
  EXPECT_EQ(Ran(), Outputs{"export/a-P.pdf"});
  EXPECT_GE(fs::last_write_time(work_ + "/build.ninja"), future);
  // The page of the future file may run again; the plan stays clean.
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Replans(r), 0u) << r.out;
  for (const std::string& out : Ran()) {
    EXPECT_EQ(out, "export/a-P.pdf");
  }
  ExpectBuilt(args);

  // The same for a manifest printed to standard output and a future folder.
  fs::last_write_time(work_ + "/docs", future + std::chrono::seconds(1));
  r = RunIn({"/bin/sh", "-c",
             std::string(PAGECAST_PLAN) + " --ninja docs > build.ninja"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(fs::last_write_time(work_ + "/build.ninja"),
            future + std::chrono::seconds(1));
  // ninja's log still has the manifest from before: it may plan once more.
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LE(Replans(r), 1u) << r.out;
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Replans(r), 0u) << r.out;
}

TEST_F(PlanTree, BrokenFilesFailTheirOwnEdgeUntilMended) {
  const Strings args = {"docs"};
  Write("docs/good.drawio", Doc({"G1", "G2"}));
  Write("docs/cut.drawio", "<mxfile><diagram name='C'>");
  Write("docs/notes.txt", "not a diagram");
  Write("docs/out.drawio", Doc({"fine", "../../../q"}));
  // Names that the shell and ninja would read otherwise.
  Write("docs/it's $(x) `y` $$ | #.txt", "");
  Write("docs/new\nline.txt", "");
  Manifest(args);  // planned, though files failed
  auto r = Ninja({"-k", "0"});
  EXPECT_EQ(r.status, 1);
  // Every good page, the good page of a file with a refused one too.
  EXPECT_EQ(Ran(), (Outputs{"export/good-G1.pdf", "export/good-G2.pdf",
                            "export/out-fine.pdf"}));
  ExpectBuilt(args);
  // Every bad file, with pagecast's message.
  for (const char* line :
       {"docs/cut.drawio: EOF", "docs/notes.txt: Invalid xml",
        "docs/it's $(x) `y` $$ | #.txt: Invalid xml",
        "\"docs/new\\nline.txt: Invalid xml\"",
        "page \"../../../q\" of docs/out.drawio: output path "
        "\"export/out-../../../q.pdf\" lies outside the output folder "
        "\"export\""}) {
    EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos)
        << line << "\n"
        << r.out;
  }
  // pagecast says the same of the same tree.
  const auto direct = Run({"-o", "direct", "docs"}, {"FAKE_DRAWIO_WRITE=1"});
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.err,
            "Error: EOF\nInvalid xml\nInvalid xml\nInvalid xml\npage "
            "\"../../../q\" of docs/out.drawio: "
            "output path \"direct/out-../../../q.pdf\" lies outside the "
            "output folder \"direct\"\n");
  Ran();

  // Again: nothing to run, every failure again.
  r = Ninja({"-k", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Replans(r), 0u) << r.out;
  EXPECT_EQ(Ran(), Outputs{});
  EXPECT_NE(r.out.find("docs/cut.drawio: EOF"), std::string::npos) << r.out;

  TickOver();
  // Mended files build without a step by hand.
  Write("docs/cut.drawio", Doc({"C"}));
  Write("docs/out.drawio", Doc({"fine", "q"}));
  fs::remove(work_ + "/docs/notes.txt");
  fs::remove(work_ + "/docs/it's $(x) `y` $$ | #.txt");
  fs::remove(work_ + "/docs/new\nline.txt");
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Ran(), (Outputs{"export/cut-C.pdf", "export/out-fine.pdf",
                            "export/out-q.pdf"}));
  ExpectBuilt(args);
  EXPECT_EQ(Ninja().status, 0);
  EXPECT_EQ(Ran(), Outputs{});
}

TEST_F(PlanTree, JsonErrorRecordsNameTheFileAndThePage) {
  Write("docs/good.drawio", Doc({"G"}));
  Write("docs/cut.drawio", "<mxfile><diagram name='C'>");
  Write("docs/notes \xff.txt", "not a diagram");
  Write("docs/out.drawio", Doc({"fine", "../../../q", "../../../../s"}));
  const Strings args = {"docs", "missing.drawio"};
  const auto r = RunPlan(args);
  EXPECT_EQ(r.status, 1);
  // The report on standard error stays pagecast's, word for word.
  const auto direct = Run({"docs", "missing.drawio"}, {"FAKE_DRAWIO_WRITE=1"});
  EXPECT_EQ(r.err, direct.err);
  EXPECT_EQ(r.err.substr(0, 17), "Error: EOF\nInvali");
  // The records name the file, and the page where one page failed; the
  // plan's lines are all there besides.
  EXPECT_EQ(
      plan_testing::ReadPlanErrors(r.out),
      (Strings{"docs/cut.drawio|||EOF", "docs/notes \xff.txt|||Invalid xml",
               "docs/out.drawio|1|../../../q|page \"../../../q\" of "
               "docs/out.drawio: output path "
               "\"export/out-../../../q.pdf\" lies outside the "
               "output folder \"export\"",
               "docs/out.drawio|2|../../../../s|page \"../../../../s\" "
               "of docs/out.drawio: output path "
               "\"export/out-../../../../s.pdf\" lies outside the "
               "output folder \"export\"",
               "missing.drawio|||stat missing.drawio: no such file or "
               "directory"}));
  std::set<std::string> outputs;
  for (const auto& line : plan_testing::ReadPlan(r.out)) {
    outputs.insert(line.output);
  }
  EXPECT_EQ(outputs, (std::set<std::string>{"export/good-G.pdf",
                                            "export/out-fine.pdf"}));
  // -I keeps the records and ends well; other shards name no failure.
  Strings ignoring = {"-I"};
  ignoring.insert(ignoring.end(), args.begin(), args.end());
  const auto ignored = RunPlan(ignoring);
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(plan_testing::ReadPlanErrors(ignored.out).size(), 5u);
  Strings second = {"--shard", "2/2"};
  second.insert(second.end(), args.begin(), args.end());
  EXPECT_EQ(plan_testing::ReadPlanErrors(RunPlan(second).out), Strings{});
}

TEST_F(PlanTree, LinkPagesShowEveryPageUnderItsName) {
  Write("docs/arch.drawio",
        Doc({"Over view", "A &amp; B &lt;c&gt;", "[x] #1 *b* _u_ `c` \\"}));
  Write("docs/sub/net #2 (v).drawio", Doc({"N"}));
  Write("site/README.md", "# site\n");
  const Strings args = {
      "-f",  "svg", "-r", "--exclude", "*.md", "--index", "site/diagrams.md",
      "docs"};
  auto r = RunPlan(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Relative to the page's folder, every image is a planned output.
  const Strings shown = {
      "h1 Diagrams",
      "h2 ../docs/arch.drawio",
      "h3 Over view",
      "img Over view|../export/arch-Over view.svg",
      "h3 A & B <c>",
      "img A & B <c>|../export/arch-A &amp; B &lt;c&gt;.svg",
      "h3 [x] #1 *b* _u_ `c` \\",
      "img [x] #1 *b* _u_ `c` \\|../export/arch-[x] #1 *b* _u_ `c` \\.svg",
      "h2 ../docs/sub/net #2 (v).drawio",
      "h3 N",
      "img N|../export/sub/net #2 (v)-N.svg"};
  std::set<std::string> images;
  for (const std::string& line : shown) {
    if (line.starts_with("img ")) {
      images.insert(fs::path("site/" + line.substr(line.find('|') + 1))
                        .lexically_normal());
    }
  }
  EXPECT_EQ(images, Planned(args));

  // Read as a user's Markdown reads it: Debian's Python-Markdown.
  const std::string python = "/usr/bin/python3";
  if (RunIn({python, "-c", "import markdown"}).status != 0) {
    PAGECAST_SKIP_UNLESS_CI(
        "no Python-Markdown (Debian package python3-markdown)");
  }
  const std::string reader = PAGECAST_TEST_DATA "/read_link_page.py";
  r = RunIn({python, reader, "site/diagrams.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const std::string& line : shown) {
    want += line + "\n";
  }
  EXPECT_EQ(r.out, want);

  // The manifest writes it again when the plan changes, and when it is
  // gone.
  Manifest(args);
  EXPECT_EQ(Ninja().status, 0);
  Ran();
  TickOver();
  Write("docs/sub/net #2 (v).drawio", Doc({"N", "M"}));
  EXPECT_EQ(Ninja().status, 0);
  r = RunIn({python, reader, "site/diagrams.md"});
  EXPECT_NE(r.out.find("img M|../export/sub/net #2 (v)-M.svg\n"),
            std::string::npos)
      << r.out;
  fs::remove(work_ + "/site/diagrams.md");
  EXPECT_EQ(Ninja().status, 0);
  EXPECT_TRUE(fs::exists(work_ + "/site/diagrams.md"));

  // AsciiDoc: the same images; names in passthroughs and references.
  r = RunPlan({"-f", "svg", "-r", "--exclude", "*.md", "--index",
               "site/diagrams.adoc", "docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string adoc = testing::ReadFile(work_ + "/site/diagrams.adoc");
  for (const char* line :
       {"= Diagrams\n", "\n== pass:c[../docs/arch.drawio]\n",
        "\n=== pass:c[A & B <c>]\n",
        "\nimage::../export/arch-A%20%26amp%3B%20B%20%26lt%3Bc%26gt%3B.svg"
        "[alt=\"A &amp; B &lt;c&gt;\"]\n",
        "\n=== pass:c[[x\\] #1 *b* _u_ `c` \\ ]\n"}) {
    EXPECT_NE(adoc.find(line), std::string::npos) << line << adoc;
  }

  // Any other extension is a bad command line.
  r = RunPlan({"--index", "site/diagrams.txt", "docs"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "invalid value \"site/diagrams.txt\" for flag -index: want a .md, "
            ".markdown, .adoc or .asciidoc file");
}

TEST_F(PlanTree, LinkPagesTakeTheirFormatByNameBeforeTheFile) {
  Write("docs/arch.drawio", Doc({"Over view"}));
  Write("site/README.md", "# site\n");
  // The options after FILE are still options, and FILE's extension does
  // not decide the format.
  auto r = RunPlan({"--index", "md", "site/diagrams.txt", "-f", "svg", "docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"output\":\"export/arch-Over view.svg\""),
            std::string::npos)
      << r.out;
  const std::string python = "/usr/bin/python3";
  if (RunIn({python, "-c", "import markdown"}).status == 0) {
    r = RunIn(
        {python, PAGECAST_TEST_DATA "/read_link_page.py", "site/diagrams.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "h1 Diagrams\nh2 ../docs/arch.drawio\nh3 Over view\n"
              "img Over view|../export/arch-Over view.svg\n");
  }
  for (const Strings& args :
       {Strings{"-index", "adoc", "site/diagrams.md", "docs"},
        Strings{"--index=adoc", "site/diagrams.md", "docs"}}) {
    SCOPED_TRACE(args[0]);
    fs::remove(work_ + "/site/diagrams.md");
    r = RunPlan(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string adoc = testing::ReadFile(work_ + "/site/diagrams.md");
    EXPECT_EQ(adoc.rfind("= Diagrams\n", 0), 0u) << adoc;
    EXPECT_NE(adoc.find("\nimage::../export/arch-Over%20view.pdf"),
              std::string::npos)
        << adoc;
  }
}

TEST_F(PlanTree, StrayFilesWithAndWithoutTheFilters) {
  Write("repo/README.md", "# docs\n");
  Write("repo/.git/HEAD", "ref: refs/heads/main\n");
  Write("repo/.git/objects/ab/cdef", "x\x9c binary");
  Write("repo/arch.drawio", Doc({"A"}));
  Write("repo/arch.drawio~", Doc({"old"}));
  Write("repo/sub/net.drawio", Doc({"N"}));
  Write("repo/archive/old.drawio", Doc({"O"}));

  // Without filters pagecast-plan plans what pagecast plans: every file.
  const auto all = RunPlan({"-r", "repo"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, "Error: Invalid xml\nInvalid xml\nInvalid xml\n");
  const auto direct =
      Run({"-o", "direct", "-r", "repo"}, {"FAKE_DRAWIO_WRITE=1"});
  EXPECT_EQ(direct.err, all.err);
  std::set<std::string> inputs;
  for (const auto& line : plan_testing::ReadPlan(all.out)) {
    inputs.insert(line.input);
  }
  EXPECT_EQ(inputs, (std::set<std::string>{
                        "repo/arch.drawio", "repo/arch.drawio~",
                        "repo/archive/old.drawio", "repo/sub/net.drawio"}));
  Ran();

  struct Case {
    Strings filters;
    std::set<std::string> inputs;
  };
  const Case cases[] = {
      {{"--include", "*.drawio"},
       {"repo/arch.drawio", "repo/archive/old.drawio", "repo/sub/net.drawio"}},
      // An excluded folder is not entered: "archive" does not match the
      // path of the file in it.
      {{"--exclude", ".git", "--exclude", "*~", "--exclude", "README.md",
        "--exclude", "archive"},
       {"repo/arch.drawio", "repo/sub/net.drawio"}},
      {{"--include=*.drawio", "--include", "*/net.*", "--exclude", "sub/*"},
       {"repo/arch.drawio", "repo/archive/old.drawio"}},
      {{"--exclude", "*"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters[1]);
    Strings args = c.filters;
    args.insert(args.end(), {"-r", "repo"});
    const auto r = RunPlan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> got;
    for (const auto& line : plan_testing::ReadPlan(r.out)) {
      got.insert(line.input);
    }
    EXPECT_EQ(got, c.inputs);
  }
  // A named file is planned whatever the filters say.
  auto r = RunPlan({"--include", "*.drawio", "-r", "repo", "repo/README.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid xml\n");
  // pagecast has no filters.
  r = Run({"--include", "*.drawio", "repo"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "flag provided but not defined: -include");

  // With the filters a repository root builds, and what they leave out is
  // not watched: a commit does not make ninja plan again.
  const Strings filtered = {"--exclude", ".git",     "--exclude", "*~",
                            "--include", "*.drawio", "-r",        "repo"};
  Manifest(filtered);
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Ran(), (Outputs{"export/arch-A.pdf", "export/archive/old-O.pdf",
                            "export/sub/net-N.pdf"}));
  EXPECT_EQ(OnDisk(), Planned(filtered));
  TickOver();
  Write("repo/.git/HEAD", "ref: refs/heads/other\n");
  Write("repo/.git/objects/ab/0123", "x");
  Write("repo/README.md", "# more docs\n");
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ninja: no work to do."), std::string::npos) << r.out;
  // Without them the stray files fail the build, and the diagrams build.
  Manifest({"-o", "all", "-r", "repo"});
  r = Ninja({"-k", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("repo/.git/objects/ab/cdef: Invalid xml"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Ran().size(), 4u);
}

TEST_F(PlanTree, AManifestUnderAnotherNameRewritesItself) {
  Write("docs/a.drawio", Doc({"P"}));
  Write("build.ninja", "# another project's manifest\n");
  Manifest({"--batch", "docs"}, "batch.ninja");
  auto r = Ninja({"-f", "batch.ninja"});
  ASSERT_EQ(r.status, 0) << r.out;
  TickOver();
  Write("docs/a.drawio", Doc({"P", "P2"}));
  r = Ninja({"-f", "batch.ninja"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("plan batch.ninja"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(work_ + "/build.ninja"), "# another project's manifest\n");
  EXPECT_NE(ReadFile(work_ + "/batch.ninja").find("export/a-P2.pdf"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(work_ + "/export/a-P2.pdf"));
  r = Ninja({"-f", "batch.ninja"});
  EXPECT_NE(r.out.find("ninja: no work to do."), std::string::npos) << r.out;

  // In a folder of its own, run from here.
  tmp_.Mkdir("work/out");
  Manifest({"docs"}, "out/x.ninja");
  r = Ninja({"-f", "out/x.ninja"});
  EXPECT_EQ(r.status, 0) << r.out;
  TickOver();
  Write("docs/b.drawio", Doc({"B"}));
  r = Ninja({"-f", "out/x.ninja"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("plan out/x.ninja"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(work_ + "/export/b-B.pdf"));

  // A manifest that cannot be written is said so, and leaves nothing.
  r = RunPlan({"--manifest", "gone/x.ninja", "docs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pagecast-plan: create gone/x.ninja.tmp.", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find(": no such file or directory\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/gone"));

  // Standard output is build.ninja, or the name is asked for.
  const std::string plan = PAGECAST_PLAN;
  for (const std::string& line :
       {plan + " --ninja docs > other.ninja", plan + " --ninja docs | cat",
        "cd out && " + plan + " --ninja ../docs > ../build.ninja"}) {
    SCOPED_TRACE(line);
    r = RunIn({"/bin/bash", "-o", "pipefail", "-c", line});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "the manifest's name is not known: standard output is not the "
              "file build.ninja of this folder; write the manifest with "
              "-manifest FILE");
    EXPECT_EQ(r.out, "");
  }
  r = RunIn({"/bin/sh", "-c", plan + " --ninja docs > build.ninja"});
  EXPECT_EQ(r.status, 0) << r.err;
  Ran();
  TickOver();
  Write("docs/c.drawio", Doc({"C"}));
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Replans(r), 1u) << r.out;
  EXPECT_EQ(Ran(), Outputs{"export/c-C.pdf"});
  EXPECT_FALSE(fs::exists(work_ + "/build.ninja.tmp"));
}

TEST_F(PlanTree, ShardsOfABatchManifestPartitionTheFiles) {
  const Strings env = {"PAGECAST_DRAWIO=" + bin_ + "/drawio",
                       "PAGECAST_DRAWIO_PAGE_BASE=0"};
  const std::vector<size_t> pages = {3, 1, 2, 4, 1, 2, 3};
  std::vector<std::string> files;
  for (size_t f = 0; f < pages.size(); ++f) {
    Strings names;
    for (size_t p = 0; p < pages[f]; ++p) {
      names.push_back("p" + std::to_string(p));
    }
    files.push_back("d/f" + std::to_string(f) + ".drawio");
    Write(files.back(), Doc(names));
  }
  constexpr size_t kShards = 3;
  std::map<std::string, size_t> shardOf;  // input file: its shard
  size_t outputs = 0;
  for (size_t i = 1; i <= kShards; ++i) {
    SCOPED_TRACE(i);
    const std::string shard = std::to_string(i) + "/" + std::to_string(kShards);
    const std::string manifest = "shard" + std::to_string(i) + ".ninja";
    Manifest({"--batch", "--shard", shard, "d"}, manifest);
    const auto r = Ninja({"-f", manifest}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One start per file, and every page of the file from it.
    const auto starts = Records();
    fs::remove(log_);
    std::set<std::string> started;
    for (const auto& plan : plan_testing::ReadPlan(
             RunPlan({"--batch", "--shard", shard, "d"}).out)) {
      const auto [it, fresh] = shardOf.emplace(plan.input, i);
      EXPECT_EQ(it->second, i) << plan.input << " is in two shards";
      started.insert(plan.input);
      EXPECT_TRUE(fs::exists(work_ + "/" + plan.output)) << plan.output;
      ++outputs;
    }
    EXPECT_EQ(starts.size(), started.size());
  }
  // File k went to shard (k mod N) + 1, and every page was built once.
  ASSERT_EQ(shardOf.size(), files.size());
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(shardOf[files[k]], k % kShards + 1) << files[k];
  }
  size_t total = 0;
  for (size_t n : pages) {
    total += n;
  }
  EXPECT_EQ(outputs, total);
  EXPECT_EQ(OnDisk().size(), total);

  // Without --batch the shards are counted by command, as before.
  const auto second =
      plan_testing::ReadPlan(RunPlan({"--shard", "2/3", "d"}).out);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].input, "d/f0.drawio");
  EXPECT_EQ(second[0].page, 1u);
}

TEST(PathFilter, MatchesPathsBelowTheNamedFolder) {
  struct Case {
    Strings include, exclude;
    std::string path;
    bool isDir;
    bool plans;
  };
  const Case cases[] = {
      {{}, {}, "README.md", false, true},
      {{"*.drawio"}, {}, "a.drawio", false, true},
      {{"*.drawio"}, {}, "sub/deep/a.drawio", false, true},  // "*" takes "/"
      {{"*.drawio"}, {}, "README.md", false, false},
      {{"*.drawio"}, {}, "a.drawio~", false, false},
      {{"*.drawio"}, {}, "sub", true, true},  // folders are entered
      {{"*.drawio"}, {}, ".hidden.drawio", false, true},
      {{}, {".git"}, ".git", true, false},
      {{}, {".git"}, "sub/.git", true, true},
      {{}, {"*/.git", ".git"}, "sub/.git", true, false},
      {{}, {"archive/*"}, "archive/old.drawio", false, false},
      {{}, {"archive/*"}, "archive", true, true},
      {{"*.drawio"}, {"*~"}, "x.drawio~", false, false},
      {{"a?.drawio", "[bc].drawio"}, {}, "ab.drawio", false, true},
      {{"a?.drawio", "[bc].drawio"}, {}, "c.drawio", false, true},
      {{"a?.drawio", "[bc].drawio"}, {}, "d.drawio", false, false},
      {{"*.drawio"}, {"*.drawio"}, "a.drawio", false, false},  // exclude wins
  };
  for (const Case& c : cases) {
    const plan::PathFilter f{c.include, c.exclude};
    EXPECT_EQ(f.Plans(c.path, c.isDir), c.plans) << c.path;
  }
  EXPECT_TRUE(plan::PathFilter{}.Empty());
}

}  // namespace
}  // namespace pagecast
