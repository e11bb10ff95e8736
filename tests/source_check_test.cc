// pagecast-plan --check against outputs that the built pagecast-render
// wrote through pagecast -A, with the real Chromium and draw.io's web
// application: the check names exactly the outputs whose page or options
// changed, and those missing or written by something else, in a fresh
// copy of the tree with new times; a renderer change leaves outputs
// current.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/editable_image.h"
#include "render/export_args.h"
#include "render/pdf_merge.h"
#include "render/png_text.h"
#include "render/source_stamp.h"
#include "tests/process_util.h"
#include "tests/render_env.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

// A page of one box holding `label`.
std::string Page(const std::string& name, const std::string& label) {
  return "<diagram id=\"" + name + "\" name=\"" + name +
         "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
         "parent=\"0\"/><mxCell id=\"v\" value=\"" +
         label +
         "\" style=\"rounded=0;whiteSpace=wrap;html=1;\" vertex=\"1\" "
         "parent=\"1\"><mxGeometry x=\"20\" y=\"20\" width=\"160\" "
         "height=\"60\" as=\"geometry\"/></mxCell></root></mxGraphModel>"
         "</diagram>";
}

std::string File(const Strings& pages) {
  std::string f = "<mxfile host=\"test\">";
  for (const std::string& p : pages) {
    f += p;
  }
  return f + "</mxfile>\n";
}

