// The export cache in the built launcher, per page and in batch mode,
// against the stand-in draw.io, whose starts are counted.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cache/key.h"
#include "drawio/pages.h"
#include "tests/adapter_fixture.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file whose pages are named P1, P2, ... and hold `contents`.
std::string PagesDoc(const Strings& contents) {
  std::string d = "<mxfile host=\"test\">";
  for (size_t i = 0; i < contents.size(); ++i) {
    d += "<diagram name=\"P" + std::to_string(i + 1) + "\">" + contents[i] +
         "</diagram>";
  }
  return d + "</mxfile>";
}

class AdapterCache : public testing::AdapterTest {
 protected:
  AdapterCache() : store_(tmp_ / "store") {}

  Strings CacheEnv(const Strings& more = {}) const {
    Strings e = {"PAGECAST_CACHE_DIR=" + store_, "FAKE_DRAWIO_WRITE=page"};
    // The additions come last, which matters when they name a variable again, as
    // AFailedRunStoresNothing does with FAKE_DRAWIO_WRITE.
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  // pagecast -A the launcher over `args`, the cache on.
  ProcessResult Pagecast(const Strings& args, const Strings& more = {}) const {
    Strings all = {PAGECAST_BIN, "-A", PAGECAST_ADAPTER};
    all.insert(all.end(), args.begin(), args.end());
    return RunIn(all, Env(CacheEnv(more)));
  }
  // The launcher with `args`, the cache on.
  ProcessResult Launch(const Strings& args, const Strings& more = {}) const {
    return RunAdapter(args, CacheEnv(more));
  }
  // What --cache-stats prints.
  std::string Stats() const {
    const auto r = Launch({"--cache-stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The entries of the store (the remembered hashes beside them are not).
  Strings Entries() const { return testing::CacheEntries(store_); }

  // Built from the base class's tmp_, which is ready before this member is initialised.
  std::string store_;
};

TEST_F(AdapterCache, AHitStartsNothing) {
  Write("a.drawio", PagesDoc({"one", "two", "three"}));
  auto r = Pagecast({"-f", "svg", "a.drawio"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Starts(), 3u);
  const std::string first = ReadFile(work_ + "/export/a-P2.svg");
  EXPECT_EQ(first, "page P2\n");
  // With the outputs gone, the files read below can only have been written by the second run.
  fs::remove_all(work_ + "/export");

  r = Pagecast({"-f", "svg", "a.drawio"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Starts(), 3u) << "every page came from the cache";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ReadFile(work_ + "/export/a-P" + std::to_string(i) + ".svg"),
              "page P" + std::to_string(i) + "\n");
  }
  // An entry takes 80 bytes plus its output. "page P2\n" has 8 bytes, so three entries make 3 * 88
  // = 264. The limit shown is the default, 1 GiB.
  EXPECT_EQ(Stats(), "hits 3\nmisses 3\nentries 3\nsize " +
                         std::to_string(3 * (80 + first.size())) +
                         "\nlimit 1073741824\n");

  // Without the folder, or turned off, nothing changes.
  EXPECT_EQ(RunAdapter(Page(0, "x.svg"), {"FAKE_DRAWIO_WRITE=page"}).status, 0);
  EXPECT_EQ(Launch(Page(0, "x.svg"), {"PAGECAST_CACHE=off"}).status, 0);
  EXPECT_EQ(Starts(), 5u);
}

TEST_F(AdapterCache, AnEditRerendersItsPageOnly) {
  Write("a.drawio", PagesDoc({"one", "two", "three"}));
  ASSERT_EQ(Pagecast({"a.drawio"}).status, 0);
  ASSERT_EQ(Starts(), 3u);
  Write("a.drawio", PagesDoc({"one", "two, edited", "three"}));
  auto r = Pagecast({"a.drawio"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Starts(), 4u);
  const Strings last = Records().back();
  const auto index = std::find(last.begin(), last.end(), "--page-index");
  // Must stop the test here, since the next line reads the argument after the one found.
  ASSERT_NE(index, last.end());
  EXPECT_EQ(*(index + 1), "2") << "the second page, as 27.0.2 counts it";

  // A page that moves in its file keeps its key: its copy is the same.
  Write("a.drawio",
        "<mxfile host=\"test\"><diagram name=\"P2\">two, "
        "edited</diagram><diagram name=\"P1\">one</diagram>"
        "</mxfile>");
  EXPECT_EQ(Pagecast({"a.drawio"}).status, 0);
  // Both pages were rendered before, P2 in its edited form. Neither their new order nor the
  // missing third page causes a start.
  EXPECT_EQ(Starts(), 4u);
  EXPECT_EQ(ReadFile(work_ + "/export/a-P1.pdf"), "page P1\n");

  // With -e the output holds the whole file: any edit renders every page.
  Write("a.drawio", PagesDoc({"one", "two", "three"}));
  ASSERT_EQ(Pagecast({"-e", "a.drawio"}).status, 0);
  // The same three contents were already rendered without -e, yet all are rendered anew: 4 + 3 =
  // 7.
  EXPECT_EQ(Starts(), 7u) << "-e is keyed apart";
  ASSERT_EQ(Pagecast({"-e", "a.drawio"}).status, 0);
  EXPECT_EQ(Starts(), 7u);
  Write("a.drawio", PagesDoc({"one", "two", "three, edited"}));
  ASSERT_EQ(Pagecast({"-e", "a.drawio"}).status, 0);
  // Only the third page differs, but all three render: 7 + 3 = 10.
  EXPECT_EQ(Starts(), 10u);
}

TEST_F(AdapterCache, OptionsFormatAndReleaseEachChangeTheKey) {
  Write("a.drawio", PagesDoc({"one"}));
  // Use replaces the installed application, so the first one is kept here to be put back later.
  const std::string first = app_;
  struct Step {
    const char* what;
    Strings args;
    size_t starts;  // in all, after this step
  };
  // The steps run in order against one store and the counts add up, so a step inserted here shifts
  // every later number. The last step repeats the fourth after a different format was exported,
  // and must still hit.
  const Step steps[] = {
      {"first", {"a.drawio"}, 1},
      {"again", {"a.drawio"}, 1},
      {"an option", {"--border", "5", "a.drawio"}, 2},
      {"its value", {"--border", "6", "a.drawio"}, 3},
      {"the format", {"-f", "png", "a.drawio"}, 4},
      {"all again", {"--border", "6", "a.drawio"}, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto r = Pagecast(s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Starts(), s.starts);
  }
  Use("27.0.3");  // another release
  ASSERT_EQ(Pagecast({"a.drawio"}).status, 0);
  // The count belongs to the application in use, so it begins again with the new release. Putting
  // app_ back brings back the earlier count of 4.
  EXPECT_EQ(Starts(), 1u) << "started once for the new release";
  app_ = first;
  release_ = "27.0.2";
  ASSERT_EQ(Pagecast({"a.drawio"}).status, 0);
  EXPECT_EQ(Starts(), 4u) << "the first release's entry is still there";
}

TEST_F(AdapterCache, AsksAReleaseThatRecordsNothingOnce) {
  Write("a.drawio", PagesDoc({"one"}));
  // Not even --version answers: the page base is set, the release unknown.
  Use("27.0.2", Recorded::kNothing);
  const Strings mute = {"FAKE_DRAWIO_EXIT=--version=3",
                        "PAGECAST_DRAWIO_PAGE_BASE=1"};
  for (int i = 0; i < 3; ++i) {
    const auto r = Launch(Page(0, "a.png"), mute);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(VersionStarts(), 1u) << "remembered as unknown";
  // The two starts are the one version query and the one export. The second and third rounds add
  // neither.
  EXPECT_EQ(Starts(), 2u) << "one export, then hits";
}

TEST_F(AdapterCache, ACopyOfTheTreeElsewhereHits) {
  Write("tree/a.drawio", PagesDoc({"one", "two"}));
  Write("tree/sub/b.drawio", PagesDoc({"three"}));
  ASSERT_EQ(Pagecast({"-r", "-o", "out1", "tree"}).status, 0);
  ASSERT_EQ(Starts(), 3u);
  fs::copy(work_ + "/tree", tmp_ / "clone", fs::copy_options::recursive);
  // Moving every time two hours ahead makes the test fail if a modification time ever enters the
  // key.
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "clone")) {
    fs::last_write_time(
        e.path(), fs::file_time_type::clock::now() + std::chrono::hours(2));
  }
  const auto r = Pagecast({"-r", "-o", "out2", tmp_ / "clone"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Starts(), 3u) << "new paths and times, the same content";
  for (const char* out : {"a-P1.pdf", "a-P2.pdf", "sub/b-P1.pdf"}) {
    EXPECT_EQ(ReadFile(work_ + "/out2/" + out),
              ReadFile(work_ + "/out1/" + out))
        << out;
    // Equality alone would also hold for two empty outputs.
    EXPECT_FALSE(ReadFile(work_ + "/out2/" + out).empty());
  }
}

TEST_F(AdapterCache, RealDiagramsHitWhereverTheyLie) {
  const std::string corpus = testing::CorpusDir() + "/files";
  if (!fs::is_directory(corpus)) {
    PAGECAST_SKIP_UNLESS_CI("no corpus at " << corpus
                                            << " (set PAGECAST_CORPUS)");
  }
  fs::copy(corpus, work_ + "/tree", fs::copy_options::recursive);
  // Pages whose placeholders read the clock render every time.
  size_t clocked = 0;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    const std::string bytes = e.is_regular_file() ? ReadFile(e.path()) : "";
    const auto extents = drawio::DiagramExtentsOf(bytes);
    for (const drawio::PageExtent& page : extents.value) {
      auto reads = cache::ReadsOf(bytes, page);
      if (!reads.err && reads.value.clock) {
        ++clocked;
      }
    }
  }
  // The export without the cache that every later one must match.
  Pagecast({"-r", "-f", "svg", "-o", "plain", "tree"}, {"PAGECAST_CACHE=off"});
  const size_t pages = Starts();
  ASSERT_GT(pages, 20u);
  Pagecast({"-r", "-f", "svg", "-o", "first", "tree"});
  EXPECT_EQ(Starts(), 2 * pages) << "an empty cache renders every page";

  const std::string clone = tmp_ / "clone";
  fs::copy(work_ + "/tree", clone, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(clone)) {
    fs::last_write_time(
        e.path(), fs::file_time_type::clock::now() + std::chrono::hours(3));
  }
  Pagecast({"-r", "-f", "svg", "-o", "second", clone});
  EXPECT_EQ(Starts(), 2 * pages + clocked)
      << "a copy elsewhere, all new times: hits";
  size_t outputs = 0;
  for (const auto& e : fs::recursive_directory_iterator(work_ + "/plain")) {
    if (e.is_regular_file()) {
      const std::string rel = fs::relative(e.path(), work_ + "/plain").string();
      EXPECT_EQ(ReadFile(work_ + "/second/" + rel), ReadFile(e.path())) << rel;
      ++outputs;
    }
  }
  EXPECT_EQ(outputs, pages);

  // One page of a file of several edited: that page alone renders again.
  std::string edited;
  for (const auto& e : fs::directory_iterator(clone)) {
    const std::string bytes = ReadFile(e.path());
    const auto extents = drawio::DiagramExtentsOf(bytes);
    if (!extents.err && extents.value.size() >= 3) {
      std::string changed = bytes;
      changed.insert(extents.value[1].begin + 8, " data-edited=\"1\"");
      std::ofstream(e.path(), std::ios::binary) << changed;
      edited = e.path().string();
      break;
    }
  }
  ASSERT_FALSE(edited.empty()) << "no file of three pages in the corpus";
  Pagecast({"-r", "-f", "svg", "-o", "third", clone});
  EXPECT_EQ(Starts(), 2 * pages + 2 * clocked + 1) << edited;
}

TEST_F(AdapterCache, ABadStoreGivesTheRightOutputAndAMessage) {
  Write("a.drawio", PagesDoc({"one"}));
  ASSERT_EQ(Launch(Page(0, "a.png")).status, 0);
  ASSERT_EQ(Entries().size(), 1u);
  // The path is used for both kinds of damage, so the repaired entry must be stored under the same
  // name as the damaged one.
  const std::string entry = Entries()[0];
  struct Damage {
    const char* what;
    void (*apply)(const std::string&);
  };
  const Damage damages[] = {
      {"truncated",
       [](const std::string& e) { fs::resize_file(e, fs::file_size(e) - 2); }},
      {"corrupted",
       [](const std::string& e) {
         std::string b = ReadFile(e);
         // The entry ends with "page P1\n", so the byte before the newline, the 1, becomes X. The
         // length stays the same, and a check of the size alone would miss it.
         b[b.size() - 2] = 'X';
         std::ofstream(e, std::ios::binary) << b;
       }},
  };
  size_t starts = Starts();
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    d.apply(entry);
    // Without this, the output of the previous run could satisfy the comparison below.
    fs::remove(work_ + "/a.png");
    const auto r = Launch(Page(0, "a.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected count moves up by one per kind of damage, and the launch that follows the
    // repair must leave it there.
    EXPECT_EQ(Starts(), ++starts) << "rendered again";
    EXPECT_EQ(ReadFile(work_ + "/a.png"), "page P1\n");
    EXPECT_TRUE(Contains(
        r.err, "pagecast-drawio-adapter: cache entry " + entry + " is damaged"))
        << r.err;
    // And stored again, soundly.
    EXPECT_EQ(Launch(Page(0, "a.png")).status, 0);
    EXPECT_EQ(Starts(), starts);
  }

  // A store that cannot be made, not even by root: exported all the same.
  const std::string file = tmp_.Write("file", "");
  const auto r = RunAdapter(
      Page(0, "b.png"),
      {"PAGECAST_CACHE_DIR=" + file + "/store", "FAKE_DRAWIO_WRITE=page"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/b.png"), "page P1\n");
  EXPECT_TRUE(Contains(
      r.err, "pagecast-drawio-adapter: cache " + file + "/store: mkdir"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "exporting without storing")) << r.err;

  // Settings it cannot read: told, and exported without the cache.
  const auto bad = Launch(Page(0, "c.png"), {"PAGECAST_CACHE_MAX_SIZE=lots"});
  // A bad cache setting costs only the cache: the export still succeeds, and the message goes to
  // stderr.
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(ReadFile(work_ + "/c.png"), "page P1\n");
  EXPECT_TRUE(Contains(bad.err, "PAGECAST_CACHE_MAX_SIZE must be a number"))
      << bad.err;
  EXPECT_TRUE(Contains(bad.err, "exporting without the cache")) << bad.err;
}

TEST_F(AdapterCache, AFailedRunStoresNothing) {
  Write("a.drawio", PagesDoc({"one"}));
  // Three ways to fail: a nonzero exit status, an empty output and death by a signal. The launcher
  // must report each as a failure.
  for (const Strings& failure :
       {Strings{"FAKE_DRAWIO_EXIT=3"}, Strings{"FAKE_DRAWIO_WRITE=empty"},
        Strings{"FAKE_DRAWIO_SIGNAL=9"}}) {
    EXPECT_NE(Launch(Page(0, "a.png"), failure).status, 0);
  }
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Launch(Page(0, "a.png")).status, 0);
  // Three failed starts and one good one. Had a failure been stored, the last run could have been
  // answered without a start.
  EXPECT_EQ(Starts(), 4u);
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(AdapterCache, ConcurrentRunsShareOneStore) {
  Write("a.drawio", PagesDoc({"one", "two", "three"}));
  for (int round = 0; round < 2; ++round) {
    // All twelve are started before any is waited for, so that they overlap. With i % 3, each page
    // is asked for by four runs at once.
    std::vector<testing::Started> runs;
    for (int i = 0; i < 12; ++i) {
      const std::string out =
          "r" + std::to_string(round) + "-" + std::to_string(i) + ".png";
      runs.push_back(StartAdapter(Page(i % 3, out), CacheEnv()));
    }
    for (int i = 0; i < 12; ++i) {
      const auto r = testing::Finish(runs[static_cast<size_t>(i)]);
      EXPECT_EQ(r.status, 0) << r.err;
      // Contention for the store must stay silent: neither a damaged entry nor a failed store may
      // be reported.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReadFile(work_ + "/r" + std::to_string(round) + "-" +
                         std::to_string(i) + ".png"),
                "page P" + std::to_string(i % 3 + 1) + "\n");
    }
  }
  // In the first round several runs may miss the same page before its entry exists, up to 12
  // starts. The second round begins with all entries stored and must add none. Runs that rendered
  // the same page still leave one entry.
  EXPECT_LE(Starts(), 12u);
  EXPECT_EQ(Entries().size(), 3u);
  const std::string stats = Stats();
  // Of the 24 runs each is either a hit or a miss, and each miss is one start. With 5 starts, for
  // example, the line must read hits 19 and misses 5. An update lost between processes would break
  // the sum.
  EXPECT_TRUE(Contains(stats, "hits " + std::to_string(24 - Starts()) +
                                  "\nmisses " + std::to_string(Starts()) +
                                  "\n"))
      << stats << "no count lost";
}

TEST_F(AdapterCache, TheSizeLimitEvictsTheOldest) {
  Write("a.drawio", PagesDoc({"1", "2", "3", "4"}));
  // An entry is 80 bytes of header and the 8 of "page Pn\n": three fit.
  const Strings small = {"PAGECAST_CACHE_MAX_SIZE=300"};
  for (int i = 0; i < 4; ++i) {
    // Three entries take 3 * 88 = 264 bytes. A fourth would make 352, above the limit of 300, so
    // storing it evicts one.
    ASSERT_EQ(Launch(Page(i, "o.png"), small).status, 0);
  }
  EXPECT_EQ(Entries().size(), 3u);
  EXPECT_EQ(Starts(), 4u);
  // The order is deliberate: going from index 3 down to 1 leaves index 3 as the entry used longest
  // ago, which the next store must evict. Eviction by age of storing would drop index 1 instead.
  for (int i : {3, 2, 1}) {  // still there
    EXPECT_EQ(Launch(Page(i, "o.png"), small).status, 0);
    EXPECT_EQ(ReadFile(work_ + "/o.png"),
              "page P" + std::to_string(i + 1) + "\n");
  }
  EXPECT_EQ(Starts(), 4u);
  EXPECT_EQ(Launch(Page(0, "o.png"), small).status, 0);
  EXPECT_EQ(Starts(), 5u) << "the first, the oldest, was evicted";
  // Page 4 was used least recently now (3, 2 and 1 were hit after it).
  EXPECT_EQ(Launch(Page(3, "o.png"), small).status, 0);
  // A miss shows that index 3 was evicted when index 0 was stored again.
  EXPECT_EQ(Starts(), 6u);
  const std::string stats = Stats();
  // Four first renders and two repeats make 6 misses, the loop above made the 3 hits, and three
  // entries of 88 bytes remain.
  EXPECT_TRUE(Contains(stats, "hits 3\nmisses 6\nentries 3\nsize 264\n"))
      << stats;
}

TEST_F(AdapterCache, InBatchModeOnlyTheMissesGoToDrawio) {
  Write("a.drawio", PagesDoc({"one", "two", "three"}));
  const std::string info = tmp_ / "info";
  auto batch = [&](const Strings& more = {}) {
    Strings args = {"--batch", "a.drawio",     "0",  "out/a-P1.svg",
                    "1",       "out/a-P2.svg", "2",  "out/a-P3.svg",
                    "--",      "-f",           "svg"};
    Strings env = {"FAKE_DRAWIO_INFO=" + info};
    env.insert(env.end(), more.begin(), more.end());
    return Launch(args, env);
  };
  ASSERT_EQ(batch().status, 0);
  // A batch of three misses costs one start, where a run per page would cost three.
  EXPECT_EQ(Starts(), 1u);
  fs::remove_all(work_ + "/out");
  auto r = batch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Starts(), 1u) << "every page hit: nothing started";
  EXPECT_EQ(ReadFile(work_ + "/out/a-P3.svg"), "page P3\n");

  Write("a.drawio", PagesDoc({"one", "two, edited", "three"}));
  // Removed so that the names read below come from the next batch alone.
  fs::remove(info);
  r = batch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Starts(), 2u);
  // The name carries the page's index in the document, 1 for the second page, and the single value
  // shows that the two hits were left out.
  EXPECT_EQ(testing::InfoValues(ReadFile(info), "file"),
            Strings{"page-1.drawio"})
      << "only the edited page went to draw.io";
  // The outputs of hits and misses must each arrive at their own place when one batch mixes them.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ReadFile(work_ + "/out/a-P" + std::to_string(i) + ".svg"),
              "page P" + std::to_string(i) + "\n");
  }

  // A page asked for twice reaches both outputs, from the cache too.
  for (int round = 0; round < 2; ++round) {
    r = Launch({"--batch", "a.drawio", "1", "twice/a.svg", "1", "twice/b.svg",
                "--", "-f", "svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(work_ + "/twice/a.svg"), "page P2\n");
    EXPECT_EQ(ReadFile(work_ + "/twice/b.svg"), "page P2\n");
    fs::remove_all(work_ + "/twice");
  }
  // Both rounds are answered by the entry that the edited batch stored, so the count stays at 2.
  EXPECT_EQ(Starts(), 2u);

  // A batch and a run per page of the same page share its entry.
  EXPECT_EQ(Launch({"--export", "a.drawio", "-f", "svg", "--page-index", "2",
                    "--output", "p.svg"})
                .status,
            0);
  EXPECT_EQ(Starts(), 2u);
}

TEST_F(AdapterCache, AnswersForTheCacheOnlyWhenAskedAlone) {
  Write("a.drawio", PagesDoc({"one"}));
  // Asking for the figures works before anything was stored, and gives zeros.
  EXPECT_EQ(Stats(), "hits 0\nmisses 0\nentries 0\nsize 0\nlimit 1073741824\n");
  ASSERT_EQ(Launch(Page(0, "a.png")).status, 0);
  ASSERT_EQ(Launch(Page(0, "a.png")).status, 0);
  EXPECT_EQ(Stats(),
            "hits 1\nmisses 1\nentries 1\nsize 88\nlimit 1073741824\n");
  // The figures are given even with the cache turned off, and 2K is read as 2 * 1024 = 2048.
  EXPECT_EQ(Launch({"--cache-stats"},
                   {"PAGECAST_CACHE=off", "PAGECAST_CACHE_MAX_SIZE=2K"})
                .out,
            "hits 1\nmisses 1\nentries 1\nsize 88\nlimit 2048\n");
  auto r = Launch({"--cache-clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Clearing resets the hit and miss counts along with the entries.
  EXPECT_EQ(Stats(), "hits 0\nmisses 0\nentries 0\nsize 0\nlimit 1073741824\n");
  EXPECT_EQ(Starts(), 1u);

  // RunAdapter leaves out CacheEnv, so no folder is set. An export would go on without one, but a
  // question about the cache has nothing to answer from and fails with 125.
  r = RunAdapter({"--cache-stats"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err,
            "pagecast-drawio-adapter: --cache-stats: no cache folder; set "
            "PAGECAST_CACHE_DIR\n");
  // A limit that cannot be read makes the cache commands fail, whereas an export only reports it
  // and carries on.
  r = Launch({"--cache-clear"}, {"PAGECAST_CACHE_MAX_SIZE=1T"});
  EXPECT_EQ(r.status, 125);
  EXPECT_TRUE(Contains(r.err, "PAGECAST_CACHE_MAX_SIZE")) << r.err;
  // Not alone: draw.io's to judge, as --help is.
  r = Launch({"--cache-stats", "--export", "a.drawio"});
  EXPECT_EQ(Starts(), 2u);
}

}  // namespace
}  // namespace pagecast
