// pagecast-plan: the plan as JSON Lines agrees with what pagecast runs, and
// the ninja manifests it writes build, rebuild and shard with real ninja.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/pagecast-plan/ninja_manifest.h"
#include "cmd/pagecast-plan/plan_json.h"
#include "cmd/pagecast-plan/shard.h"
#include "tests/plan_fixture.h"
#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

using plan_testing::Bytes;
using plan_testing::Plan;
using plan_testing::ReadPlan;

// Names that shells, ninja and JSON each treat specially, and bytes that
// are not UTF-8.
const Strings kHostile = {"plain",   "two words",   "dollar $x",
                          "co:lon",  "pi|pe",       "quo'te",
                          "hash #1", "caf\xc3\xa9", "bad \xff byte"};

TEST_F(Plan, JsonAgreesWithWhatPagecastRuns) {
  // The nine hostile names are split five and four over two files, so that the final check needs
  // both files to find them all.
  Write("docs/a b.drawio", Doc({kHostile.begin(), kHostile.begin() + 5}));
  Write("docs/sub/$x:y.drawio", Doc({kHostile.begin() + 5, kHostile.end()}));
  Write("-lead.drawio", Doc({"P"}));
  for (const Strings& opts :
       {Strings{"-r", "-f", "png", "-b", "3"},
        Strings{"--remove-page-suffix", "-o", "out dir"}}) {
    Strings args = opts;
    // The "--" ends the options; without it "-lead.drawio" would be read as a flag.
    args.insert(args.end(), {"--", "docs", "-lead.drawio"});
    const auto plan = RunPlan(args);
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.err, "");
    const auto lines = ReadPlan(plan.out);

    // The log would otherwise still hold the first round's records when the second option set is
    // compared.
    fs::remove(log_);
    const auto run = Run(args, {"FAKE_DRAWIO_WRITE=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = Records();
    ASSERT_EQ(lines.size(), records.size());
    // Comparing by index makes the order part of the agreement, not just the set of commands.
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].argv, records[i]) << i;
      EXPECT_EQ(lines[i].program, bin_ + "/drawio");
      EXPECT_TRUE(fs::exists(work_ + "/" + lines[i].output)) << lines[i].output;
    }
  }
  // Every byte of every name comes back.
  const auto lines = ReadPlan(RunPlan({"-r", "docs"}).out);
  // Only docs is planned here, so the page "P" of -lead.drawio must not turn up among the names.
  std::set<std::string> names;
  for (const auto& l : lines) {
    names.insert(l.name);
    EXPECT_EQ(l.argv.at(2), std::to_string(l.page));
  }
  EXPECT_EQ(names, std::set<std::string>(kHostile.begin(), kHostile.end()));
}