class SourceCheck : public testing::BinaryTest {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::RenderPartsMissing();
        !missing.empty()) {
      PAGECAST_SKIP_UNLESS_CI(missing);
    }
    webapp_ = testing::WebappDir();
  }

  Strings Env(const Strings& more = {}) const {
    Strings env = {"PAGECAST_CACHE=off", "PAGECAST_WEBAPP=" + webapp_,
                   "PAGECAST_RENDER_SERVER=off", "PAGECAST_RENDER_TIMEOUT=120",
                   "TMPDIR=" + tmp_.Mkdir("tmp")};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // pagecast -A pagecast-render in folder `dir` of the work folder.
  void Export(const Strings& args, const Strings& more = {}) const {
    Strings argv = {PAGECAST_BIN, "-A", PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunIn(argv, Env(more));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // pagecast-plan --check in the work folder's `dir`; no browser is in
  // reach of it, nor any draw.io.
  ProcessResult Check(const std::string& dir, const Strings& args) const {
    Strings argv = {"/usr/bin/env", "-C", work_ + "/" + dir, PAGECAST_PLAN,
                    "--check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, {"PATH=/nonexistent", "PAGECAST_CHROMIUM=/nonexistent",
                        "PAGECAST_WEBAPP=/nonexistent"});
  }

  // The lines of a check's output, sorted.
  static Strings Lines(const std::string& out) {
    Strings lines;
    size_t at = 0;
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      lines.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string webapp_;
};

TEST_F(SourceCheck, NamesExactlyTheOutputsThatAreNotCurrent) {
  Write("repo/docs/a.drawio", File({Page("P0", "alpha"), Page("P1", "beta")}));
  Write("repo/docs/b.drawio", File({Page("Q0", "gamma")}));
  const Strings plan = {"-f", "png", "-o", "img", "docs"};
  Export({"-f", "png", "-o", "repo/img", "repo/docs"});

  // A fresh copy of the tree, every file with a new time.
  fs::copy(work_ + "/repo", work_ + "/clone", fs::copy_options::recursive);
  const timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  for (const auto& e : fs::recursive_directory_iterator(work_ + "/clone")) {
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), later, 0), 0);
  }
  ProcessResult r = Check("clone", plan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  // An edit of one page makes its image stale, and no other, though the
  // file's head changes with every save as draw.io writes it.
  std::string edited = File({Page("P0", "alpha"), Page("P1", "BETA")});
  edited.replace(0, edited.find('>'),
                 "<mxfile host=\"Electron\" modified=\"2027-01-01T00:00:00Z\" "
                 "etag=\"x\" pages=\"2\"");
  Write("clone/docs/a.drawio", edited);
  r = Check("clone", plan);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Lines(r.out),
            Strings{"docs/a.drawio: page 1 \"P1\": stale: img/a-P1.png"});

  // A missing image, and one that pagecast did not write.
  fs::remove(work_ + "/clone/img/b-Q0.png");
  std::string png = ReadFile(work_ + "/clone/img/a-P0.png");
  const size_t chunk = png.find("tEXtpagecast-source");
  ASSERT_NE(chunk, std::string::npos);
  png.erase(chunk - 4, 12 + 16 + 64);  // the chunk: length, type, text, CRC
  Write("clone/img/a-P0.png", png);
  r = Check("clone", plan);
  EXPECT_EQ(r.status, 1);
  const Strings lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("docs/a.drawio: page 0 \"P0\": unknown: "
                           "img/a-P0.png (",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], "docs/a.drawio: page 1 \"P1\": stale: img/a-P1.png");
  EXPECT_EQ(lines[2], "docs/b.drawio: page 0 \"Q0\": missing: img/b-Q0.png");

  // The same as JSON Lines.
  Strings states;
  r = Check("clone", {"--jsonl", "-f", "png", "-o", "img", "docs"});
  EXPECT_EQ(r.status, 1);
  for (const std::string& line : Lines(r.out)) {
    const auto j = nlohmann::json::parse(line);
    states.push_back(j.at("input").get<std::string>() + " " +
                     std::to_string(j.at("page").get<int>()) + " " +
                     j.at("name").get<std::string>() + " " +
                     j.at("output").get<std::string>() + " " +
                     j.at("state").get<std::string>());
    EXPECT_EQ(j.contains("detail"), j["state"] == "unknown") << line;
  }
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (Strings{"docs/a.drawio 0 P0 img/a-P0.png unknown",
                             "docs/a.drawio 1 P1 img/a-P1.png stale",
                             "docs/b.drawio 0 Q0 img/b-Q0.png missing"}));

  // The original tree is current; another option makes every image stale.
  r = Check("repo", plan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Check("repo", {"-f", "png", "-b", "5", "-o", "img", "docs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out),
            (Strings{"docs/a.drawio: page 0 \"P0\": stale: img/a-P0.png",
                     "docs/a.drawio: page 1 \"P1\": stale: img/a-P1.png",
                     "docs/b.drawio: page 0 \"Q0\": stale: img/b-Q0.png"}));
}

TEST_F(SourceCheck, ARendererChangeLeavesOutputsCurrent) {
  // Another web application: the real one's files linked, and one file
  // of its own, which the renderer's identity, and the cache's key, hold.
  const std::string linked = testing::LinkedWebapp(tmp_ / "linked-webapp");
  testing::WriteUnlinked(linked + "/pagecast-test.txt", "another build");
  Write("repo/a.drawio", File({Page("P0", "alpha")}));
  const Strings args = {"-f", "svg", "-o", "repo/img", "repo/a.drawio"};
  Export(args);
  const std::string first = ReadFile(work_ + "/repo/img/a-P0.svg");
  Export(args, {"PAGECAST_WEBAPP=" + linked});
  const std::string second = ReadFile(work_ + "/repo/img/a-P0.svg");
  const auto key = render::RecordedSourceKey(render::Format::kSvg, first);
  ASSERT_FALSE(key.err) << key.err.Text();
  EXPECT_EQ(render::RecordedSourceKey(render::Format::kSvg, second).value,
            key.value);
  const ProcessResult r = Check("repo", {"-f", "svg", "-o", "img", "a.drawio"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(SourceCheck, EachFormatRecordsTheKeyOfItsPage) {
  const std::string file = File({Page("P0", "alpha"), Page("P1", "beta")});
  Write("a.drawio", file);
  struct Case {
    Strings options;
    std::string output;
  };
  const Case cases[] = {{{}, "img/a-P1.png"},          {{"-e"}, "img/a-P1.png"},
                        {{}, "img/a-P1.svg"},          {{"-e"}, "img/a-P1.svg"},
                        {{}, "img/a-P1.pdf"},          {{"-e"}, "img/a-P1.pdf"},
                        {{"-q", "70"}, "img/a-P1.jpg"}};
  for (const Case& c : cases) {
    const std::string ext = c.output.substr(c.output.rfind('.') + 1);
    SCOPED_TRACE(ext + (c.options.empty() ? "" : " " + c.options[0]));
    Strings args = {"-f", ext, "-o", "img"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("a.drawio");
    Export(args);
    const std::string bytes = ReadFile(work_ + "/" + c.output);
    Strings renderArgs = {"-x", "a.drawio", "-o", c.output};
    renderArgs.insert(renderArgs.end(), c.options.begin(), c.options.end());
    auto parsed = render::ReadExportArgs(renderArgs);
    ASSERT_FALSE(parsed.err);
    auto want = render::SourceKey(parsed.value, file, 1, "a.drawio");
    ASSERT_FALSE(want.err) << want.err.Text();
    auto got = render::RecordedSourceKey(parsed.value.format, bytes);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, want.value);
    if (!c.options.empty() && c.options[0] == "-e") {
      // The diagram is embedded as before, beside the key.
      auto embedded = render::DiagramOfInput(c.output, bytes);
      ASSERT_FALSE(embedded.err) << embedded.err.Text();
      EXPECT_NE(embedded.value.find("beta"), std::string::npos);
    }
    if (ext == "pdf") {
      EXPECT_TRUE(render::PdfInfo(bytes, "/Producer").value.size() > 0);
    }
    ProcessResult r = Check("", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace pagecast
