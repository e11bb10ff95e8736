/*
 * Checks how input files and folders become an ordered plan of draw.io commands, using folders and
 * files held in memory. A test sets opts_, fills fs_ and then plans. The helpers build a new
 * Exporter for each call, so options may change between two calls in one test. Most checks read
 * arguments by position, which shifts when a format or Xvfb is set. The later fixture goes through
 * PlanAll and Export, which take a list of inputs and also need the stat hook.
 */
#include "drawio/export.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::MemFs;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

std::vector<Command> Commands(const Plan& plan) {
  std::vector<Command> out;
  for (size_t i = 0; i < plan.size(); ++i) {
    out.push_back(plan.CommandAt(i));
  }
  return out;
}

// A command as one line: the program, then each argument in <>.
std::string Line(const Command& c) {
  // The brackets show where each argument begins and ends, so one with a space cannot pass for
  // two.
  std::string s = c.Program;
  for (const std::string& a : c.Args) {
    s += " <" + a + ">";
  }
  return s;
}
Strings Lines(const Plan& plan) {
  Strings out;
  for (const Command& c : Commands(plan)) {
    out.push_back(Line(c));
  }
  return out;
}

class PlannerTest : public ::testing::Test {
 protected:
  Result<Plan> PlanDir(const std::string& dir) {
    // Installing changes opts_, so it has to come before the Exporter is built from them.
    fs_.Install(opts_);
    const Exporter ex = NewWithOptions(opts_);
    return ex.ExportDir(dir, std::make_shared<const Strings>(opts_.Args()), {});
  }
  Result<Plan> PlanFile(const std::string& file) {
    fs_.Install(opts_);
    const Exporter ex = NewWithOptions(opts_);
    return ex.ExportFile(file, std::make_shared<const Strings>(opts_.Args()),
                         {});
  }
  static std::string Doc(const Strings& pages) {
    return testing::DiagramDoc(pages);
  }

  // No program can be found here, so results do not depend on what the machine has installed.
  // Planning still works: a failed lookup is kept in the command and is not a planning error.
  ScopedEnv path_{"PATH", "/nonexistent"};
  Options opts_;
  MemFs fs_;
};

TEST_F(PlannerTest, MirrorsSubFoldersWithXvfbArguments) {
  opts_.Recursive = true;
  opts_.EnableXvfb = true;
  ASSERT_FALSE(opts_.Format.Set("png"));
  fs_.Dir("docs", {{"a.drawio", false}, {"net", true}});
  fs_.Dir("docs/net", {{"b.drawio", false}});
  fs_.File("docs/a.drawio", Doc({"Page-1", "Page-2"}));
  fs_.File("docs/net/b.drawio", Doc({"Main"}));
  const std::string tail = " <--disable-gpu> <--headless> <--no-sandbox>";
  // With Xvfb on, xvfb-run becomes the program and drawio one of its arguments. The flags in tail
  // come last, after the input file.
  const std::string head = "xvfb-run <-a> <-l> <drawio> <--format> <png>";
  auto [plan, err] = PlanDir("docs");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(
      Lines(plan),
      (Strings{head +
                   " <--page-index> <0> <--output> <export/a-Page-1.png> "
                   "<--export> <docs/a.drawio>" +
                   tail,
               head +
                   " <--page-index> <1> <--output> <export/a-Page-2.png> "
                   "<--export> <docs/a.drawio>" +
                   tail,
               head +
                   " <--page-index> <0> <--output> <export/net/b-Main.png> "
                   "<--export> <docs/net/b.drawio>" +
                   tail}));
  ASSERT_EQ(plan.size(), 3u);
  // The folder belongs to the page's command, so a page from docs/net gets export/net. The input
  // folder's own name is not mirrored.
  EXPECT_EQ(plan.CommandAt(0).OutputDir, "export");
  EXPECT_EQ(plan.CommandAt(2).OutputDir, "export/net");
  EXPECT_EQ(plan.CommandAt(0).LookupError.Text(),
            "exec: \"xvfb-run\": executable file not found in $PATH");

  // The suffix goes only where a file has a single page. The two pages of a.drawio keep theirs, as
  // they would otherwise share one path.
  opts_.RemovePageSuffix = true;
  auto [without, err2] = PlanDir("docs");
  EXPECT_FALSE(err2);
  ASSERT_EQ(without.size(), 3u);
  // Position 8 follows -a, -l, drawio, --format, png, --page-index, the index and --output.
  EXPECT_EQ(without.CommandAt(0).Args.at(8), "export/a-Page-1.png");
  EXPECT_EQ(without.CommandAt(2).Args.at(8), "export/net/b.png");

  opts_.Recursive = false;
  auto [flat, err3] = PlanDir("docs");
  EXPECT_FALSE(err3);
  EXPECT_EQ(flat.size(), 2u) << "sub-folders are skipped without a word";
}