// One bad input does not stop the plan: a.drawio is still printed, while the status becomes 1 and
// each failure gets a line on standard error. Only the first of those lines carries "Error: ".
TEST_F(Plan, ReportsPlanningErrorsAndPrintsTheRest) {
  Write("a.drawio", Doc({"P"}));
  Write("broken.drawio", "<mxfile><diagram name='x'>");
  const auto r = RunPlan({"a.drawio", "missing.drawio", "broken.drawio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: stat missing.drawio: no such file or directory\nEOF\n");
  EXPECT_EQ(ReadPlan(r.out).size(), 1u);
  // With -I a missing file is no longer an error, so the status is 0 even though nothing else was
  // named.
  EXPECT_EQ(RunPlan({"-I", "missing.drawio"}).status, 0);

  // A lookup that failed is what running the page would report.
  const auto lost = RunPlan({"-A", "nowhere-to-be-found", "a.drawio"});
  // Planning itself succeeds when the program is not found; the failure travels in the "error"
  // field of the page's line.
  EXPECT_EQ(lost.status, 0);
  EXPECT_NE(
      lost.out.find(
          R"("error":"exec: \"nowhere-to-be-found\": executable file not found in $PATH")"),
      std::string::npos)
      << lost.out;
}

TEST_F(Plan, ReadsTheCommandLineAsPagecastDoes) {
  struct Case {
    Strings args;
    int status;
    std::string firstLine;  // of standard error
  };
  // Flags may take their value as the next argument or after "=", and the messages name a flag
  // with a single dash however it was typed. The shard cases sit just outside both ends of the
  // range, 0 and N + 1.
  const Case cases[] = {
      {{"-f", "PNG", "a.drawio"},
       2,
       "invalid value \"PNG\" for flag -f: unsupported format: 'PNG'"},
      {{"--nope", "a.drawio"}, 2, "flag provided but not defined: -nope"},
      {{"--shard", "0/3", "a.drawio"},
       2,
       "invalid value \"0/3\" for flag -shard: want I/N with 1 <= I <= N"},
      {{"--shard=4/3", "a.drawio"},
       2,
       "invalid value \"4/3\" for flag -shard: want I/N with 1 <= I <= N"},
      {{"--jobs", "x", "a.drawio"},
       2,
       "invalid value \"x\" for flag -jobs: parse error"},
      {{}, 1, "Usage: pagecast-plan [options] file-or-folder..."},
  };
  for (const Case& c : cases) {
    const auto r = RunPlan(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    // The option list follows the first line in every case, the one without arguments included,
    // and standard output stays empty so that a reader of the plan never gets usage text.
    EXPECT_NE(r.err.find("\n  -shard string\n"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  auto r = RunPlan({"--help"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Help that was asked for goes to standard output with status 0.
  EXPECT_EQ(r.out.rfind("Usage: pagecast-plan", 0), 0u);
  EXPECT_NE(r.out.find("\n  -remove-page-suffix\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
  r = RunPlan({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pagecast-plan (") + PAGECAST_APPNAME + ") " +
                       PAGECAST_VERSION + "\n");
}

TEST_F(Plan, ShardsPartitionThePlan) {
  for (int i = 0; i < 7; ++i) {
    Write("d/f" + std::to_string(i) + ".drawio", Doc({"A", "B"}));
  }
  const auto all = ReadPlan(RunPlan({"d"}).out);
  ASSERT_EQ(all.size(), 14u);
  std::vector<std::string> joined(all.size());
  size_t seen = 0;
  for (int i = 1; i <= 3; ++i) {
    const auto shard =
        ReadPlan(RunPlan({"--shard", std::to_string(i) + "/3", "d"}).out);
    for (size_t k = 0; k < shard.size(); ++k) {
      const size_t n = k * 3 + static_cast<size_t>(i - 1);
      ASSERT_LT(n, all.size());
      EXPECT_EQ(shard[k].output, all[n].output);
      joined[n] = shard[k].output;
      ++seen;
    }
  }
  // The two checks work together: 14 entries seen and no empty slot left mean that every line went
  // to exactly one shard.
  EXPECT_EQ(seen, all.size());
  EXPECT_EQ(std::count(joined.begin(), joined.end(), ""), 0);
}

// The steps build on one another in one folder, so their order matters. Ran() empties the log each
// time it is called, which is why each expectation covers only the builds since the last call.
TEST_F(Plan, NinjaBuildsOnlyWhatChanged) {
  Write("docs/a.drawio", Doc({"P1", "P2"}));
  Write("docs/sub/b.drawio", Doc({"Q"}));
  Manifest({"-r", "docs"});

  auto r = Ninja();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Ran(),
            (std::multiset<std::string>{"export/a-P1.pdf", "export/a-P2.pdf",
                                        "export/sub/b-Q.pdf"}));
  r = Ninja();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Ran(), std::multiset<std::string>{})
      << "a no-op rebuild runs nothing";
  EXPECT_NE(r.out.find("ninja: no work to do."), std::string::npos) << r.out;

  // A touched file: its pages only.
  fs::last_write_time(work_ + "/docs/sub/b.drawio",
                      fs::file_time_type::clock::now());
  ASSERT_EQ(Ninja().status, 0);
  EXPECT_EQ(Ran(), std::multiset<std::string>{"export/sub/b-Q.pdf"});

  // A changed option: every page, through ninja's command log.
  Manifest({"-r", "-b", "4", "docs"});
  ASSERT_EQ(Ninja().status, 0);
  // No diagram was touched and the output names stay the same; the differing command alone makes
  // all three pages stale.
  EXPECT_EQ(Ran().size(), 3u);

  // An added page: the manifest is made again, and the file's pages run.
  Write("docs/a.drawio", Doc({"P1", "P2", "P3"}));
  r = Ninja();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("plan build.ninja"), std::string::npos) << r.out;
  // P1 and P2 run again although their content is the same, because ninja goes by the time of the
  // file they share with P3.
  EXPECT_EQ(Ran(),
            (std::multiset<std::string>{"export/a-P1.pdf", "export/a-P2.pdf",
                                        "export/a-P3.pdf"}));
  // An added file in a scanned folder.
  Write("docs/sub/c.drawio", Doc({"R"}));
  ASSERT_EQ(Ninja().status, 0);
  // The new entry makes the plan stale but not the pages next to it: b.drawio in the same folder
  // does not run again.
  EXPECT_EQ(Ran(), std::multiset<std::string>{"export/sub/c-R.pdf"});
  EXPECT_EQ(Ninja().status, 0);
  EXPECT_EQ(Ran(), std::multiset<std::string>{});

  // A removed page: its output goes with cleandead.
  Write("docs/a.drawio", Doc({"P1", "P2"}));
  ASSERT_EQ(Ninja().status, 0);
  EXPECT_TRUE(fs::exists(work_ + "/export/a-P3.pdf"));
  // Called only to empty the log: rewriting a.drawio ran P1 and P2 again, and they would otherwise
  // show up in the check after the broken file.
  Ran();
  // Ninja's cleandead tool deletes outputs that its log knows but the current manifest no longer
  // builds, so a-P3.pdf goes and a-P2.pdf stays.
  r = Ninja({"-t", "cleandead"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/export/a-P3.pdf"));
  EXPECT_TRUE(fs::exists(work_ + "/export/a-P2.pdf"));
  EXPECT_FALSE(fs::exists(work_ + "/build.ninja.tmp"));

  // A file that cannot be planned fails its own edge, with pagecast's
  // message, and leaves no temporary file.
  Write("docs/sub/c.drawio", "<mxfile><diagram name='R'>");
  r = Ninja();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\ndocs/sub/c.drawio: EOF\n"), std::string::npos)
      << r.out;
  // The other pages are up to date and the broken file has no page to run, so the failing build
  // starts no draw.io.
  EXPECT_EQ(Ran(), std::multiset<std::string>{});
  for (const auto& e : fs::directory_iterator(work_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
        << e.path();
  }
}

TEST_F(Plan, NinjaTakesHostileNames) {
  // The file name carries ninja's own special characters too, so escaping is needed in the input
  // path as well as in the outputs.
  Write("docs/a b$:|#.drawio", Doc({kHostile.begin(), kHostile.end()}));
  Write("docs/nl.drawio", Doc({"fine", "new\nline"}));
  // The page that ninja cannot hold fails the build with its message, after
  // every other page was built.
  Manifest({"docs"});
  // With -k 0 ninja keeps going after failures; by default it would stop at the first one and
  // could leave good pages unbuilt.
  const auto built = Ninja({"-k", "0"});
  EXPECT_EQ(built.status, 1);
  EXPECT_NE(
      built.out.find(
          "\npage \"new\\nline\" of docs/nl.drawio: ninja cannot hold the "
          "path \"export/nl-new\\nline.pdf\" or its command (a newline, a "
          "carriage return or a NUL byte)\n"),
      std::string::npos)
      << built.out;
  auto ran = Ran();
  // Nine hostile pages and "fine" make ten; the page with the newline must never reach draw.io.
  EXPECT_EQ(ran.size(), kHostile.size() + 1);
  EXPECT_EQ(ran.count("export/nl-fine.pdf"), 1u);
  for (const std::string& name : kHostile) {
    const std::string out = "export/a b$:|#-" + name + ".pdf";
    EXPECT_EQ(ran.count(out), 1u) << name;
    EXPECT_TRUE(fs::exists(work_ + "/" + out)) << name;
  }
}

TEST_F(Plan, ParallelRunsNeverShareAProfile) {
  for (int i = 0; i < 6; ++i) {
    Write("d/f" + std::to_string(i) + ".drawio", Doc({"P"}));
  }
  // A temporary folder of the test's own lets the check below see any profile that a run leaves
  // behind.
  const std::string tmpdir = tmp_.Mkdir("tmp");
  const Strings env = {
      "FAKE_DRAWIO_PROFILE=1", "TMPDIR=" + tmpdir, "FAKE_DRAWIO_SLEEP=1",
      "XDG_CONFIG_HOME=" + tmp_ / "config", "HOME=" + tmp_.path()};
  struct Case {
    const char* what;
    Strings args;
  };
  const std::string adapterApp =
      std::string("PAGECAST_DRAWIO=") + bin_ + "/drawio";
  for (const Case& c :
       {Case{"draw.io itself", {"d"}},
        Case{"through the launcher", {"-A", PAGECAST_ADAPTER, "d"}}}) {
    SCOPED_TRACE(c.what);
    // The first argument gives each case its own output folder, "out-d" and "out--A". With a
    // shared one the second case would find its pages already built and run nothing.
    Strings args = {"--jobs", "6", "-o", std::string("out-") + c.args[0]};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Manifest(args);
    Strings e = env;
    e.push_back(adapterApp);
    e.push_back("PAGECAST_DRAWIO_PAGE_BASE=0");
    const auto r = Ninja({"-j", "6"}, e);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Ran().size(), 6u);
    EXPECT_FALSE(fs::exists(tmp_ / "config/draw.io"))
        << "the user's profile is untouched";
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "a run's profile was left";
  }
  // The stand-in does crash when runs share the profile.
  std::ofstream(work_ + "/build.ninja")
      << "rule r\n  command = " << bin_ << "/drawio --output $out\n"
      << "build x1: r\nbuild x2: r\nbuild x3: r\n";
  EXPECT_NE(Ninja({"-j", "3"}, env).status, 0);
}

TEST_F(Plan, OneVirtualDisplayForAWholeBuild) {
  if (!fs::exists("/usr/bin/xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  }
  Write("a.drawio", Doc({"P1", "P2", "P3"}));
  Manifest({"-X", "a.drawio"});
  const std::string manifest = ReadFile(work_ + "/build.ninja");
  // Even with -X the commands do not start a display each; the caller wraps the whole ninja run in
  // one xvfb-run instead.
  EXPECT_EQ(manifest.find("xvfb-run"), std::string::npos) << manifest;
  const std::string info = tmp_ / "info";
  const auto r = RunIn({"/usr/bin/xvfb-run", "-a", "/usr/bin/ninja"},
                       {"FAKE_DRAWIO_WRITE=1", "FAKE_DRAWIO_INFO=" + info,
                        "DISPLAY", "HOME=" + tmp_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto recs = Records();
  // Must stop the test on failure, since the next check reads recs[0] and its last three
  // arguments.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(Strings(recs[0].end() - 3, recs[0].end()),
            (Strings{"--disable-gpu", "--headless", "--no-sandbox"}));
  // All three runs saw the same display.
  const Strings shown = testing::InfoValues(ReadFile(info), "display");
  // A set folds equal values together, so size 1 means one shared display; the check for an empty
  // value rules out that the runs agreed on having none.
  const std::set<std::string> displays(shown.begin(), shown.end());
  EXPECT_EQ(displays.size(), 1u);
  EXPECT_NE(*displays.begin(), "");
}

TEST(PlanJson, KeepsEveryByte) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  // Valid UTF-8 stays a JSON string, where a backslash followed by "n" and a real newline must
  // remain distinct. A single bad sequence turns the whole text into base64: in "a\xc3" the good
  // "a" is encoded along with the cut byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\n\nt\t\x01", R"("q\"b\\n\nt\t\u0001")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", R"({"base64":"/w=="})"},
      {"a\xc3", R"({"base64":"YcM="})"},                 // cut short
      {"\xc0\xaf", R"({"base64":"wK8="})"},              // overlong "/"
      {"\xed\xa0\x80", R"({"base64":"7aCA"})"},          // a surrogate
      {"\xf4\x90\x80\x80", R"({"base64":"9JCAgA=="})"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    plan::AppendJsonText(out, c.bytes);
    EXPECT_EQ(out, c.json);
    // Reading the value back with the fixture's decoder shows that both forms return the exact
    // bytes.
    EXPECT_EQ(Bytes(nlohmann::json::parse(out)), c.bytes);
  }
}

TEST(PlanShard, ReadsIOfN) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t i, n;
  };
  // Both ends of 1 <= I <= N are allowed, so "1/1" is read. A missing half, a sign, a missing
  // slash or trailing text is refused rather than read in part.
  const Case cases[] = {{"1/1", true, 1, 1},   {"3/8", true, 3, 8},
                        {"0/2", false, 0, 0},  {"3/2", false, 0, 0},
                        {"1/0", false, 0, 0},  {"/2", false, 0, 0},
                        {"1/", false, 0, 0},   {"+1/2", false, 0, 0},
                        {"1/2x", false, 0, 0}, {"12", false, 0, 0}};
  for (const Case& c : cases) {
    plan::Shard s;
    EXPECT_EQ(plan::ParseShard(c.text, s), c.ok) << c.text;
    // The numbers are compared only after a successful read; for refused text the test asks
    // nothing of what is left in s.
    if (c.ok) {
      EXPECT_EQ(s.index, c.i);
      EXPECT_EQ(s.count, c.n);
    }
  }
}

}  // namespace
}  // namespace pagecast
