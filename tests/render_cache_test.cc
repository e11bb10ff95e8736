// The export cache in the built pagecast-render, with the real Chromium and
// draw.io's web application. Chromium's starts are counted through a
// PAGECAST_CHROMIUM wrapper that adds a line to a file and runs the real
// one; every output the cache writes is compared with an export made
// without it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "tests/process_util.h"
#include "tests/render_env.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

// A file of pages named P0, P1, ..., each one box holding its label.
std::string Pages(const Strings& labels) {
  std::string doc = "<mxfile host=\"test\">\n";
  // The place in `labels` is also the number that -p takes, counted from 0: with {"alpha one",
  // "beta two"}, -p 1 exports the page P1 that holds "beta two". Labels go into the XML unescaped,
  // so they must hold no quote, ampersand or angle bracket.
  for (size_t i = 0; i < labels.size(); ++i) {
    doc += "<diagram id=\"d" + std::to_string(i) + "\" name=\"P" +
           std::to_string(i) +
           "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
           "parent=\"0\"/><mxCell id=\"v\" value=\"" +
           labels[i] +
           "\" style=\"rounded=0;whiteSpace=wrap;html=1;\" vertex=\"1\" "
           "parent=\"1\"><mxGeometry x=\"20\" y=\"20\" width=\"160\" "
           "height=\"60\" as=\"geometry\"/></mxCell></root></mxGraphModel>"
           "</diagram>\n";
  }
  return doc + "</mxfile>\n";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Tells a hit from a miss by counting Chromium's starts around a run: the wrapper adds a line to
// `starts_` for each, and no new line means that the output came from the store. The store, the
// log and the wrapper lie beside `tmpdir_` and not in it, because TearDown wants that folder
// empty.
class RenderCache : public testing::BinaryTest {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::RenderPartsMissing();
        !missing.empty()) {
      PAGECAST_SKIP_UNLESS_CI(missing);
    }
    auto chromium = browser::FindChromium();
    ASSERT_FALSE(chromium.err) << chromium.err.Text();
    // Set after the checks above, so that an empty `tmpdir_` tells TearDown that SetUp stopped
    // early.
    tmpdir_ = tmp_.Mkdir("tmp");
    store_ = tmp_ / "store";
    starts_ = tmp_ / "starts";
    // The line is written before exec, so a start counts even when Chromium then fails. With exec
    // the browser takes over the shell's process, and a signal sent to the wrapper's pid reaches
    // it. The paths stand in single quotes and so must not hold one themselves.
    wrapper_ = tmp_.Write("chromium-counted",
                          "#!/bin/sh\necho start >> '" + starts_ + "'\nexec '" +
                              chromium.value + "' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    webapp_ = testing::WebappDir();
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too; there is no folder to look at
    // then.
    if (tmpdir_.empty()) {
      return;
    }
    // Every browser ended and took its profile folder along.
    EXPECT_TRUE(fs::is_empty(tmpdir_));
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = ReadFile(e.path().string() + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes; spaces make the failure message
      // readable. A process counts as left over when the test's TMPDIR shows anywhere in its
      // command line.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      EXPECT_FALSE(Contains(cmd, tmpdir_)) << "left: " << cmd;
    }
  }

  // The cache on, in the test's store, whatever the caller's settings.
  Strings Env(const Strings& more = {}) const {
    Strings env = {"PAGECAST_CACHE=",
                   "PAGECAST_CACHE_MAX_SIZE=1G",
                   "PAGECAST_WEBAPP=" + webapp_,
                   "PAGECAST_CHROMIUM=" + wrapper_,
                   "PAGECAST_CACHE_DIR=" + store_,
                   "TMPDIR=" + tmpdir_,
                   "PAGECAST_RENDER_SERVER=off",
                   "PAGECAST_RENDER_TIMEOUT=120"};
    // StartProcess sets the entries in order and overwrites, so what comes last wins:
    // PAGECAST_CACHE=off from Uncached replaces the value given above.
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  ProcessResult Render(const Strings& args, const Strings& more = {}) const {
    Strings argv = {PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, Env(more));
  }

  // Renders with `args`, expecting success, and returns how many times
  // Chromium was started meanwhile.
  size_t Starts(const Strings& args, const Strings& more = {}) const {
    // The difference of two counts, so nothing else in the test may start a browser between them.
    // 0 means that every page asked for was a hit.
    const size_t before = StartsSoFar();
    const ProcessResult r = Render(args, more);
    EXPECT_EQ(r.status, 0) << r.err;
    return StartsSoFar() - before;
  }

  // pagecast -A pagecast-render over `args`; Chromium's starts meanwhile.
  size_t Pagecast(const Strings& args) const {
    const size_t before = StartsSoFar();
    Strings argv = {PAGECAST_BIN, "-A", PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunIn(argv, Env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return StartsSoFar() - before;
  }

  size_t StartsSoFar() const {
    const std::string log = ReadFile(starts_);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The bytes the same export gives without the cache.
  std::string Uncached(const Strings& args) const {
    // The prefix keeps this run from overwriting the output it will be compared with: "a.png"
    // becomes "uncached-a.png". It goes before the whole value, so `args` must name a plain file
    // in the working folder and not a path such as out/a.png. These runs start Chromium as well,
    // so call this outside a pair of StartsSoFar readings.
    Strings all = args;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i] == "-o" || all[i] == "--output") {
        all[i + 1] = "uncached-" + all[i + 1];
      }
    }
    const ProcessResult r = Render(all, {"PAGECAST_CACHE=off"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i] == "-o" || all[i] == "--output") {
        return ReadFile(work_ + "/" + all[i + 1]);
      }
    }
    // Reached only when `args` names no output.
    return "";
  }

  std::string Stats() const {
    const ProcessResult r = Render({"--cache-stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Strings Entries() const { return testing::CacheEntries(store_); }

  std::string tmpdir_;
  std::string store_;
  std::string starts_;
  std::string wrapper_;
  std::string webapp_;
};

TEST_F(RenderCache, AHitStartsNoChromium) {
  Write("d.drawio", Pages({"alpha one", "beta two", "gamma three"}));
  const Strings page1 = {"-x", "d.drawio", "-p", "1",
                         "-f", "png",      "-o", "a.png"};
  // The first run asks Chromium for its version once and renders.
  EXPECT_EQ(Starts(page1), 2u);
  // A wrong first render would be stored and then match itself in the comparisons below, so it is
  // checked against an export without the cache first.
  EXPECT_EQ(ReadFile(work_ + "/a.png"), Uncached(page1));

  // Differs from `page1` in the output's name alone, which must not be part of the key.
  const Strings again = {"-x", "d.drawio", "-p", "1",
                         "-f", "png",      "-o", "b.png"};
  EXPECT_EQ(Starts(again), 0u);
  EXPECT_EQ(ReadFile(work_ + "/b.png"), ReadFile(work_ + "/a.png"));
  // Another page is a miss, and the version is not asked again.
  EXPECT_EQ(Starts({"-x", "d.drawio", "-p", "0", "-f", "png", "-o", "c.png"}),
            1u);

  // A batch whose pages all hit (the same options as the runs above, a
  // page asked twice) starts nothing; one that mixes them renders the
  // misses only.
  EXPECT_EQ(Starts({"--batch", "d.drawio", "1", "b1.png", "0", "b0.png", "1",
                    "b1-again.png", "--", "-f", "png"}),
            0u);
  EXPECT_EQ(ReadFile(work_ + "/b1.png"), ReadFile(work_ + "/a.png"));
  EXPECT_EQ(ReadFile(work_ + "/b1-again.png"), ReadFile(work_ + "/a.png"));
  EXPECT_EQ(ReadFile(work_ + "/b0.png"), ReadFile(work_ + "/c.png"));
  // Page 0 is in the store from c.png, so the one start is for page 2.
  EXPECT_EQ(Starts({"--batch", "d.drawio", "2", "x2.png", "0", "y0.png", "--",
                    "-f", "png"}),
            1u);
  EXPECT_EQ(ReadFile(work_ + "/y0.png"), ReadFile(work_ + "/c.png"));
  EXPECT_EQ(
      ReadFile(work_ + "/x2.png"),
      Uncached({"-x", "d.drawio", "-p", "2", "-f", "png", "-o", "x2.png"}));
  // One entry for each of the pages 1, 0 and 2. The repeated page and the uncached exports have
  // added none.
  EXPECT_TRUE(Contains(Stats(), "entries 3\n")) << Stats();
}

TEST_F(RenderCache, AnEditInsideOnePageRendersThatPageOnly) {
  Write("tree/d.drawio", Pages({"alpha one", "beta two", "gamma three"}));
  Write("tree/sub/e.drawio", Pages({"delta four"}));
  const Strings args = {"-f", "svg", "-r", "-o", "out", "tree"};
  // Three pages in d and one in e make at least four renders. It is a lower bound because a first
  // run also starts Chromium to ask for its version.
  EXPECT_GE(Pagecast(args), 4u);
  EXPECT_EQ(Pagecast(args), 0u) << "every page hit";

  // Only P1's label changes, so P0 and P2 keep their keys though the file around them is new.
  Write("tree/d.drawio", Pages({"alpha one", "beta EDITED", "gamma three"}));
  EXPECT_EQ(Pagecast(args), 1u);
  const std::string edited = ReadFile(work_ + "/out/d-P1.svg");
  EXPECT_TRUE(Contains(edited, "beta EDITED"));
  EXPECT_EQ(edited,
            Uncached({"-x", "tree/d.drawio", "-p", "1", "-o", "P1.svg"}));
  for (const char* page : {"d-P0.svg", "d-P2.svg", "sub/e-P0.svg"}) {
    EXPECT_FALSE(Contains(ReadFile(work_ + "/out/" + page), "EDITED")) << page;
  }
  // Four misses from the first run and one from the edit. There are five entries as well, because
  // the edited page gets a new key and the entry of its old text stays.
  const std::string stats = Stats();
  EXPECT_TRUE(Contains(stats, "misses 5\n")) << stats;
  EXPECT_TRUE(Contains(stats, "entries 5\n")) << stats;
}

TEST_F(RenderCache, TheOptionsTheFormatAndTheWholeFileChangeTheKey) {
  Write("d.drawio", Pages({"alpha one", "beta two"}));
  const Strings base = {"-x", "d.drawio", "-p", "0", "-o", "base.png"};
  EXPECT_GE(Starts(base), 1u);
  // An assertion, since the misses below prove nothing unless the unchanged options hit.
  ASSERT_EQ(Starts(base), 0u);

  struct Case {
    const char* what;
    Strings args;
  };
  // Each case departs from `base` in one respect besides the output's name, and the first test
  // shows that the name alone still hits.
  const std::vector<Case> misses = {
      {"a border", {"-x", "d.drawio", "-p", "0", "-b", "10", "-o", "b.png"}},
      {"a scale", {"-x", "d.drawio", "-p", "0", "-s", "2", "-o", "s.png"}},
      {"transparency", {"-x", "d.drawio", "-p", "0", "-t", "-o", "t.png"}},
      {"the format by the output's extension",
       {"-x", "d.drawio", "-p", "0", "-o", "f.jpg"}},
      {"the format by -f into a folder",
       {"-x", "d.drawio", "-p", "0", "-f", "svg", "-o", "folder"}},
      {"another page", {"-x", "d.drawio", "-p", "1", "-o", "p1.png"}},
  };
  // Made before the loop, so that the -f case finds a folder at its output path and writes
  // folder/d.svg into it.
  fs::create_directory(work_ + "/folder");
  for (const Case& c : misses) {
    // The first count shows that the option changes the key, the second that the new key was
    // stored and is found again.
    EXPECT_EQ(Starts(c.args), 1u) << c.what;
    EXPECT_EQ(Starts(c.args), 0u) << c.what << ", asked again";
  }
  EXPECT_EQ(ReadFile(work_ + "/folder/d.svg"),
            Uncached({"-x", "d.drawio", "-p", "0", "-o", "d.svg"}));

  // With the diagram embedded, any page's edit changes every page's key.
  const Strings embedded = {"-x", "d.drawio", "-p", "0", "-e", "-o", "e.png"};
  EXPECT_EQ(Starts(embedded), 1u);
  EXPECT_EQ(Starts(embedded), 0u);
  // Edits page 1 while `embedded` and `base` both export page 0, so the two counts that follow
  // differ only through -e.
  Write("d.drawio", Pages({"alpha one", "beta EDITED"}));
  EXPECT_EQ(Starts(embedded), 1u) << "the other page changed";
  EXPECT_EQ(Starts(base), 0u) << "without -e, page 0 is what it was";
  // Embedded pages of one file in one batch are told apart by position.
  EXPECT_EQ(Starts({"--batch", "d.drawio", "0", "e0.png", "1", "e1.png", "--",
                    "-e", "-f", "png"}),
            1u);
  EXPECT_NE(ReadFile(work_ + "/e0.png"), ReadFile(work_ + "/e1.png"));
  // The same pages in the other order. If the key took the place in the batch instead of the place
  // in the file, f1.png would get the bytes of e0.png.
  EXPECT_EQ(Starts({"--batch", "d.drawio", "1", "f1.png", "0", "f0.png", "--",
                    "-e", "-f", "png"}),
            0u);
  EXPECT_EQ(ReadFile(work_ + "/f1.png"), ReadFile(work_ + "/e1.png"));
}

TEST_F(RenderCache, ACopyOfTheTreeElsewhereWithNewTimesHits) {
  Write("tree/d.drawio", Pages({"alpha one", "beta two"}));
  EXPECT_GE(Pagecast({"-f", "png", "-o", "out", "tree"}), 2u);
  fs::create_directories(work_ + "/elsewhere/deeper");
  fs::copy(work_ + "/tree", work_ + "/elsewhere/deeper/tree",
           fs::copy_options::recursive);
  // Moves the copy an hour ahead, so that a key that used the file's time would miss.
  fs::last_write_time(work_ + "/elsewhere/deeper/tree/d.drawio",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  // No start at all: neither the path nor the time of the diagram file is part of the key.
  EXPECT_EQ(Pagecast({"-f", "png", "-o", "out2", "elsewhere/deeper/tree"}), 0u);
  for (const char* page : {"d-P0.png", "d-P1.png"}) {
    EXPECT_EQ(ReadFile(work_ + "/out2/" + page),
              ReadFile(work_ + "/out/" + page))
        << page;
  }
}

TEST_F(RenderCache, ABadEntryOrStoreGivesARightOutputAndAMessage) {
  Write("d.drawio", Pages({"alpha one"}));
  const Strings args = {"-x", "d.drawio", "-o", "a.svg"};
  EXPECT_GE(Starts(args), 1u);
  const std::string right = ReadFile(work_ + "/a.svg");
  // An assertion, because the next line takes the first entry and needs it to exist.
  ASSERT_EQ(Entries().size(), 1u);
  // The path is kept for all the damages below. That works because the repaired entry has the same
  // key and lands in the same file again.
  const std::string entry = Entries()[0];

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"a flipped byte",
       [&] {
         std::string b = ReadFile(entry);
         // Flips a single bit in the middle and leaves the size alone, so that only a check of the
         // content can notice it.
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20);
         std::ofstream(entry, std::ios::binary) << b;
       }},
      {"a truncated entry",
       [&] { fs::resize_file(entry, fs::file_size(entry) / 2); }},
      {"an empty entry", [&] { fs::resize_file(entry, 0); }},
  };
  for (const Damage& d : damages) {
    d.apply();
    // Without this the output of the run before would still be there, and the comparison with
    // `right` could pass though nothing was written.
    fs::remove(work_ + "/a.svg");
    const size_t before = StartsSoFar();
    const ProcessResult r = Render(args);
    EXPECT_EQ(r.status, 0) << d.what << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, "damaged")) << d.what << ": " << r.err;
    // Exactly one, the render: the damage to the entry does not make the version be asked again.
    EXPECT_EQ(StartsSoFar() - before, 1u) << d.what;
    EXPECT_EQ(ReadFile(work_ + "/a.svg"), right) << d.what;
    // Also puts a good entry back, which the next damage then starts from.
    EXPECT_EQ(Starts(args), 0u) << d.what << ": stored again";
  }

  // A store that cannot be made: the export goes on without it.
  const std::string blocker = tmp_.Write("not-a-folder", "x");
  // The store's parent is a regular file, so the folder cannot be created even by root, whom
  // permissions alone would not stop.
  const ProcessResult r = Render({"-x", "d.drawio", "-o", "b.svg"},
                                 {"PAGECAST_CACHE_DIR=" + blocker + "/store"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, blocker)) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/b.svg"), right);
}