TEST_F(PlannerTest, DeepMirrorIsDepthFirst) {
  opts_.Recursive = true;
  // A sub-folder is planned completely when its turn comes in the listing. So a, with b before x
  // inside it, comes ahead of m.drawio, and z comes last.
  fs_.Dir("in", {{"a", true}, {"m.drawio", false}, {"z", true}});
  fs_.Dir("in/a", {{"b", true}, {"x.drawio", false}});
  fs_.Dir("in/a/b", {{"y.drawio", false}});
  fs_.Dir("in/z", {{"w.drawio", false}});
  for (const char* f :
       {"in/m.drawio", "in/a/x.drawio", "in/a/b/y.drawio", "in/z/w.drawio"}) {
    fs_.File(f, Doc({"P"}));
  }
  auto [plan, err] = PlanDir("in");
  EXPECT_FALSE(err);
  Strings outputs;
  for (const Command& c : Commands(plan)) {
    // No format is set, so the arguments begin with --page-index and the output path is at
    // position 3.
    outputs.push_back(c.Args.at(3));
  }
  EXPECT_EQ(outputs, (Strings{"export/a/b/y-P.pdf", "export/a/x-P.pdf",
                              "export/m-P.pdf", "export/z/w-P.pdf"}));
}

TEST_F(PlannerTest, OutputNames) {
  struct Case {
    const char* file;
    std::string doc;
    Strings outputs;
  };
  // Only the last extension is cut, so x.tar.drawio gives x.tar and .drawio gives an empty stem.
  // Page names go in as written in the file, with entities left undecoded, and a name used twice
  // gives the same path twice. For "../../q" the path is export/a-../../q.pdf: "a-.." is an
  // ordinary folder name, the next ".." cancels it, and export/q.pdf remains.
  const Case cases[] = {
      {"a.drawio", Doc({"Page-1"}), {"export/a-Page-1.pdf"}},
      {"a.drawio", "<mxfile><diagram>x</diagram></mxfile>", {"export/a-.pdf"}},
      {".drawio", Doc({"P"}), {"export/-P.pdf"}},
      {"x.tar.drawio", Doc({"P"}), {"export/x.tar-P.pdf"}},
      {"docs/README", Doc({"P"}), {"export/README-P.pdf"}},
      {"docs/net.old.drawio", Doc({"P"}), {"export/net.old-P.pdf"}},
      {"a.drawio",
       Doc({"same", "same"}),
       {"export/a-same.pdf", "export/a-same.pdf"}},
      {"a.drawio",
       Doc({"with space", "R&amp;D"}),
       {"export/a-with space.pdf", "export/a-R&amp;D.pdf"}},
      {"a.drawio", Doc({"sub/dir/p"}), {"export/a-sub/dir/p.pdf"}},
      {"a.drawio", Doc({"../../q"}), {"export/q.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.doc);
    fs_.File(c.file, c.doc);
    auto [plan, err] = PlanFile(c.file);
    EXPECT_FALSE(err) << err.Text();
    Strings outputs;
    for (const Command& cmd : Commands(plan)) {
      outputs.push_back(cmd.Args.at(3));
    }
    EXPECT_EQ(outputs, c.outputs);
  }
}

TEST_F(PlannerTest, OutputFolderSettings) {
  fs_.File("a.drawio", Doc({"P"}));
  opts_.Output = "out/";
  EXPECT_EQ(PlanFile("a.drawio").value.CommandAt(0).Args.at(3), "out/a-P.pdf");
  // The path is cleaned when it is joined: the doubled slash and the one at the end disappear.
  opts_.Output = "/abs//x/";
  EXPECT_EQ(PlanFile("a.drawio").value.CommandAt(0).Args.at(3),
            "/abs/x/a-P.pdf");
  opts_.Output = ".";
  const Plan plan = PlanFile("a.drawio").value;
  // Cleaning also removes the leading "./", but the folder to be made is still ".".
  EXPECT_EQ(plan.CommandAt(0).Args.at(3), "a-P.pdf");
  EXPECT_EQ(plan.CommandAt(0).OutputDir, ".");
  // A path that starts with a dash would be read as an option, so the argument gets "./" in front.
  opts_.Output = "-out";
  EXPECT_EQ(PlanFile("a.drawio").value.CommandAt(0).Args.at(3),
            "./-out/a-P.pdf");
}

TEST_F(PlannerTest, DotFolderAndDashNames) {
  fs_.Dir(".", {{"-x.drawio", false}, {"a.drawio", false}});
  fs_.File("-x.drawio", Doc({"Page-1"}));
  fs_.File("a.drawio", Doc({"Page-1"}));
  auto [plan, err] = PlanDir(".");
  EXPECT_FALSE(err);
  // Only the --export argument of -x.drawio needs the "./" prefix. Its output path begins with
  // export, and the file is opened by its plain name.
  EXPECT_EQ(Lines(plan), (Strings{"drawio <--page-index> <0> <--output> "
                                  "<export/-x-Page-1.pdf> <--export> "
                                  "<./-x.drawio>",
                                  "drawio <--page-index> <0> <--output> "
                                  "<export/a-Page-1.pdf> <--export> "
                                  "<a.drawio>"}));
  EXPECT_EQ(fs_.opened, (Strings{"-x.drawio", "a.drawio"}));
}

TEST_F(PlannerTest, ChildrenOfTheRootFolder) {
  opts_.Recursive = true;
  fs_.Dir("/", {{"a.drawio", false}, {"sub", true}});
  fs_.Dir("/sub", {{"b.drawio", false}});
  fs_.File("/a.drawio", Doc({"P"}));
  fs_.File("/sub/b.drawio", Doc({"Q"}));
  auto [plan, err] = PlanDir("/");
  EXPECT_FALSE(err) << err.Text();
  // Joining a name to "/" must not double the slash, for files or for sub-folders.
  EXPECT_EQ(fs_.opened, (Strings{"/a.drawio", "/sub/b.drawio"}));
  EXPECT_EQ(fs_.listed, (Strings{"/", "/sub"}));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan.PageAt(1).OutputPath, "export/sub/b-Q.pdf");
}

TEST_F(PlannerTest, RefusesPagesThatClimbOutOfTheOutputFolder) {
  opts_.RemovePageSuffix = true;  // two pages keep their suffix all the same
  // With the prefix "a-" the first ".." of a name is used up by the folder "a-..". Three of them
  // therefore leave export and are refused, while two end at export/q.pdf. The name ".." alone has
  // no slash and just makes the file a-...pdf.
  fs_.File("a.drawio", Doc({"ok", "../../../q", "../../q", ".."}));
  auto [plan, err] = PlanFile("a.drawio");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "page \"../../../q\" of a.drawio: output path "
            "\"export/a-../../../q.pdf\" lies "
            "outside the output folder \"export\"");
  // The plan comes back together with the error, so one refused page does not cost the file its
  // other pages.
  Strings outputs;
  Strings indexes;
  for (const Command& c : Commands(plan)) {
    outputs.push_back(c.Args.at(3));
    indexes.push_back(c.Args.at(1));
  }
  EXPECT_EQ(outputs,
            (Strings{"export/a-ok.pdf", "export/q.pdf", "export/a-...pdf"}));
  EXPECT_EQ(indexes, (Strings{"0", "2", "3"})) << "positions count every page";
  // Even a single failure comes wrapped in a join of one.
  EXPECT_TRUE(err.Members().size() == 1);
}

