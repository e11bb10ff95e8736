// The adapter for draw.io releases that count pages from 1, run directly
// and through pagecast -X with the real xvfb-run.

#include <sys/wait.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ReadRecords;
using Strings = std::vector<std::string>;

class Adapter : public testing::BinaryTest {
 protected:
  // Runs the adapter with the stand-in as the application.
  testing::ProcessResult RunAdapter(const Strings& args,
                                    const Strings& env = {}) const {
    Strings argv = {PAGECAST_ADAPTER};
    argv.insert(argv.end(), args.begin(), args.end());
    Strings all = {std::string("PAGECAST_DRAWIO=") + FAKE_DRAWIO};
    all.insert(all.end(), env.begin(), env.end());
    return RunIn(argv, all);
  }
};

TEST_F(Adapter, CountsPagesFromOneAndChecksTheOutput) {
  const Strings page = {"--format", "png",     "--page-index", "0",
                        "--output", "out.png", "--export",     "a.drawio"};
  auto r = RunAdapter(page, {"FAKE_DRAWIO_WRITE=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ReadRecords(log_).size(), 1u);
  EXPECT_EQ(ReadRecords(log_)[0],
            (Strings{FAKE_DRAWIO, "--format", "png", "--page-index", "1",
                     "--output", "out.png", "--export", "a.drawio"}));

  fs::remove(work_ + "/out.png");
  r = RunAdapter(page);
  EXPECT_EQ(r.status, 1) << "a zero exit without output fails";
  EXPECT_NE(r.err.find("out.png: no output was written"), std::string::npos)
      << r.err;

  Write("out.png", "");
  r = RunAdapter(page);
  EXPECT_EQ(r.status, 1) << "so does an empty output";

  r = RunAdapter({"--page-index", "41", "--output", "x"},
                 {"FAKE_DRAWIO_EXIT=7"});
  EXPECT_EQ(r.status, 7) << "the exit status passes through";
  EXPECT_EQ(ReadRecords(log_).back().at(2), "42");

  r = RunAdapter({"--page-index", "x1", "--output", "x"},
                 {"FAKE_DRAWIO_SIGNAL=9"});
  EXPECT_EQ(r.signal, 9) << "an end by a signal passes through";
  EXPECT_EQ(ReadRecords(log_).back().at(2), "x1") << "no position: unchanged";

  r = RunAdapter({"--page-index"}, {"PAGECAST_DRAWIO=/nonexistent/drawio"});
  EXPECT_EQ(r.status, 127);
}

TEST_F(Adapter, ThroughPagecastAndXvfbRun) {
  if (!fs::exists("/usr/bin/xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  }
  Write("a.drawio",
        "<mxfile><diagram name='P1'/><diagram name='P2'/></mxfile>");
  const auto r = Run({"-X", "-A", PAGECAST_ADAPTER, "a.drawio"},
                     {std::string("PAGECAST_DRAWIO=") + FAKE_DRAWIO,
                      "FAKE_DRAWIO_WRITE=1", "DISPLAY", "HOME=" + tmp_.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto recs = ReadRecords(log_);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], (Strings{FAKE_DRAWIO, "--page-index", "2", "--output",
                              "export/a-P2.pdf", "--export", "a.drawio",
                              "--disable-gpu", "--headless", "--no-sandbox"}));
  EXPECT_TRUE(fs::exists(work_ + "/export/a-P1.pdf"));

  // A run that writes nothing is reported, even though draw.io exited 0.
  const auto silent =
      Run({"-X", "-A", PAGECAST_ADAPTER, "-o", "none", "a.drawio"},
          {std::string("PAGECAST_DRAWIO=") + FAKE_DRAWIO, "FAKE_DRAWIO_LOG",
           "DISPLAY", "HOME=" + tmp_.path()});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err, "Error: exit status 1\nexit status 1\n");
}

}  // namespace
}  // namespace pagecast