TEST_F(RenderCache, AFailedRenderStoresNothing) {
  // The page has nothing on it, which the export page refuses; an output
  // left from before stays and is not taken for this run's.
  Write("d.drawio",
        "<mxfile><diagram name=\"Empty\"><mxGraphModel><root><mxCell "
        "id=\"0\"/><mxCell id=\"1\" parent=\"0\"/></root></mxGraphModel>"
        "</diagram></mxfile>");
  Write("old.png", "an older output");
  // The second run shows that the failure was not stored either: Chromium is started again and the
  // page is refused again.
  for (int run = 0; run < 2; ++run) {
    const size_t before = StartsSoFar();
    const ProcessResult r = Render({"-x", "d.drawio", "-o", "old.png"});
    EXPECT_EQ(r.status, 1) << r.err;
    // A lower bound, as the first run may ask for the version besides rendering.
    EXPECT_GE(StartsSoFar() - before, 1u) << "run " << run;
    EXPECT_EQ(ReadFile(work_ + "/old.png"), "an older output");
    EXPECT_EQ(Entries(), Strings{});
  }
}

TEST_F(RenderCache, APageNotDrawnInFullIsNotKeptAndWarnedOfEachTime) {
  // Page 1 has shapes and an image the page cannot draw, page 0 has none.
  Write("u.drawio", ReadFile(PAGECAST_TEST_DATA "/unknown-shapes.drawio"));
  for (int run = 0; run < 2; ++run) {
    const std::string out = "u" + std::to_string(run) + ".png";
    const size_t before = StartsSoFar();
    const ProcessResult r = Render({"-x", "u.drawio", "-p", "1", "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "2 shapes unknown to draw.io")) << r.err;
    EXPECT_GE(StartsSoFar() - before, 1u) << "run " << run << " renders";
  }
  EXPECT_EQ(Entries(), Strings{});
  // The page drawn in full is kept, and the next run is its hit.
  EXPECT_GE(Starts({"-x", "u.drawio", "-p", "0", "-o", "k0.png"}), 1u);
  EXPECT_EQ(Starts({"-x", "u.drawio", "-p", "0", "-o", "k1.png"}), 0u);
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(RenderCache, AMissingOutputFolderIsTheRendersToName) {
  Write("d.drawio", Pages({"alpha one"}));
  EXPECT_GE(Starts({"-x", "d.drawio", "-o", "a.svg"}), 1u);
  // The page is in the store, but there is no folder to write it to: the
  // one message is the renderer's, as without the cache.
  const ProcessResult r = Render({"-x", "d.drawio", "-o", "none/a.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "output folder none")) << r.err;
  EXPECT_FALSE(Contains(r.err, "cache")) << r.err;
}

TEST_F(RenderCache, AnOutputTwoPagesGoToKeepsNeither) {
  // The batch writes both pages to one path; what is left there is one of
  // them, and no key may get the other's bytes.
  Write("d.drawio", Pages({"alpha one", "beta two"}));
  EXPECT_GE(Starts({"--batch", "d.drawio", "0", "same.svg", "1", "same.svg",
                    "--", "-f", "svg"}),
            1u);
  EXPECT_EQ(Entries(), Strings{});
  const Strings page0 = {"-x", "d.drawio", "-p", "0", "-o", "p0.svg"};
  // One start and not none shows that the batch left nothing for page 0. The version is known from
  // the batch, so the start is the render.
  EXPECT_EQ(Starts(page0), 1u);
  EXPECT_TRUE(Contains(ReadFile(work_ + "/p0.svg"), "alpha one"));
}

TEST_F(RenderCache, TheWebApplicationsContentIsInTheKey) {
  // A web application of the real one's files, hard-linked, and one file
  // of its own, which is all that differs.
  const std::string linked = testing::LinkedWebapp(tmp_ / "linked-webapp");
  const std::string own = tmp_.Write("linked-webapp/pagecast-test.txt", "one");
  Write("d.drawio", Pages({"alpha one"}));
  const Strings args = {"-x", "d.drawio", "-o", "a.svg"};
  EXPECT_GE(Starts(args), 1u);
  EXPECT_EQ(Starts(args), 0u);
  const Strings other = {"PAGECAST_WEBAPP=" + linked};
  EXPECT_EQ(Starts(args, other), 1u) << "another web application's content";
  EXPECT_EQ(ReadFile(work_ + "/a.svg"), Uncached(args));
  EXPECT_EQ(Starts(args, other), 0u);

  // Its own file rewritten with the same size and time: still told.
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  tmp_.Write("linked-webapp/pagecast-test.txt", "two");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, own.c_str(), times, 0), 0);
  EXPECT_EQ(Starts(args, other), 1u);
  EXPECT_EQ(Starts(args), 0u) << "the first web application is still known";
}

TEST_F(RenderCache, AnotherBuildOfTheRendererMisses) {
  // A copy of the program whose GNU build id note differs in one byte:
  // the note's header (name size 4, descriptor size 20, type 3, "GNU").
  const std::string program = ReadFile(PAGECAST_RENDER);
  const std::string header("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
  const size_t note = program.find(header);
  ASSERT_NE(note, std::string::npos) << "the program has no build id";
  std::string other = program;
  other[note + header.size()] =
      static_cast<char>(other[note + header.size()] ^ 1);
  const std::string copy = tmp_.Write("bin/pagecast-render-rebuilt", other);
  fs::permissions(copy, fs::perms::owner_all);
  const std::string same = tmp_.Write("bin/pagecast-render-copy", program);
  fs::permissions(same, fs::perms::owner_all);

  Write("d.drawio", Pages({"alpha one"}));
  const Strings args = {"-x", "d.drawio", "-o", "a.svg"};
  EXPECT_GE(Starts(args), 1u);
  EXPECT_EQ(Starts(args), 0u);
  const auto startsOf = [&](const std::string& bin) {
    const size_t before = StartsSoFar();
    Strings argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunIn(argv, Env());
    EXPECT_EQ(r.status, 0) << r.err;
    return StartsSoFar() - before;
  };
  // The same build elsewhere hits; another build misses, then hits.
  EXPECT_EQ(startsOf(same), 0u);
  EXPECT_EQ(startsOf(copy), 1u) << "another build's entries were taken";
  EXPECT_EQ(ReadFile(work_ + "/a.svg"), Uncached(args));
  EXPECT_EQ(startsOf(copy), 0u);
}

// A page whose one label is `label` with placeholders on.
std::string PlaceholderPage(const std::string& name, const std::string& label) {
  return "<diagram id=\"" + name + "\" name=\"" + name +
         "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
         "parent=\"0\"/><object id=\"v\" placeholders=\"1\" label=\"" +
         label +
         "\"><mxCell style=\"text;html=1;\" vertex=\"1\" parent=\"1\">"
         "<mxGeometry x=\"20\" y=\"20\" width=\"240\" height=\"60\" "
         "as=\"geometry\"/></mxCell></object></root></mxGraphModel></diagram>";
}

TEST_F(RenderCache, APlaceholderPageThatMovesShowsItsNewNumber) {
  const std::string numbered =
      PlaceholderPage("N", "number %pagenumber% of %pagecount%");
  const std::string other = PlaceholderPage("O", "other");
  const auto file = [](const Strings& pages) {
    std::string f = "<mxfile host=\"test\">";
    for (const std::string& p : pages) {
      f += p;
    }
    return f + "</mxfile>";
  };
  Write("d.drawio", file({other, numbered}));
  EXPECT_GE(Starts({"-x", "d.drawio", "-p", "1", "-o", "a.svg"}), 1u);
  EXPECT_TRUE(Contains(ReadFile(work_ + "/a.svg"), "number 2 of"))
      << ReadFile(work_ + "/a.svg");
  EXPECT_EQ(Starts({"-x", "d.drawio", "-p", "1", "-o", "a.svg"}), 0u);

  // Two pages inserted before it: the same page, its new number. (The
  // 14.x web application fills %pagenumber% only.)
  Write("d.drawio", file({other, other, other, numbered}));
  EXPECT_EQ(Starts({"-x", "d.drawio", "-p", "3", "-o", "b.svg"}), 1u);
  EXPECT_TRUE(Contains(ReadFile(work_ + "/b.svg"), "number 4 of"))
      << ReadFile(work_ + "/b.svg");

  // The clock is read at every render, and never kept.
  Write("t.drawio", file({PlaceholderPage("T", "at %timestamp%")}));
  const size_t before = Entries().size();
  EXPECT_EQ(Starts({"-x", "t.drawio", "-o", "t.svg"}), 1u);
  EXPECT_EQ(Starts({"-x", "t.drawio", "-o", "t.svg"}), 1u);
  EXPECT_EQ(Entries().size(), before);
}

TEST_F(RenderCache, RunsAtOnceShareOneStore) {
  Write("d.drawio", Pages({"alpha one", "beta two", "gamma three", "delta"}));
  // Eight runs over four pages, so that two ask for the same page at once: runs 1 and 5 both
  // export page 1.
  auto round = [&](const std::string& tag) {
    std::vector<testing::Started> runs;
    runs.reserve(8);
    for (int i = 0; i < 8; ++i) {
      runs.push_back(StartIn(
          {PAGECAST_RENDER, "-x", "d.drawio", "-p", std::to_string(i % 4), "-o",
           tag + std::to_string(i) + ".svg"},
          Env()));
    }
    // Waits only after all eight are started; finishing each one inside the first loop would run
    // them one after another.
    for (const testing::Started& run : runs) {
      const ProcessResult r = testing::Finish(run);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  };
  round("a");
  // Eight exports leave four entries, so two runs that store the same page end up with one.
  ASSERT_EQ(Entries().size(), 4u);
  const size_t before = StartsSoFar();
  round("b");
  EXPECT_EQ(StartsSoFar(), before) << "every page hit";
  for (int i = 0; i < 8; ++i) {
    const std::string page =
        ReadFile(work_ + "/b" + std::to_string(i) + ".svg");
    // For i = 5, b5 must equal a1 and a5. So the two first-round exports of a page agree as well,
    // whichever of them was stored.
    EXPECT_EQ(page, ReadFile(work_ + "/a" + std::to_string(i % 4) + ".svg"));
    EXPECT_EQ(page, ReadFile(work_ + "/a" + std::to_string(i) + ".svg"));
  }
  EXPECT_EQ(Entries().size(), 4u);
}

TEST_F(RenderCache, StatsAndClearStandAlone) {
  Write("d.drawio", Pages({"alpha one"}));
  EXPECT_GE(Starts({"-x", "d.drawio", "-o", "a.svg"}), 1u);
  EXPECT_EQ(Starts({"-x", "d.drawio", "-o", "b.svg"}), 0u);
  // The limit is the 1G from Env in bytes, 1024 * 1024 * 1024. The size is that of the one entry's
  // file, and at(0) throws instead of reading past the end if there is none.
  EXPECT_EQ(Stats(), "hits 1\nmisses 1\nentries 1\nsize " +
                         std::to_string(fs::file_size(Entries().at(0))) +
                         "\nlimit 1073741824\n");
  const ProcessResult cleared = Render({"--cache-clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(Entries(), Strings{});
  // Clearing resets the counters along with the entries; the limit stays, as it comes from the
  // setting.
  EXPECT_EQ(Stats(), "hits 0\nmisses 0\nentries 0\nsize 0\nlimit 1073741824\n");

  const ProcessResult mixed = Render({"--cache-stats", "-x", "d.drawio"});
  EXPECT_EQ(mixed.status, 2) << "not alone: an unknown export option";
  // Calls RunIn directly to leave out Env, which would name the store's folder.
  const ProcessResult unset =
      RunIn({PAGECAST_RENDER, "--cache-stats"}, {"TMPDIR=" + tmpdir_});
  EXPECT_EQ(unset.status, 125);
  EXPECT_TRUE(Contains(unset.err, "PAGECAST_CACHE_DIR")) << unset.err;
  // Counts over the whole test, so it also shows that the stats, clear and refused runs start no
  // browser.
  EXPECT_EQ(StartsSoFar(), 2u) << "the version asked once, one render";
}

}  // namespace
}  // namespace pagecast