TEST_F(PlannerTest, FilesThatYieldNothingOrFail) {
  // Files are tried whatever their extension. The SVG is well-formed markup without pages and
  // yields nothing, the plain text and the empty file are invalid, one file fails to open, and the
  // last ends inside a diagram. The messages keep the listing order, and f.drawio is still planned
  // between them.
  fs_.Dir("d", {{"b.svg", false},
                {"c.txt", false},
                {"e", false},
                {"f.drawio", false},
                {"g.drawio", false},
                {"h.drawio", false}});
  fs_.File("d/b.svg", "<svg><g/></svg>");
  fs_.File("d/c.txt", "plain words");
  fs_.File("d/e", "");
  fs_.File("d/f.drawio", Doc({"one"}));
  fs_.FailOpen("d/g.drawio", PathError("open", "d/g.drawio", EACCES));
  fs_.File("d/h.drawio", "<mxfile><diagram name='cut'>");
  auto [plan, err] = PlanDir("d");
  EXPECT_EQ(
      err.Text(),
      "Invalid xml\nInvalid xml\nopen d/g.drawio: permission denied\nEOF");
  EXPECT_EQ(plan.size(), 1u);
  EXPECT_EQ(fs_.maxOpen, 1) << "one file open at a time";
  EXPECT_EQ(fs_.open(), 0) << "every file closed";

  fs_.Dir("only-markup", {{"x.svg", false}});
  fs_.File("only-markup/x.svg", "<svg/>");
  auto [none, noErr] = PlanDir("only-markup");
  EXPECT_TRUE(none.empty());
  // No pages and no error is a valid result.
  EXPECT_FALSE(noErr);
}

TEST_F(PlannerTest, FolderListingFailureIsReturnedUnchanged) {
  opts_.Recursive = true;
  const Error denied = PathError("open", "d/locked", EACCES);
  fs_.Dir("d", {{"a.drawio", false}, {"locked", true}});
  fs_.File("d/a.drawio", Doc({"P"}));
  fs_.FailList("d/locked", denied);
  auto [plan, err] = PlanDir("d");
  EXPECT_EQ(plan.size(), 1u);
  ASSERT_EQ(err.Members().size(), 1u);
  // SameAs looks at identity, so wrapping the listing error or building a new one with the same
  // text would fail here.
  EXPECT_TRUE(err.Members()[0].SameAs(denied));
}

TEST_F(PlannerTest, PlanSharesWhatCommandsHaveInCommon) {
  fs_.File("a.drawio", Doc({"1", "2", "3"}));
  const Plan plan = PlanFile("a.drawio").value;
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(&plan.ProgramAt(0), &plan.ProgramAt(2));
  // ViewAt fills storage that the caller provides. Each view gets its own, so the second call
  // cannot overwrite what the first one uses.
  Plan::PageArgs first;
  Plan::PageArgs last;
  const CommandView a = plan.ViewAt(0, first);
  const CommandView c = plan.ViewAt(2, last);
  // These compare addresses and not contents: the output folder and the fixed option names must be
  // the same memory for both pages. Only parts such as the index, "2" for the third page, differ.
  EXPECT_EQ(a.outputDir.data(), c.outputDir.data());
  EXPECT_EQ(a.args[0].data(), c.args[0].data());
  EXPECT_EQ(a.args[2].data(), c.args[2].data());
  EXPECT_EQ(last[1], "2");
}

class ExportTest : public PlannerTest {
 protected:
  Exporter Make() {
    fs_.Install(opts_);
    Exporter ex = NewWithOptions(opts_);
    // The stat hook is set on the finished Exporter and not through the options, so it comes after
    // construction.
    fs_.InstallStat(ex);
    return ex;
  }
};

TEST_F(ExportTest, PlansEverythingInInputOrderThenRuns) {
  fs_.File("a.drawio", Doc({"A"}));
  fs_.Dir("d", {{"b.drawio", false}, {"bad", false}});
  fs_.File("d/b.drawio", Doc({"B1", "B2"}));
  fs_.File("d/bad", "");
  const Exporter ex = Make();
  const Error err = ex.Export({"a.drawio", "missing.drawio", "d"});
  const std::string notFound =
      "exec: \"drawio\": executable file not found in $PATH";
  // Planning errors come first, in input order, and then one line for each planned page that could
  // not start: A, B1 and B2. The missing input does not stop the inputs after it.
  EXPECT_EQ(err.Text(),
            "stat missing.drawio: no such file or directory\n"
            "Invalid xml\n" +
                notFound + "\n" + notFound + "\n" + notFound);
  EXPECT_EQ(fs_.statted, (Strings{"a.drawio", "missing.drawio", "d"}));
  EXPECT_EQ(fs_.opened, (Strings{"a.drawio", "d/b.drawio", "d/bad"}));
  EXPECT_EQ(fs_.maxOpen, 1);
  EXPECT_EQ(fs_.open(), 0) << "every file is closed before the first run";

  // The plan follows the order of the inputs, so the two pages from d now come before a.drawio.
  // Files directly in an input folder go straight into export.
  const auto [plan, planErr] = ex.PlanAll({"d", "a.drawio"});
  EXPECT_EQ(planErr.Text(), "Invalid xml");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan.PageAt(0).OutputPath, "export/b-B1.pdf");
  EXPECT_EQ(plan.PageAt(2).InputFile, "a.drawio");
}

TEST_F(ExportTest, RecursiveScanNeverEntersTheOutputFolder) {
  opts_.Recursive = true;
  // Without the skip, files from an earlier export would be read as new inputs. There are three
  // pages in total, so 2 means that docs/img was left out and 3 that nothing was.
  fs_.Dir("docs", {{"img", true}, {"sub", true}, {"x.drawio", false}});
  fs_.Dir("docs/img", {{"x-P.xml", false}});
  fs_.Dir("docs/sub", {{"y.drawio", false}});
  fs_.Dir("out", {});
  // The output folder can be reached under a second name, so comparing path text would not be
  // enough to recognize it.
  fs_.Alias("link", "docs/img");
  fs_.File("docs/x.drawio", Doc({"P"}));
  fs_.File("docs/img/x-P.xml", Doc({"P"}));
  fs_.File("docs/sub/y.drawio", Doc({"Q"}));
  struct Case {
    std::string output;
    Strings inputs;
    size_t pages;
  };
  const Case cases[] = {
      {"docs/img", {"docs"}, 2},
      {"./docs/img/", {"docs"}, 2},
      {"link", {"docs"}, 2},
      {"out", {"docs"}, 3},
      {"missing", {"docs"}, 3},
      // A folder named as an input is scanned, whatever it is.
      {"docs/img", {"docs/img"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    opts_.Output = c.output;
    // The Exporter is made inside the loop so that it picks up this case's output folder. A
    // missing output folder excludes nothing and is no error.
    const auto [plan, err] = Make().PlanAll(c.inputs);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(plan.size(), c.pages);
  }
}

}  // namespace
}  // namespace pagecast::drawio
