// End to end: the built pagecast-render with the real Chromium and draw.io's
// web application (build/webapp, or PAGECAST_WEBAPP), rendering real
// diagrams. What can be checked without golden images is: which page's
// labels an output holds, pixel sizes, alpha, PDF sheets, the embedded
// diagram, exit statuses and messages, and that nothing is left behind: no
// output on failure, no temporary, no browser process.

#include <arpa/inet.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "browser/browser.h"
#include "cache/sha256.h"
#include "drawio/pages.h"
#include "drawio/unique_fd.h"
#include "render/base64.h"
#include "render/export_page.h"
#include "render/png_text.h"
#include "tests/process_util.h"
#include "tests/render_env.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::WebappDir;
using Strings = std::vector<std::string>;

// The environment variable wins over the path compiled in. The folder need not exist: the corpus
// test looks for its "files" subfolder first and otherwise checks the shipped example alone.
std::string CorpusDir() {
  if (const char* env = getenv("PAGECAST_CORPUS")) {
    return env;
  }
  return PAGECAST_CORPUS_DIR;
}

// A page of a test diagram: one box with a label.
struct Box {
  std::string name;
  std::string label;
  int width = 120;
  int height = 60;
};

// Builds an uncompressed draw.io file with one page for each box. Names and labels go into the XML
// as they are, so a caller passes text that is already escaped, as the HTML label test does. Page
// ids count from p0, and the broken-page test finds its page by that id.
std::string Diagram(const std::vector<Box>& pages) {
  std::string doc = "<mxfile host=\"test\">\n";
  int n = 0;
  for (const Box& b : pages) {
    doc += "<diagram id=\"p" + std::to_string(n++) + "\" name=\"" + b.name +
           "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
           "parent=\"0\"/><mxCell id=\"v\" value=\"" +
           b.label +
           "\" style=\"rounded=0;whiteSpace=wrap;html=1;\" vertex=\"1\" "
           "parent=\"1\"><mxGeometry x=\"40\" y=\"40\" width=\"" +
           std::to_string(b.width) + "\" height=\"" + std::to_string(b.height) +
           "\" as=\"geometry\"/></mxCell></root></mxGraphModel></diagram>\n";
  }
  return doc + "</mxfile>\n";
}

// Tests lean on these values. No label is part of another, so a plain text search tells the pages
// apart. The size test needs the 200 x 100 box at position 1, and the narrow print test needs the
// box of 80 px at position 2.
const std::vector<Box> kThree = {{"One", "alpha label"},
                                 {"Two", "beta label", 200, 100},
                                 {"Three", "gamma label", 80, 40}};

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> pixels;  // rows of width * channels bytes
};

// A PNG decoded with libpng; channels 0 when it does not decode.
Image ReadPng(const std::string& path) {
  Image img;
  png_image p{};
  // libpng checks the version field before anything else, so it has to be set before the first
  // call.
  p.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&p, path.c_str()) == 0) {
    return img;
  }
  const bool alpha = (p.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Palette, grey and 16-bit files are all converted to 8-bit RGB or RGBA, but the file's having
  // alpha or not is kept. That is why a caller can read the presence of transparency off channels.
  p.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // The size macro works from the format, so this has to follow the line that sets it. A 200 x 100
  // image takes 60000 bytes as RGB and 80000 as RGBA.
  img.pixels.resize(PNG_IMAGE_SIZE(p));
  // A row stride of 0 means rows without padding, which the index sums in the tests assume. No
  // background colour is needed, since alpha is kept and not blended away. On failure width,
  // height and channels are still 0.
  if (png_image_finish_read(&p, nullptr, img.pixels.data(), 0, nullptr) == 0) {
    return img;
  }
  img.width = static_cast<int>(p.width);
  img.height = static_cast<int>(p.height);
  img.channels = alpha ? 4 : 3;
  return img;
}

// A JPEG decoded with libjpeg as RGB; channels 0 when it does not decode.
Image ReadJpeg(const std::string& bytes) {
  Image img;
  if (bytes.size() < 4 || bytes.compare(0, 2, "\xff\xd8") != 0) {
    return img;  // libjpeg's default error handler would end the test
  }
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    img.width = static_cast<int>(cinfo.output_width);
    img.height = static_cast<int>(cinfo.output_height);
    img.channels = 3;
    const size_t rowBytes = size_t{cinfo.output_width} * 3;
    img.pixels.resize(rowBytes * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned char* row =
          img.pixels.data() + size_t{cinfo.output_scanline} * rowBytes;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return img;
}

// The colour of the pixel at `x`, `y`: R, G, B and, with alpha, A.
std::vector<int> PixelAt(const Image& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) {
    return {};
  }
  const auto channels = static_cast<size_t>(img.channels);
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.width) +
                     static_cast<size_t>(x)) *
                    channels;
  std::vector<int> out;
  for (size_t i = 0; i < channels; ++i) {
    out.push_back(img.pixels[at + i]);
  }
  return out;
}

// Whether `pixel` is within `tolerance` of `rgb` in each of R, G and B.
bool Near(const std::vector<int>& pixel, const std::vector<int>& rgb,
          int tolerance = 8) {
  if (pixel.size() < 3) {
    return false;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (std::abs(pixel[i] - rgb[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

// Pixels darker than mid grey in the rectangle from `x0`, `y0` to `x1`, `y1`.
int DarkPixels(const Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::vector<int> p = PixelAt(img, x, y);
      n += p.size() >= 3 && p[0] + p[1] + p[2] < 3 * 128 ? 1 : 0;
    }
  }
  return n;
}

// A fixture of tests/data.
std::string DataFile(const std::string& name) {
  return ReadFile(PAGECAST_TEST_DATA "/" + name);
}

// A JPEG's size from its start-of-frame marker; 0x0 for none.
std::pair<int, int> JpegSize(const std::string& b) {
  // A JPEG begins with the start-of-image marker FF D8, which has no length field, so the walk
  // over the segments starts at byte 2.
  if (b.size() < 4 || b.compare(0, 2, "\xff\xd8") != 0) {
    return {0, 0};
  }
  size_t at = 2;
  // Every segment starts with FF, its marker and a two-byte length. The bound keeps the reads up
  // to at + 8 inside the string, and a byte other than FF ends the walk with no size found.
  while (at + 9 < b.size() && static_cast<unsigned char>(b[at]) == 0xff) {
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    const size_t len =
        static_cast<size_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
        static_cast<unsigned char>(b[at + 3]);
    // C0 to C3 are start-of-frame markers. The range must stop there, as C4 holds Huffman tables,
    // whose bytes would be taken for a size.
    if (marker >= 0xc0 && marker <= 0xc3) {
      // The byte at offset 4 is the sample precision, then come height and width, in that order
      // and high byte first. The bytes 01 96 make 1 * 256 + 150 = 406.
      const int h = static_cast<unsigned char>(b[at + 5]) << 8 |
                    static_cast<unsigned char>(b[at + 6]);
      const int w = static_cast<unsigned char>(b[at + 7]) << 8 |
                    static_cast<unsigned char>(b[at + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the two of the marker. A first segment of length
    // 16 at byte 2 puts the next marker at 2 + 2 + 16 = 20.
    at += 2 + len;
  }
  return {0, 0};
}

// The sheets of a PDF and its attachment diagram.xml ("" for none); -1
// sheets when qpdf cannot read it.
struct Pdf {
  int sheets = -1;
  std::vector<std::pair<int, int>> sizes;  // of each sheet, in points
  std::string attachment;
  std::string creator;
};

Pdf ReadPdf(const std::string& path) {
  Pdf out;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    const auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    out.sheets = static_cast<int>(pages.size());
    for (auto page : pages) {
      QPDFObjectHandle box = page.getObjectHandle().getKey("/MediaBox");
      if (box.isArray() && box.getArrayNItems() == 4) {
        out.sizes.emplace_back(static_cast<int>(std::lround(
                                   box.getArrayItem(2).getNumericValue() -
                                   box.getArrayItem(0).getNumericValue())),
                               static_cast<int>(std::lround(
                                   box.getArrayItem(3).getNumericValue() -
                                   box.getArrayItem(1).getNumericValue())));
      }
    }
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    if (info.isDictionary() && info.getKey("/Creator").isString()) {
      out.creator = info.getKey("/Creator").getUTF8Value();
    }
    auto fileSpec =
        QPDFEmbeddedFileDocumentHelper(pdf).getEmbeddedFile("diagram.xml");
    if (fileSpec) {
      std::shared_ptr<Buffer> data =
          fileSpec->getEmbeddedFileStream().getStreamData();
      out.attachment.assign(reinterpret_cast<const char*>(data->getBuffer()),
                            data->getSize());
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
    out.sheets = -1;
  }
  return out;
}

// The value of the content attribute of an SVG's root, unescaped.
std::string SvgContent(const std::string& svg) {
  const size_t root = svg.find("<svg");
  const size_t at = svg.find(" content=\"", root);
  // The last condition accepts the attribute only inside the root tag: a content attribute that
  // comes after the first '>' belongs to some inner element and counts as none.
  if (root == std::string::npos || at == std::string::npos ||
      at > svg.find('>', root)) {
    return "";
  }
  // The search text, from its leading space to the opening quote, is 10 characters long, so this
  // is the first character of the value.
  const size_t begin = at + 10;
  const std::string raw = svg.substr(begin, svg.find('"', begin) - begin);
  std::string out;
  static const std::map<std::string, char> kEntities = {
      {"amp", '&'},   {"lt", '<'},   {"gt", '>'},   {"quot", '"'},
      {"apos", '\''}, {"#10", '\n'}, {"#13", '\r'}, {"#9", '\t'}};
  // One pass decodes each entity once, which the round trip needs, since the diagram holds
  // entities of its own. "&amp;lt;" gives '&' for "amp", i jumps to the semicolon, and "lt;" is
  // copied, so the result is "&lt;". An entity outside the table is copied unchanged.
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t semi = raw.find(';', i);
    if (raw[i] == '&' && semi != std::string::npos &&
        kEntities.count(raw.substr(i + 1, semi - i - 1)) != 0) {
      out += kEntities.at(raw.substr(i + 1, semi - i - 1));
      i = semi;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Every process whose command line mentions `marker`.
std::vector<std::string> ProcessesMentioning(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // /proc also holds entries that are not processes, and those have names with characters other
    // than digits. The test program itself is left out, so its own command line cannot count as a
    // leftover.
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(getpid())) {
      continue;
    }
    std::string cmd = ReadFile(e.path().string() + "/cmdline");
    // The kernel separates arguments with zero bytes. Spaces make the line readable in a failure
    // message.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(marker) != std::string::npos) {
      // The marker is looked for in the whole command line, but callers get just the first 200
      // characters. The test that waits for a renderer searches this shortened text for
      // --type=renderer, so the cut must not fall before that option.
      found.push_back(pid + ": " + cmd.substr(0, 200));
    }
  }
  return found;
}

// Each test writes its input, runs the real program on it and looks at the exit status, the
// messages and the output files. SetUp skips the test when the web application or Chromium is
// missing, and TearDown checks after each test that did run that no process or temporary stayed
// behind. tmp_, work_, Write, RunIn and StartIn come from the base class.
class RenderTest : public testing::BinaryTest {
 protected:
  void SetUp() override {
    std::string missing;
    if (!fs::exists(WebappDir() + "/export3.html")) {
      missing = "no draw.io web application at " + WebappDir() +
                " (run scripts/setup.sh, or set PAGECAST_WEBAPP)";
    } else if (auto c = browser::FindChromium(); c.err) {
      missing = "no Chromium: " + c.err.Text();
    }
    if (!missing.empty()) {
      // On a developer's machine a missing part skips the test. With CI set it fails instead, or a
      // broken setup there would pass with nothing rendered.
      if (getenv("CI") != nullptr) {
        FAIL() << "CI is set, but " << missing;
      }
      GTEST_SKIP() << missing;
    }
    // This is set last on purpose: an empty tmpdir_ tells TearDown that SetUp gave up.
    tmpdir_ = tmp_.Mkdir("tmp");
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a skip or a failure in SetUp. There is no folder to
    // check then, and is_empty on an empty path would throw.
    if (tmpdir_.empty()) {
      return;
    }
    // No browser process and no temporary folder outlives a run.
    EXPECT_EQ(ProcessesMentioning(tmp_.path()), Strings{});
    // The streamed part is evaluated only when the check fails, so the folder has at least one
    // entry when its first one is named.
    EXPECT_TRUE(fs::is_empty(tmpdir_))
        << "left in TMPDIR: "
        << fs::begin(fs::directory_iterator(tmpdir_))->path();
  }

  Strings Env(const Strings& more = {}) const {
    // In process, as each test counts what the call starts and leaves;
    // the server has tests of its own.
    Strings env = {"PAGECAST_WEBAPP=" + WebappDir(), "TMPDIR=" + tmpdir_,
                   "PAGECAST_RENDER_TIMEOUT=120", "PAGECAST_RENDER_SERVER=off"};
    // A test's own settings go after the common ones and may repeat a name, such as a time limit
    // of 2 against the 120 above. Those tests count on the later entry taking effect.
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Runs the program in the working folder and waits for its end. Tests that send a signal or
  // overlap several runs use StartIn with Env() instead.
  ProcessResult Render(const Strings& args, const Strings& env = {}) const {
    Strings argv = {PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, Env(env));
  }

  // Renders page `position` of `file` (below the working folder) to `out`,
  // expecting success.
  std::string Export(const std::string& file, size_t position,
                     const std::string& out, const Strings& more = {}) const {
    // The options in `more` come last. When they name no format, the ending of `out` decides it,
    // as the PNG, JPEG and PDF tests rely on.
    Strings args = {"--export", file, "--page-index", std::to_string(position),
                    "--output", out};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult r = Render(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A successful run must also be silent, so even a harmless warning fails the test. Both checks
    // are non-fatal, and the caller still gets whatever the output file holds.
    EXPECT_EQ(r.err, "");
    return ReadFile(work_ + "/" + out);
  }

  // Files in the working folder's `dir` that look like temporaries.
  std::vector<std::string> Temporaries(const std::string& dir = "") const {
    std::vector<std::string> out;
    // The search goes down into subfolders because some tests write their output below the working
    // folder.
    for (const auto& e : fs::recursive_directory_iterator(work_ + "/" + dir)) {
      if (e.path().filename().string().find(".pagecast-") !=
          std::string::npos) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // The TMPDIR of every run a test starts, and empty until SetUp has found all it needs.
  std::string tmpdir_;
};

TEST_F(RenderTest, EverySvgPageHoldsItsOwnLabelsOnly) {
  Write("d.drawio", Diagram(kThree));
  // Each of the 3 pages is searched for all 3 labels, which makes 9 checks. They catch a blank
  // page, a wrong page and a page with everything on it. All exports go to the same name, so each
  // must also replace the file before it.
  for (size_t p = 0; p < kThree.size(); ++p) {
    const std::string svg = Export("d.drawio", p, "p.svg", {"-f", "svg"});
    // rfind with a start of 0 can match only at the beginning, which makes it a prefix test.
    EXPECT_EQ(svg.rfind("<!DOCTYPE svg", 0), 0u);
    for (size_t q = 0; q < kThree.size(); ++q) {
      EXPECT_EQ(svg.find(kThree[q].label) != std::string::npos, p == q)
          << "page " << p << ", label of page " << q;
    }
  }
}

// The labels of the shapes of each page of a draw.io file that no other
// page has: plain words only, as they appear in the page's SVG. Nothing for
// a file with a compressed page, whose labels cannot be read here.
std::vector<std::set<std::string>> UniqueLabels(const std::string& file) {
  testing::StringReader reader(file);
  auto extents = drawio::DiagramExtents(reader);
  std::vector<std::set<std::string>> labels;
  std::map<std::string, int> seen;
  // An extent is the byte range of one page in the file, so substr cuts out exactly that page's
  // XML.
  for (const drawio::PageExtent& e : extents.value) {
    const std::string page = file.substr(e.begin, e.end - e.begin);
    // A page without this element is compressed. One such page rules out the whole file, because a
    // label read from another page might also occur on it and could not be called unique.
    if (page.find("<mxGraphModel") == std::string::npos) {
      return {};
    }
    std::set<std::string> mine;
    for (size_t at = page.find("<mxCell "); at != std::string::npos;
         at = page.find("<mxCell ", at + 1)) {
      // The tag is cut before its '>', so the attribute searches below cannot run on into the next
      // cell.
      const std::string tag = page.substr(at, page.find('>', at) - at);
      const size_t v = tag.find(" value=\"");
      // Connectors and cells without a text are passed over.
      if (tag.find("vertex=\"1\"") == std::string::npos ||
          v == std::string::npos) {
        continue;
      }
      // The search text ` value="` is 8 characters long. With v at 10 the label starts at 18 and
      // runs up to the next quote.
      const std::string l = tag.substr(v + 8, tag.find('"', v + 8) - v - 8);
      // Only letters, digits and spaces are let through, so no label holds an entity or markup
      // that would look different in the SVG. The limits of 3 and 30 characters leave out very
      // short and long labels.
      const bool plain =
          l.size() >= 3 && l.size() <= 30 &&
          std::isalpha(static_cast<unsigned char>(l[0])) &&
          std::all_of(l.begin(), l.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
          });
      if (plain) {
        mine.insert(l);
      }
    }
    // Since `mine` is a set, seen counts pages and not occurrences. A label used twice on page 0
    // and nowhere else counts 1 and stays. One on pages 0 and 2 counts 2 and is taken out of both.
    for (const std::string& l : mine) {
      ++seen[l];
    }
    // A page with no usable label still gets its empty set, which keeps the index in this list
    // equal to the page's position.
    labels.push_back(mine);
  }
  for (auto& mine : labels) {
    std::erase_if(mine, [&](const std::string& l) { return seen[l] > 1; });
  }
  return labels;
}

TEST_F(RenderTest, ExamplesAndCorpusPagesInSvgHoldTheirOwnLabels) {
  std::vector<std::string> files = {std::string(PAGECAST_SOURCE_DIR) +
                                    "/examples/architecture.drawio"};
  if (fs::is_directory(CorpusDir() + "/files")) {
    for (const auto& e : fs::directory_iterator(CorpusDir() + "/files")) {
      files.push_back(e.path());
    }
  }
  // A directory is listed in no fixed order. Sorting makes every run go through the files in the
  // same order.
  std::sort(files.begin(), files.end());
  int checked = 0;
  for (const std::string& file : files) {
    const std::string bytes = ReadFile(file);
    const auto labels = UniqueLabels(bytes);
    if (labels.size() < 2) {
      continue;  // what matters is telling pages apart
    }
    SCOPED_TRACE(file);
    // The pages with a label of their own; a page without one may be empty.
    Strings batch = {"--batch", file};
    // Positions and output names go in as pairs. With labels on pages 0 and 2 the call becomes:
    // --batch file 0 c0.svg 2 c2.svg -- -f svg. One browser run then covers the whole file.
    std::vector<size_t> pages;
    for (size_t p = 0; p < labels.size(); ++p) {
      if (!labels[p].empty()) {
        pages.push_back(p);
        batch.push_back(std::to_string(p));
        batch.push_back("c" + std::to_string(p) + ".svg");
      }
    }
    batch.insert(batch.end(), {"--", "-f", "svg"});
    const ProcessResult r = Render(batch);
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t p : pages) {
      const std::string svg =
          ReadFile(work_ + "/c" + std::to_string(p) + ".svg");
      for (size_t q = 0; q < labels.size(); ++q) {
        for (const std::string& l : labels[q]) {
          // The angle brackets make the label match as a whole piece of text. A label "Data" is
          // then not found in the "Data flow" of another page.
          EXPECT_EQ(svg.find(">" + l + "<") != std::string::npos, p == q)
              << "page " << p << " and \"" << l << "\" of page " << q;
          ++checked;
        }
      }
    }
  }
  // Without this the test would pass having compared nothing, for instance if each file were
  // compressed or had a single page.
  EXPECT_GT(checked, 0);
}

TEST_F(RenderTest, ImageSizesFollowScaleBorderAndWidth) {
  Write("d.drawio", Diagram(kThree));
  struct Case {
    Strings args;
    const char* what;
  };
  // The comma runs the export first and drops its result, then hands the path to ReadPng. The
  // other way round there would be no file to read yet.
  const Image plain =
      ReadPng((Export("d.drawio", 1, "plain.png", {}), work_ + "/plain.png"));
  // Fatal, because the sizes below are measured against this image and would mean nothing if it
  // had not decoded.
  ASSERT_EQ(plain.channels, 3);
  // A box of 200 x 100 and its stroke.
  EXPECT_NEAR(plain.width, 203, 2);
  EXPECT_NEAR(plain.height, 103, 2);

  // Twice the scale gives twice the size give or take 4 px, since the drawn size is rounded to
  // whole pixels at each scale.
  Export("d.drawio", 1, "s2.png", {"-s", "2"});
  const Image s2 = ReadPng(work_ + "/s2.png");
  EXPECT_NEAR(s2.width, 2 * plain.width, 4);
  EXPECT_NEAR(s2.height, 2 * plain.height, 4);

  Export("d.drawio", 1, "b10.png", {"--border", "10"});
  const Image b10 = ReadPng(work_ + "/b10.png");
  // The border is added on both sides, so 10 px makes the image exactly 20 px larger: 203 becomes
  // 223.
  EXPECT_EQ(b10.width, plain.width + 20);
  EXPECT_EQ(b10.height, plain.height + 20);

  Export("d.drawio", 1, "w400.png", {"--width", "400"});
  EXPECT_NEAR(ReadPng(work_ + "/w400.png").width, 400, 1);
  // If the width decided, the image would be 999 px wide and about 507 px high, far from the 50
  // expected.
  Export("d.drawio", 1, "h50.png", {"--height", "50", "--width", "999"});
  EXPECT_NEAR(ReadPng(work_ + "/h50.png").height, 50, 1);  // height wins

  for (const std::string f : {"jpg", "jpeg"}) {
    // The JPEG has to match the PNG made at the same scale exactly. The loop also leaves s2.jpg
    // behind for the quality check below.
    const std::string jpeg = Export("d.drawio", 1, "s2." + f, {"-s", "2"});
    EXPECT_EQ(JpegSize(jpeg), std::make_pair(s2.width, s2.height)) << f;
  }
  // JPEG quality reaches the encoder.
  const std::string low =
      Export("d.drawio", 1, "q.jpg", {"-s", "2", "-q", "5"});
  // Same page, same scale: the two files differ only in quality, so the one asked for at 5 must be
  // smaller than the one at the default.
  EXPECT_LT(low.size(), ReadFile(work_ + "/s2.jpg").size());
}

TEST_F(RenderTest, TransparentPngHasAlphaAndPlainPngIsOpaque) {
  Write("d.drawio", Diagram(kThree));
  Export("d.drawio", 0, "t.png", {"-t"});
  const Image t = ReadPng(work_ + "/t.png");
  // Four channels mean the file itself carries alpha, as ReadPng adds none. It is fatal because
  // the indices below count on four bytes per pixel.
  ASSERT_EQ(t.channels, 4);
  // Byte 3 is the alpha of the first pixel. The last byte of the buffer is the alpha of the last
  // one.
  EXPECT_EQ(t.pixels[3], 0) << "the top left corner is see-through";
  const size_t last = t.pixels.size() - 1;
  EXPECT_EQ(t.pixels[last], 0) << "and so is the bottom right one";

  Export("d.drawio", 0, "o.png", {});
  const Image o = ReadPng(work_ + "/o.png");
  // Three channels show that the plain file has no alpha channel at all, not merely one filled
  // with 255.
  ASSERT_EQ(o.channels, 3);
  EXPECT_EQ(o.pixels[0], 255);  // white
}

TEST_F(RenderTest, ColoursSavedAsDefaultAreDrawnAsCurrentReleasesDrawThem) {
  // A box of fill, stroke and text "default" at 0..200 x 0..100, an edge of
  // stroke "default" to a box at 400..500 whose fill is inverted.
  Write("d.drawio", DataFile("default-colours.drawio"));
  Export("d.drawio", 0, "d.png", {});
  const Image img = ReadPng(work_ + "/d.png");
  ASSERT_EQ(img.channels, 3);
  ASSERT_GE(img.width, 500);
  ASSERT_GE(img.height, 100);
  EXPECT_TRUE(Near(PixelAt(img, 12, 12), {255, 255, 255}))
      << "the default fill is white inside";
  EXPECT_TRUE(Near(PixelAt(img, 190, 90), {255, 255, 255}));
  EXPECT_GT(DarkPixels(img, 30, 35, 170, 65), 200)
      << "the default text is drawn dark on it";
  EXPECT_GT(DarkPixels(img, 0, 0, 200, 3), 150) << "and its default stroke";
  EXPECT_GT(DarkPixels(img, 250, 44, 350, 56), 500)
      << "the edge of default colour is drawn";
  EXPECT_TRUE(Near(PixelAt(img, 450, 50), {0, 0, 0}))
      << "defaultFillColor=invert swaps the fill to the foreground";
}

TEST_F(RenderTest, APageThatResolvesDefaultColoursItselfIsLeftAlone) {
  // A stand-in for a current page: the pinned one, whose Graph resolves a
  // "default" fill itself, to red, as no release does, so that the page's
  // own step shows in the pixels. Its files are linked, its page rewritten.
  const std::string webapp = testing::LinkedWebapp(tmp_ / "current");
  std::string page = ReadFile(WebappDir() + "/export3.html");
  const std::string app = "<script src=\"js/app.min.js\"></script>";
  const size_t at = page.find(app);
  ASSERT_NE(at, std::string::npos);
  page.insert(at + app.size(),
              "<script>(function () { var get = Graph.prototype.getCellStyle;"
              " Graph.prototype.getCellStyle = function () {"
              " var s = get.apply(this, arguments);"
              " if (s != null && s.fillColor === 'default') {"
              " s.fillColor = '#ff0000'; } return s; }; })();</script>");
  testing::WriteUnlinked(webapp + "/export3.html", page);
  Write("d.drawio", DataFile("default-colours.drawio"));
  const ProcessResult r =
      RunIn({PAGECAST_RENDER, "-x", "d.drawio", "-o", "d.png"},
            Env({"PAGECAST_WEBAPP=" + webapp}));
  ASSERT_EQ(r.status, 0) << r.err;
  const Image img = ReadPng(work_ + "/d.png");
  EXPECT_TRUE(Near(PixelAt(img, 12, 12), {255, 0, 0}))
      << "the page's own step decides";
  EXPECT_LT(DarkPixels(img, 250, 44, 350, 56), 50)
      << "no step of ours on top of the page's: the stroke it leaves as "
         "\"default\" stays so, and the edge undrawn";
}

TEST_F(RenderTest, TheDiagramsOwnBackgroundIsKeptAndWhiteWhereItHasNone) {
  // Page 0 has background="#004C99" and white text, page 1 none.
  Write("b.drawio", DataFile("background.drawio"));
  const std::vector<int> blue = {0, 76, 153};
  const std::vector<int> white = {255, 255, 255};

  Export("b.drawio", 0, "b.png", {});
  const Image png = ReadPng(work_ + "/b.png");
  EXPECT_TRUE(Near(PixelAt(png, 2, 2), blue)) << "PNG";
  const Image jpeg = ReadJpeg(Export("b.drawio", 0, "b.jpg", {}));
  ASSERT_EQ(jpeg.channels, 3);
  EXPECT_TRUE(Near(PixelAt(jpeg, 5, 5), blue, 12)) << "JPEG";
  const std::string svg = Export("b.drawio", 0, "b.svg", {});
  const std::string root = svg.substr(0, svg.find('>', svg.find("<svg")));
  EXPECT_NE(root.find("background-color: rgb(0, 76, 153)"), std::string::npos)
      << root;
  Export("b.drawio", 0, "bt.png", {"-t"});
  EXPECT_TRUE(Near(PixelAt(ReadPng(work_ + "/bt.png"), 2, 2), blue))
      << "-t leaves the diagram's own background in place";

  Export("b.drawio", 1, "n.png", {});
  const Image plain = ReadPng(work_ + "/n.png");
  ASSERT_EQ(plain.channels, 3);
  EXPECT_TRUE(Near(PixelAt(plain, 2, 2), white)) << "PNG without one";
  const Image plainJpeg = ReadJpeg(Export("b.drawio", 1, "n.jpg", {}));
  EXPECT_TRUE(Near(PixelAt(plainJpeg, 5, 5), white, 12)) << "JPEG without one";
  const std::string plainSvg = Export("b.drawio", 1, "n.svg", {});
  EXPECT_EQ(plainSvg.substr(0, plainSvg.find('>', plainSvg.find("<svg")))
                .find("background-color"),
            std::string::npos);
  Export("b.drawio", 1, "nt.png", {"-t"});
  const Image see = ReadPng(work_ + "/nt.png");
  ASSERT_EQ(see.channels, 4);
  EXPECT_EQ(PixelAt(see, 2, 2)[3], 0) << "-t is see-through without one";
}

// What the 14.7.3 page makes of tests/data/unknown-shapes.drawio: page 0
// is drawn in full, page 1 has two shapes it does not know and an image
// that is not there.
const char kUnknownLine[] =
    "pagecast-render: u.drawio: page 1 \"Network\": 2 shapes unknown to "
    "draw.io 14.7.3, drawn as boxes: mxgraph.pagecastfuture.widget, "
    "mxgraph.flowchart.nosuchshape; 1 image did not load: "
    "img/pagecast-missing.png (the file was saved by draw.io 24.7.17, "
    "newer than the page's 14.7.3)\n";

// Whether `err` is the one warning line of that page 1.
void ExpectUnknownLine(const std::string& err) {
  EXPECT_EQ(err, kUnknownLine);
}

TEST_F(RenderTest, ShapesAndImagesThePageCannotDrawAreNamedAndStrictFails) {
  Write("u.drawio", DataFile("unknown-shapes.drawio"));
  const ProcessResult known =
      Render({"-x", "u.drawio", "-p", "0", "-o", "k.png"});
  EXPECT_EQ(known.status, 0);
  EXPECT_EQ(known.err, "") << "page 0 is drawn in full";

  const Strings page1 = {"-x", "u.drawio", "-p", "1", "-o", "u.png"};
  const ProcessResult warned = Render(page1);
  EXPECT_EQ(warned.status, 0) << "a warning is no failure";
  ExpectUnknownLine(warned.err);
  EXPECT_TRUE(fs::exists(work_ + "/u.png"));
  fs::remove(work_ + "/u.png");

  Strings strict = page1;
  strict.push_back("--strict");
  for (const auto& [args, env] : std::vector<std::pair<Strings, Strings>>{
           {strict, {}}, {page1, {"PAGECAST_RENDER_STRICT=1"}}}) {
    const ProcessResult failed = Render(args, env);
    EXPECT_EQ(failed.status, 1) << failed.err;
    ExpectUnknownLine(failed.err);
    EXPECT_FALSE(fs::exists(work_ + "/u.png"))
        << "a failed page is not written";
  }
  const ProcessResult bad = Render(page1, {"PAGECAST_RENDER_STRICT=yes"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("PAGECAST_RENDER_STRICT must be 1 or 0"),
            std::string::npos);

  // In batch mode, the page that is drawn in full is written all the same.
  for (const Strings& env : {Strings{}, Strings{"PAGECAST_RENDER_STRICT=1"}}) {
    const ProcessResult batch = Render(
        {"--batch", "u.drawio", "0", "b0.svg", "1", "b1.svg", "--"}, env);
    EXPECT_EQ(batch.status, env.empty() ? 0 : 1) << batch.err;
    ExpectUnknownLine(batch.err);
    EXPECT_TRUE(fs::exists(work_ + "/b0.svg"));
    EXPECT_EQ(fs::exists(work_ + "/b1.svg"), env.empty());
    fs::remove(work_ + "/b0.svg");
    fs::remove(work_ + "/b1.svg");
  }
}

// The pixels of every page of the repository's examples and of a file
// whose pages shrink and grow, in one run each (so in one tab, page after
// page), as PNG at several scales, sizes and backgrounds and as JPEG,
// against tests/data/pixels.txt: what the export page gave when it sized
// its viewport to each page and waited two animation frames before each
// capture. Those figures hold for one Chromium and one web application,
// named in the file; with others the test skips. PAGECAST_RECORD_PIXELS=1
// writes the file afresh.
// A JPEG's bytes without its comment segments, in one of which the
// renderer records the output's source.
std::string WithoutComments(const std::string& jpeg) {
  if (jpeg.size() < 2) {
    return jpeg;
  }
  std::string out = jpeg.substr(0, 2);  // SOI
  size_t at = 2;
  while (at + 4 <= jpeg.size() &&
         static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const size_t length =
        static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                            static_cast<unsigned char>(jpeg[at + 3]));
    if (marker == 0xDA) {
      break;  // the scan: the rest is image data
    }
    if (marker != 0xFE) {
      out.append(jpeg, at, 2 + length);
    }
    at += 2 + length;
  }
  out.append(jpeg, at, std::string::npos);
  return out;
}

TEST_F(RenderTest, PixelsStayWhatTheyWere) {
  const std::string table = std::string(PAGECAST_TEST_DATA) + "/pixels.txt";
  const bool record = getenv("PAGECAST_RECORD_PIXELS") != nullptr;
  // The Chromium line names its program and product, the web
  // application's its version and then its folder, which is left out.
  std::string chromium;
  std::string webapp;
  std::istringstream versions(Render({"--version"}).out);
  for (std::string line; std::getline(versions, line);) {
    if (line.starts_with("Chromium: ")) {
      chromium = line;
    } else if (line.starts_with("web application: ")) {
      webapp = line.substr(0, line.find(" in "));
    }
  }
  std::map<std::string, std::string> want;
  if (!record) {
    Strings lines;
    std::istringstream in(ReadFile(table));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u) << table;
    if (lines[0] != chromium || lines[1] != webapp) {
      GTEST_SKIP() << "the pixels were recorded with " << lines[0] << ", "
                   << lines[1] << "; this is " << chromium << ", " << webapp;
    }
    for (size_t i = 2; i < lines.size(); ++i) {
      const size_t space = lines[i].rfind(' ');
      want[lines[i].substr(0, space)] = lines[i].substr(space + 1);
    }
  }
  tmp_.Write("work/sizes.drawio", Diagram({{"Wide", "wide", 600, 80},
                                           {"Small", "small", 60, 30},
                                           {"Tall", "tall", 90, 500},
                                           {"Big", "big", 700, 600},
                                           {"Tiny", "t", 20, 10}}));
  fs::copy(std::string(PAGECAST_SOURCE_DIR) + "/examples", work_ + "/ex",
           fs::copy_options::recursive);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"sizes.drawio", 5},
      {"ex/architecture.drawio", 3},
      {"ex/network/office.drawio", 1}};
  const std::vector<std::pair<std::string, Strings>> variants = {
      {"png", {"--format", "png"}},
      {"png-s2", {"--format", "png", "--scale", "2"}},
      {"png-t", {"--format", "png", "--transparent"}},
      {"png-w", {"--format", "png", "--width", "333"}},
      {"png-b", {"--format", "png", "--border", "7"}},
      {"jpg", {"--format", "jpg", "--quality", "80"}},
  };
  std::string recorded = chromium + "\n" + webapp + "\n";
  for (const auto& [file, pages] : files) {
    for (const auto& [variant, options] : variants) {
      Strings args = {"--batch", file};
      for (size_t p = 0; p < pages; ++p) {
        args.push_back(std::to_string(p));
        args.push_back("out-" + std::to_string(p) + "." + variant);
      }
      args.push_back("--");
      args.insert(args.end(), options.begin(), options.end());
      const ProcessResult r = Render(args);
      ASSERT_EQ(r.status, 0) << file << " " << variant << ": " << r.err;
      for (size_t p = 0; p < pages; ++p) {
        const std::string out =
            work_ + "/out-" + std::to_string(p) + "." + variant;
        std::string digest;
        if (variant == "jpg") {
          digest =
              cache::HexOf(cache::Sha256Of(WithoutComments(ReadFile(out))));
        } else {
          const Image img = ReadPng(out);
          ASSERT_GT(img.channels, 0) << out;
          digest = std::to_string(img.width) + "x" +
                   std::to_string(img.height) + "x" +
                   std::to_string(img.channels) + ":" +
                   cache::HexOf(cache::Sha256Of(std::string_view(
                       reinterpret_cast<const char*>(img.pixels.data()),
                       img.pixels.size())));
        }
        const std::string name = file + " " + std::to_string(p) + " " + variant;
        recorded += name + " " + digest + "\n";
        if (!record) {
          EXPECT_EQ(digest, want[name]) << name;
        }
      }
    }
  }
  if (record) {
    std::ofstream(table) << recorded;
  }
}

TEST_F(RenderTest, PdfHasOneSheetPerPageAndEveryPageWithAll) {
  Write("d.drawio", Diagram(kThree));
  Export("d.drawio", 2, "one.pdf", {});
  const Pdf one = ReadPdf(work_ + "/one.pdf");
  EXPECT_EQ(one.sheets, 1);
  EXPECT_EQ(one.attachment, "");

  // Page 0 is asked for as well, but -a takes precedence and all three pages are printed.
  Export("d.drawio", 0, "all.pdf", {"-a"});
  const Pdf all = ReadPdf(work_ + "/all.pdf");
  EXPECT_EQ(all.sheets, 3);
  EXPECT_EQ(all.creator, "diagrams.net");

  // Each sheet holds its own page's label, in order.
  if (fs::exists("/usr/bin/pdftotext")) {
    for (int sheet = 1; sheet <= 3; ++sheet) {
      // The same number for -f and -l picks out a single sheet, and "-" sends its text to standard
      // output.
      const ProcessResult text = testing::RunProcess(
          {"/usr/bin/pdftotext", "-f", std::to_string(sheet), "-l",
           std::to_string(sheet), work_ + "/all.pdf", "-"});
      for (size_t q = 0; q < kThree.size(); ++q) {
        // Sheets count from 1 and pages from 0, so page q belongs on sheet q + 1.
        EXPECT_EQ(text.out.find(kThree[q].label) != std::string::npos,
                  q + 1 == static_cast<size_t>(sheet))
            << "sheet " << sheet << ": " << text.out;
      }
    }
  }

  // The range counts from 0 and is cut at the last page: of positions 1 to 9 only 1 and 2 exist,
  // which makes 2 sheets.
  Export("d.drawio", 0, "range.pdf", {"--page-range", "1..9"});
  EXPECT_EQ(ReadPdf(work_ + "/range.pdf").sheets, 2);

  Export("d.drawio", 0, "crop.pdf", {"--crop"});
  EXPECT_EQ(ReadPdf(work_ + "/crop.pdf").sheets, 1);
}

TEST_F(RenderTest, NarrowDiagramsPrintAtTheirOwnSize) {
  // A box of 80 px, narrower than MathJax's hidden element of 300 px: its
  // sheet is the drawn area less Chromium's excess, as the desktop sizes it.
  Write("d.drawio", Diagram(kThree));
  Export("d.drawio", 2, "narrow.pdf", {"--crop"});
  // CSS has 96 px to the inch, so at 96 dpi one pixel of the picture is one px of the diagram.
  // With -singlefile the output is named narrow.png, without a page number.
  const ProcessResult info = testing::RunProcess(
      {"/usr/bin/pdftoppm", "-r", "96", "-png", "-singlefile",
       work_ + "/narrow.pdf", work_ + "/narrow"});
  if (info.status != 0) {
    GTEST_SKIP() << "no pdftoppm (poppler-utils)";
  }
  const Image sheet = ReadPng(work_ + "/narrow.png");
  ASSERT_GT(sheet.width, 0);
  // The box's right edge lies near the sheet's: nothing shrank it.
  int rightmost = -1;
  // Columns are the outer loop, so rightmost ends up as the last column with a dark pixel in it.
  // The first channel is enough to tell dark strokes from a white ground, and -1 stays when
  // nothing dark is found.
  for (int x = 0; x < sheet.width; ++x) {
    for (int y = 0; y < sheet.height; ++y) {
      const size_t at =
          static_cast<size_t>((y * sheet.width + x) * sheet.channels);
      if (sheet.pixels[at] < 128) {
        rightmost = x;
      }
    }
  }
  // For a sheet 83 px wide the edge must lie beyond column 66. A box shrunk to 80/300 of the sheet
  // would end near column 22.
  EXPECT_GT(rightmost, sheet.width * 8 / 10) << sheet.width;
}

TEST_F(RenderTest, EmbeddedDiagramsRoundTrip) {
  const std::string doc = Diagram(kThree);
  Write("d.drawio", doc);
  testing::StringReader reader(doc);
  const auto extents = drawio::DiagramExtents(reader);
  ASSERT_EQ(extents.value.size(), 3u);
  // The expected text comes from the project's own page splitter, and each format has to give it
  // back byte for byte.
  const std::string page1 = drawio::OnePageCopy(doc, extents.value[1]);

  const std::string png = Export("d.drawio", 1, "e.png", {"-e"});
  auto fromPng = render::XmlFromPng(png);
  ASSERT_FALSE(fromPng.err) << fromPng.err.Text();
  // The PNG is read in two ways: the project's reader finds the diagram in it, and libpng then
  // decodes the picture, which it would refuse if the added data had broken the file.
  EXPECT_EQ(fromPng.value, page1);
  EXPECT_GT(ReadPng(work_ + "/e.png").width, 0) << "libpng reads it whole";

  const std::string svg = Export("d.drawio", 1, "e.svg", {"-e"});
  EXPECT_EQ(SvgContent(svg), page1);

  Export("d.drawio", 1, "e.pdf", {"-e"});
  EXPECT_EQ(ReadPdf(work_ + "/e.pdf").attachment, page1);
  // With -a the sheets show the whole file, so the whole file is embedded and not a copy of page
  // 0.
  Export("d.drawio", 0, "ea.pdf", {"-e", "-a"});
  EXPECT_EQ(ReadPdf(work_ + "/ea.pdf").attachment, doc);
}

// A web server on the loopback interface that answers every request with
// one PNG, until it goes.
class PictureServer {
 public:
  // The address is left with port 0, so the system picks a free port and getsockname reads it
  // back. Tests running at the same time then cannot clash.
  explicit PictureServer(std::string body) : body_(std::move(body)) {
    // Close-on-exec keeps the programs a test starts from inheriting the socket and holding the
    // port open.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Each step runs only if the one before it worked. After a failure no thread is started, and
    // the destructor closes the socket if there is one.
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no server socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the body, the socket and the port it depends on are in place.
    thread_ = std::thread([this] { Serve(); });
  }
  ~PictureServer() {
    // The order matters: raise the flag, wait for the thread, then close. Closing first would
    // leave Serve polling a descriptor that may already belong to something else.
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 50 ms at a time lets the loop see stop_ soon. A plain blocking accept
      // could keep the destructor waiting forever.
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      std::string request;
      char buf[4096];
      // The request is read up to the blank line that ends its headers, though nothing in it is
      // used. Closing a connection with unread data can reset it, and the browser might lose the
      // picture.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      // The reply gives its exact length and closes the connection, so one request is served per
      // connection and no later one has to be read.
      const std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
          body_;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ReplaceAll(std::string text, const std::string& what,
                       const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A style is a list separated by semicolons, so the image text must not contain one. That is why
// the data: URL in a later test goes without the usual ";base64".
std::string ImageCell(const std::string& id, const std::string& image, int x) {
  return "<mxCell id=\"" + id +
         "\" value=\"\" style=\"shape=image;image=" + image +
         ";\" vertex=\"1\" parent=\"1\"><mxGeometry x=\"" + std::to_string(x) +
         "\" y=\"0\" width=\"40\" height=\"40\" as=\"geometry\"/></mxCell>";
}

TEST_F(RenderTest, SvgImagesOfTheWebAppAndTheWebAreEmbeddedOthersNot) {
  Write("d.drawio", Diagram(kThree));
  const std::string png = Export("d.drawio", 2, "small.png", {});
  PictureServer server(png);
  const std::string outside = Write("outside.png", png);
  const std::string stencil = "img/lib/clip_art/computers/Monitor_128x128.png";
  ASSERT_TRUE(fs::exists(WebappDir() + "/" + stencil));
  Write("i.drawio",
        "<mxfile><diagram name=\"I\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/>" +
            ImageCell("a", stencil, 0) +
            ImageCell("b", server.Url("/pic.png"), 50) +
            ImageCell("c", "file://" + outside, 100) +
            "</root></mxGraphModel></diagram></mxfile>");
  // The image outside the web application is not loaded, and named.
  const std::string blocked =
      "pagecast-render: i.drawio: page 0 \"I\": 1 image did not load: "
      "file://" +
      outside + "\n";
  const ProcessResult embedded =
      Render({"-x", "i.drawio", "-o", "i.svg", "--embed-svg-images"});
  EXPECT_EQ(embedded.status, 0);
  EXPECT_EQ(embedded.err, blocked);
  const std::string svg = ReadFile(work_ + "/i.svg");
  const std::string own = ReadFile(WebappDir() + "/" + stencil);
  EXPECT_NE(svg.find("data:image/png;base64," + render::EncodeBase64(own)),
            std::string::npos);
  EXPECT_NE(svg.find("data:image/png;base64," + render::EncodeBase64(png)),
            std::string::npos)
      << "the web server's picture";
  EXPECT_NE(svg.find("xlink:href=\"file://" + outside + "\""),
            std::string::npos)
      << "a file outside the web application stays a link";
  // Without the option the web application's own image is still inlined,
  // as its link would name the renderer; the others keep their links.
  const ProcessResult linked = Render({"-x", "i.drawio", "-o", "p.svg"});
  EXPECT_EQ(linked.err, blocked);
  const std::string plain = ReadFile(work_ + "/p.svg");
  EXPECT_NE(plain.find("data:image/png;base64," + render::EncodeBase64(own)),
            std::string::npos);
  EXPECT_NE(plain.find("xlink:href=\"" + server.Url("/pic.png") + "\""),
            std::string::npos);
  EXPECT_EQ(plain.find("data:image/png;base64," + render::EncodeBase64(png)),
            std::string::npos);
  // Nothing of the rendering machine is named, whatever the option.
  for (const std::string* out : {&svg, &plain}) {
    const std::string without = ReplaceAll(*out, "file://" + outside, "");
    EXPECT_EQ(without.find("file:"), std::string::npos);
    EXPECT_EQ(without.find(WebappDir()), std::string::npos);
    EXPECT_EQ(without.find(fs::canonical(WebappDir()).string()),
              std::string::npos);
    EXPECT_EQ(without.find("webapp.localhost"), std::string::npos);
  }
}

// A web application's own library picture whose file is missing keeps a
// link relative to the web application, never one on the served origin.
TEST_F(RenderTest, SvgsNameNothingOfTheRenderingMachine) {
  Write(
      "m.drawio",
      "<mxfile><diagram name=\"M\"><mxGraphModel><root><mxCell id=\"0\"/>"
      "<mxCell id=\"1\" parent=\"0\"/>" +
          ImageCell("a", "img/lib/no/such/picture.png", 0) +
          ImageCell("b", "img/lib/clip_art/computers/Monitor_128x128.png", 50) +
          "</root></mxGraphModel></diagram></mxfile>");
  // The missing picture is named in the page's warning.
  const ProcessResult r = Render({"-x", "m.drawio", "-o", "m.svg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("img/lib/no/such/picture.png"), std::string::npos)
      << r.err;
  const std::string svg = ReadFile(work_ + "/m.svg");
  EXPECT_NE(svg.find("href=\"img/lib/no/such/picture.png\""),
            std::string::npos);
  EXPECT_NE(svg.find("href=\"data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(svg.find("file:"), std::string::npos);
  EXPECT_EQ(svg.find(fs::canonical(WebappDir()).string()), std::string::npos);
  EXPECT_EQ(svg.find("webapp.localhost"), std::string::npos);
}

TEST_F(RenderTest, XmlHoldsThePageCompressedOrNot) {
  Write("d.drawio", Diagram(kThree));
  const std::string plain = Export("d.drawio", 2, "p.xml", {"-u"});
  EXPECT_NE(plain.find("gamma label"), std::string::npos);
  EXPECT_EQ(plain.find("alpha label"), std::string::npos);
  // In the compressed form only the page's content is packed. The mxfile root and the page's name
  // stay readable, so these are what can be checked.
  const std::string packed = Export("d.drawio", 2, "c.xml", {"-f", "xml"});
  EXPECT_EQ(packed.rfind("<mxfile", 0), 0u);
  EXPECT_EQ(packed.find("gamma label"), std::string::npos) << "compressed";
  EXPECT_NE(packed.find("name=\"Three\""), std::string::npos);
}

TEST_F(RenderTest, LayersChooseWhatIsDrawn) {
  Write("l.drawio",
        "<mxfile><diagram name=\"L\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"2\" parent=\"0\"/>"
        "<mxCell id=\"a\" value=\"first layer\" vertex=\"1\" parent=\"1\">"
        "<mxGeometry x=\"0\" y=\"0\" width=\"100\" height=\"40\" "
        "as=\"geometry\"/>"
        "</mxCell><mxCell id=\"b\" value=\"second layer\" vertex=\"1\" "
        "parent=\"2\">"
        "<mxGeometry x=\"0\" y=\"100\" width=\"100\" height=\"40\" "
        "as=\"geometry\"/>"
        "</mxCell></root></mxGraphModel></diagram></mxfile>");
  // Both layers are children of cell 0. They count from 0, so 1 means the second one, cell id 2,
  // and not the cell whose id is 1.
  const std::string svg = Export("l.drawio", 0, "l.svg", {"--layers", "1"});
  EXPECT_EQ(svg.find("first layer"), std::string::npos);
  EXPECT_NE(svg.find("second layer"), std::string::npos);
}

TEST_F(RenderTest, BadInputFailsQuicklyAndLeavesNothing) {
  // One page with 67108864 letters as its content, which has no mxGraphModel element and so is
  // taken as a compressed page.
  const std::string big = "<mxfile><diagram name=\"Big\">" +
                          std::string(size_t{64} << 20, 'A') +
                          "</diagram></mxfile>";
  struct Case {
    const char* what;
    std::string content;
    std::string page;    // the page's name in the message
    std::string reason;  // part of the message
  };
  const std::vector<Case> cases = {
      {"not XML", "this is not a diagram", "", "bad XML"},
      {"XML that is no diagram", "<html><body>hello</body></html>", "",
       "not a diagram"},
      {"compressed data that does not inflate",
       "<mxfile><diagram name=\"Packed\">AAAA!!!!notbase64</diagram></mxfile>",
       "Packed", ""},
      {"nothing in it",
       "<mxfile><diagram name=\"Empty\"><mxGraphModel><root><mxCell id=\"0\"/>"
       "<mxCell id=\"1\" "
       "parent=\"0\"/></root></mxGraphModel></diagram></mxfile>",
       "Empty", "empty"},
      {"a 64 MB page", big, "Big", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("bad.drawio", c.content);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Render({"-x", "bad.drawio", "-o", "out/bad.png"},
                                   {"PAGECAST_RENDER_TIMEOUT=100"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Status 1 means that the page failed. A run ended by its time limit would give 124 instead.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("pagecast-render: bad.drawio"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": page 0"), std::string::npos) << r.err;
    // The first two inputs have no page with a name, so only the position is checked for them.
    if (!c.page.empty()) {
      EXPECT_NE(r.err.find("page 0 \"" + c.page + "\""), std::string::npos)
          << r.err;
    }
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // Well inside the time limit: the page's own report ended it.
    EXPECT_LT(took, std::chrono::seconds(60));
    // Checked after each case, because TearDown sees just the end of the test and could not say
    // which input left something behind.
    EXPECT_FALSE(fs::exists(work_ + "/out/bad.png"));
    EXPECT_EQ(Temporaries(), Strings{});
    EXPECT_EQ(ProcessesMentioning(tmp_.path()), Strings{});
  }
}

// The diagram text of a compressed page that inflates to `zeros` zero
// bytes: base64 of their raw deflate, built without holding them.
std::string BombText(size_t zeros) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const std::string piece(size_t{1} << 20, '\0');
  std::string packed;
  std::vector<unsigned char> buf(1 << 16);
  for (size_t done = 0; done <= zeros; done += piece.size()) {
    const bool last = done + piece.size() > zeros;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(last ? zeros - done : piece.size());
    int rc = Z_OK;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(reinterpret_cast<char*>(buf.data()),
                    buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return render::EncodeBase64(packed);
}

TEST_F(RenderTest, APageThatInflatesPastTheBoundFailsAtOnceAndStartsNoBrowser) {
  // A stand-in for Chromium that leaves a mark when it is started.
  const std::string mark = work_ + "/browser-started";
  const std::string fake =
      Write("fake-chromium", "#!/bin/sh\n: > " + mark + "\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string bomb = BombText(size_t{256} << 20);  // 256 MiB
  const std::string plain =
      "<mxGraphModel><root><mxCell id=\"0\"/></root></mxGraphModel>";
  Write("bomb.drawio",
        "<mxfile><diagram name=\"P\">" + bomb + "</diagram></mxfile>");
  Write("second.drawio", "<mxfile><diagram name=\"Q\">" + plain +
                             "</diagram><diagram name=\"P\">" + bomb +
                             "</diagram></mxfile>");
  Write("large.drawio", "<mxfile><diagram name=\"L\"><mxGraphModel>" +
                            std::string(size_t{9} << 20, ' ') +
                            "</mxGraphModel></diagram></mxfile>");
  struct Case {
    const char* file;
    size_t page;
    std::string bound;  // PAGECAST_RENDER_MAX_PAGE, "" for the default
    std::string message;
  };
  const Case cases[] = {
      {"bomb.drawio", 0, "",
       "bomb.drawio: page 0 \"P\": the page inflates past 64 MiB"},
      {"bomb.drawio", 0, "8M",
       "bomb.drawio: page 0 \"P\": the page inflates past 8 MiB"},
      // The whole file goes to the browser, whichever page is drawn.
      {"second.drawio", 0, "8m",
       "second.drawio: page 0 \"Q\": the file's page 1 \"P\" is too large "
       "(the page inflates past 8 MiB)"},
      {"large.drawio", 0, "8192K",
       "large.drawio: page 0 \"L\": the page's XML is larger than 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.bound);
    Strings env = Env({"PAGECAST_CHROMIUM=" + fake});
    if (!c.bound.empty()) {
      env.push_back("PAGECAST_RENDER_MAX_PAGE=" + c.bound);
    }
    const auto start = std::chrono::steady_clock::now();
    const testing::Started s =
        StartIn({PAGECAST_RENDER, "-x", c.file, "-p", std::to_string(c.page),
                 "-o", "out.png"},
                env);
    int st = 0;
    rusage use{};
    ASSERT_EQ(wait4(s.pid, &st, 0, &use), s.pid);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(ReadFile(s.errPath), "pagecast-render: " + c.message + "\n");
    // Inflated no further than the bound: the peak is the program itself
    // and at most one and a half times the bound (the last growth of the
    // output), far below the 256 MiB of the bomb.
    const long bound = c.bound.empty() ? 64 : 8;
    EXPECT_LT(use.ru_maxrss,
              (bound * 5 / 2 + 60) * 1024 * testing::kMemoryFactor)
        << "KiB at the peak";
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_FALSE(fs::exists(work_ + "/out.png"));
  }
  const ProcessResult bad = Render({"-x", "bomb.drawio", "-o", "out.png"},
                                   {"PAGECAST_RENDER_MAX_PAGE=lots"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("PAGECAST_RENDER_MAX_PAGE must be a size"),
            std::string::npos)
      << bad.err;
}

// The program of `name` on the search path, or "".
std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Whether a connect or send line of strace names an address that is not
// this machine's own: an IPv4 or IPv6 address outside loopback.
std::string ForeignAddress(const std::string& line) {
  static const std::regex v4(R"re(inet_addr\("([0-9.]+)"\))re");
  static const std::regex v6(R"re(inet_pton\(AF_INET6, "([0-9a-f:.]+)")re");
  std::smatch m;
  if (std::regex_search(line, m, v4) && m[1].str().rfind("127.", 0) != 0) {
    return m[1];
  }
  if (std::regex_search(line, m, v6) && m[1] != "::1" &&
      m[1].str().rfind("::ffff:127.", 0) != 0) {
    return m[1];
  }
  return "";
}

TEST_F(RenderTest, APlainDiagramMakesNoLookupAndNoConnection) {
  const std::string strace = OnPath("strace");
  if (strace.empty()) {
    if (getenv("CI") != nullptr) {
      FAIL() << "CI is set, but strace is missing (scripts/setup.sh)";
    }
    GTEST_SKIP() << "no strace on the search path (scripts/setup.sh installs "
                    "it)";
  }
  Write("plain.drawio",
        "<mxfile><diagram name=\"P\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"2\" value=\"plain\" "
        "vertex=\"1\" parent=\"1\"><mxGeometry x=\"10\" y=\"10\" "
        "width=\"80\" height=\"40\" as=\"geometry\"/></mxCell></root>"
        "</mxGraphModel></diagram></mxfile>");
  const std::string trace = tmp_ / "trace";
  const ProcessResult r =
      RunIn({strace, "-f", "-qq", "-s", "256", "-e",
             "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace,
             PAGECAST_RENDER, "-x", "plain.drawio", "-o", "plain.svg"},
            // LeakSanitizer cannot run under ptrace; a sanitized build
            // leaves leaks to the other tests.
            Env({"ASAN_OPTIONS=detect_leaks=0"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(work_ + "/plain.svg"));
  std::stringstream lines(ReadFile(trace));
  size_t traced = 0;
  Strings foreign;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("connect(") == std::string::npos &&
        line.find("send") == std::string::npos) {
      continue;
    }
    ++traced;
    // No name is looked up: nothing goes to a resolver's port, nor to
    // the local caching daemons that would forward it.
    EXPECT_EQ(line.find("htons(53)"), std::string::npos) << line;
    EXPECT_EQ(line.find("nscd"), std::string::npos) << line;
    EXPECT_EQ(line.find("resolve/io.systemd.Resolve"), std::string::npos)
        << line;
    const std::string address = ForeignAddress(line);
    // Chromium's network stack asks the kernel for its route to the
    // outside with a UDP connect to this address (no datagram is sent);
    // that is the one exception.
    if (!address.empty() && address != "2001:4860:4860::8888" &&
        address != "8.8.8.8") {
      foreign.push_back(line);
    }
  }
  EXPECT_GT(traced, 0u) << "the trace holds the browser's calls";
  EXPECT_EQ(foreign, Strings{});
}

// A PNG of `side` x `side` red pixels.
std::string RedPng(int side) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(side);
  p.height = static_cast<png_uint_32>(side);
  p.format = PNG_FORMAT_RGB;
  // Three bytes per pixel, all 0 at first. The loop then sets the first of each three, red, to
  // 255.
  std::vector<unsigned char> pixels(static_cast<size_t>(side * side * 3), 0);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = 255;
  }
  // The first call gets no buffer and only works out the size. The second one writes, and leaves
  // in size the number of bytes used, to which the string is cut.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&p, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&p, out.data(), &size, 0, pixels.data(), 0,
                            nullptr);
  out.resize(size);
  return out;
}

TEST_F(RenderTest, FilesOutsideTheWebAppCannotBeRead) {
  const std::string red = RedPng(40);
  const std::string outside = Write("red.png", red);
  auto doc = [](const std::string& image) {
    return "<mxfile><diagram name=\"F\"><mxGraphModel><root><mxCell id=\"0\"/>"
           "<mxCell id=\"1\" parent=\"0\"/>" +
           ImageCell("a", image, 0) +
           "</root></mxGraphModel></diagram></mxfile>";
  };
  auto centre = [&](const std::string& out) {
    const Image img = ReadPng(work_ + "/" + out);
    EXPECT_GT(img.width, 20) << out;
    const size_t at = static_cast<size_t>(
        ((img.height / 2) * img.width + img.width / 2) * img.channels);
    return at + 2 < img.pixels.size()
               ? std::vector<int>{img.pixels[at], img.pixels[at + 1],
                                  img.pixels[at + 2]}
               : std::vector<int>{};
  };
  // The same picture as a data: URL is drawn, so the check can see it.
  Write("inline.drawio", doc("data:image/png," + render::EncodeBase64(red)));
  Export("inline.drawio", 0, "inline.png", {});
  EXPECT_EQ(centre("inline.png"), (std::vector<int>{255, 0, 0}));
  Write("file.drawio", doc("file://" + outside));
  const ProcessResult r = Render({"-x", "file.drawio", "-o", "file.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "pagecast-render: file.drawio: page 0 \"F\": 1 image did "
            "not load: file://" +
                outside + "\n")
      << "and the image that was refused is named";
  EXPECT_NE(centre("file.png"), (std::vector<int>{255, 0, 0}))
      << "a file outside the web application was read";
}

// Stencil libraries that js/stencils.min.js lacks are loaded by XHR when a
// shape first needs them; unloaded, the shape is a flat box of its fill.
TEST_F(RenderTest, StencilsLoadedOnDemandAreDrawn) {
  struct Case {
    const char* style;
    std::vector<int> fill;
  };
  const Case cases[] = {
      {"shape=mxgraph.aws4.resourceIcon;resIcon=mxgraph.aws4.lambda;"
       "fillColor=#D05C17;strokeColor=#ffffff;",
       {0xD0, 0x5C, 0x17}},
      {"shape=mxgraph.networks.firewall;fillColor=#ffffff;"
       "strokeColor=#000000;",
       {255, 255, 255}},
      {"shape=mxgraph.cisco19.rect;prIcon=router;fillColor=#FAFAFA;"
       "strokeColor=#005073;",
       {0xFA, 0xFA, 0xFA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    Write("s.drawio",
          std::string("<mxfile><diagram name=\"S\"><mxGraphModel><root>"
                      "<mxCell id=\"0\"/><mxCell id=\"1\" parent=\"0\"/>"
                      "<mxCell id=\"a\" value=\"\" style=\"") +
              c.style +
              "\" vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" y=\"0\" "
              "width=\"100\" height=\"100\" as=\"geometry\"/></mxCell>"
              "</root></mxGraphModel></diagram></mxfile>");
    Export("s.drawio", 0, "s.png", {});
    const Image img = ReadPng(work_ + "/s.png");
    ASSERT_GE(img.width, 90);
    ASSERT_GE(img.height, 90);
    // The inner part of the box, away from any outline.
    int fill = 0;
    int other = 0;
    for (int y = 20; y < 80; ++y) {
      for (int x = 20; x < 80; ++x) {
        const std::vector<int> p = PixelAt(img, x, y);
        bool near = true;
        for (size_t i = 0; i < 3; ++i) {
          near = near && std::abs(p[i] - c.fill[i]) <= 8;
        }
        ++(near ? fill : other);
      }
    }
    EXPECT_GT(other, 60 * 60 / 20) << "a flat box: " << fill << " of fill";
  }
}

// Neither a file of the machine nor a path that leaves the web
// application on the served origin reaches the page; a picture inside the
// web application does, which shows the check can see one.
TEST_F(RenderTest, NothingBesideTheWebAppReachesThePage) {
  const std::string webapp = testing::LinkedWebapp(tmp_ / "webapp");
  const std::string red = RedPng(40);
  testing::WriteUnlinked(webapp + "/img/lib/red-inside.png", red);
  testing::WriteUnlinked(tmp_ / "webapp-private/secret.png", red);
  const std::string outside = Write("red.png", red);
  std::filesystem::create_symlink("../../../webapp-private/secret.png",
                                  webapp + "/img/lib/link.png");
  const std::string origin = "http://webapp.localhost";
  const Strings images = {
      "img/lib/red-inside.png",  // the only one drawn
      "file://" + outside,
      "file:///etc/passwd",
      "../webapp-private/secret.png",
      origin + "/..%2fwebapp-private%2fsecret.png",
      origin + "/%2e%2e/webapp-private/secret.png",
      "img/lib/link.png",
      "file://" + tmp_ / "webapp-private/secret.png",
  };
  std::string cells;
  for (size_t i = 0; i < images.size(); ++i) {
    cells +=
        ImageCell("i" + std::to_string(i), images[i], static_cast<int>(i) * 50);
  }
  cells +=
      "<mxCell id=\"l\" value=\"link\" style=\"text;\" vertex=\"1\" "
      "parent=\"1\"><mxGeometry x=\"0\" y=\"60\" width=\"40\" height=\"20\" "
      "as=\"geometry\"/></mxCell>";
  Write("f.drawio",
        "<mxfile><diagram name=\"F\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/>" +
            ReplaceAll(cells, "value=\"link\"",
                       "value=\"link\" link=\"file:///etc/passwd\"") +
            "</root></mxGraphModel></diagram></mxfile>");
  const Strings env = {"PAGECAST_WEBAPP=" + webapp};
  const ProcessResult r = Render({"-x", "f.drawio", "-o", "f.png"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const Image img = ReadPng(work_ + "/f.png");
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(PixelAt(img, static_cast<int>(i) * 50 + 20, 20) ==
                  (std::vector<int>{255, 0, 0}),
              i == 0)
        << images[i];
  }
  // Nor is any of them embedded into an SVG.
  const ProcessResult s = Render(
      {"-x", "f.drawio", "-f", "svg", "--embed-svg-images", "-o", "f.svg"},
      env);
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string svg = ReadFile(work_ + "/f.svg");
  const std::string encoded = render::EncodeBase64(red);
  const size_t first = svg.find(encoded);
  EXPECT_NE(first, std::string::npos) << "the picture inside";
  EXPECT_EQ(svg.find(encoded, first + 1), std::string::npos);
  const std::string passwd = ReadFile("/etc/passwd");
  if (!passwd.empty()) {
    EXPECT_EQ(svg.find(render::EncodeBase64(passwd)), std::string::npos);
  }
}

// The web application served straight from an app.asar built here from
// the pinned one, in both layouts (at the archive's root, as 14.x has it,
// and under drawio/src/main/webapp/, as current releases do), through a
// call of its own and through the server: a stencil loaded on demand (and
// stored unpacked) is drawn, a picture of the archive's web application is
// drawn and inlined, nothing outside its root in the archive or beside it
// reaches the page, and nothing is written under the user's cache.
TEST_F(RenderTest, AnArchiveIsServedStraightFromIt) {
  const std::string red = RedPng(40);
  const std::string origin = "http://webapp.localhost";
  const Strings images = {
      "img/lib/red-inside.png",  // the only one drawn
      "../secret.png",
      "../../../../secret.png",
      origin + "/%2e%2e/secret.png",
      origin + "/..%2f..%2f..%2f..%2fsecret.png",
      "img/lib/%00red-inside.png",
  };
  std::string cells;
  for (size_t i = 0; i < images.size(); ++i) {
    cells +=
        ImageCell("i" + std::to_string(i), images[i], static_cast<int>(i) * 50);
  }
  cells +=
      "<mxCell id=\"s\" value=\"\" style=\"shape=mxgraph.aws4.resourceIcon;"
      "resIcon=mxgraph.aws4.lambda;fillColor=#D05C17;strokeColor=#ffffff;\" "
      "vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" y=\"100\" width=\"100\" "
      "height=\"100\" as=\"geometry\"/></mxCell>";
  Write("a.drawio",
        "<mxfile><diagram name=\"A\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/>" +
            cells + "</root></mxGraphModel></diagram></mxfile>");
  const std::string run = tmp_.Mkdir("run");
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  const std::string serverTmp = "TMPDIR=" + tmp_.Mkdir("server-tmp");
  for (const std::string root : {"", "drawio/src/main/webapp/"}) {
    SCOPED_TRACE("root \"" + root + "\"");
    const std::string dir = tmp_.Mkdir(root.empty() ? "old" : "current");
    const std::string archive = dir + "/app.asar";
    std::map<std::string, std::string> extra = {
        {root + "img/lib/red-inside.png", red}};
    if (!root.empty()) {
      extra["secret.png"] = red;
      extra["drawio/src/main/secret.png"] = red;
    }
    testing::WriteArchive(WebappDir(), archive, root, extra,
                          {"stencils/aws4.xml"});
    Write("../secret.png", red);
    testing::WriteUnlinked(dir + "/secret.png", red);
    const std::string cache = dir + "/cache";
    const Strings env = {"PAGECAST_WEBAPP=" + archive,
                         "XDG_CACHE_HOME=" + cache, "HOME=" + dir + "/home",
                         "XDG_RUNTIME_DIR=" + run};

    const ProcessResult version = Render({"--version"}, env);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("in " + archive + " (PAGECAST_WEBAPP="),
              std::string::npos)
        << version.out;
    EXPECT_EQ(version.out.find("draw.io unknown"), std::string::npos)
        << version.out;

    for (const char* server : {"off", "on"}) {
      SCOPED_TRACE(std::string("PAGECAST_RENDER_SERVER=") + server);
      Strings routed = env;
      routed.push_back(std::string("PAGECAST_RENDER_SERVER=") + server);
      if (routed.back() != "PAGECAST_RENDER_SERVER=off") {
        // The server keeps its folder in TMPDIR while it runs.
        routed.push_back(serverTmp);
      }
      const ProcessResult r = Render({"-x", "a.drawio", "-o", "a.png"}, routed);
      ASSERT_EQ(r.status, 0) << r.err;
      const Image img = ReadPng(work_ + "/a.png");
      ASSERT_GE(img.height, 190);
      for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(PixelAt(img, static_cast<int>(i) * 50 + 20, 20) ==
                      (std::vector<int>{255, 0, 0}),
                  i == 0)
            << images[i];
      }
      // The lambda icon, not a flat box of its fill.
      int other = 0;
      for (int y = 120; y < 180; ++y) {
        for (int x = 20; x < 80; ++x) {
          const std::vector<int> p = PixelAt(img, x, y);
          const std::vector<int> fill = {0xD0, 0x5C, 0x17};
          bool near = true;
          for (size_t c = 0; c < 3; ++c) {
            near = near && std::abs(p[c] - fill[c]) <= 8;
          }
          other += near ? 0 : 1;
        }
      }
      EXPECT_GT(other, 60 * 60 / 20) << "the stencil is a flat box";

      const ProcessResult s = Render(
          {"-x", "a.drawio", "-f", "svg", "--embed-svg-images", "-o", "a.svg"},
          routed);
      ASSERT_EQ(s.status, 0) << s.err;
      const std::string svg = ReadFile(work_ + "/a.svg");
      const std::string encoded = render::EncodeBase64(red);
      const size_t first = svg.find(encoded);
      EXPECT_NE(first, std::string::npos) << "the picture inside";
      EXPECT_EQ(svg.find(encoded, first + 1), std::string::npos);
    }
    Strings stopping = env;
    stopping.push_back(serverTmp);
    const ProcessResult stop = Render({"--server-stop"}, stopping);
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(fs::exists(cache + "/pagecast/webapp"))
        << "the archive was extracted";
  }
}

// A diagram's own http images load, as in draw.io desktop, unless
// PAGECAST_RENDER_OFFLINE=1 keeps the page to the web application.
TEST_F(RenderTest, OfflineBlocksEveryRequestButTheWebApps) {
  const std::string red = RedPng(40);
  PictureServer server(red);
  Write(
      "h.drawio",
      "<mxfile><diagram name=\"H\"><mxGraphModel><root><mxCell id=\"0\"/>"
      "<mxCell id=\"1\" parent=\"0\"/>" +
          ImageCell("a", server.Url("/red.png"), 0) +
          ImageCell("b", "img/lib/clip_art/computers/Monitor_128x128.png", 50) +
          "</root></mxGraphModel></diagram></mxfile>");
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    const Strings env = {offline ? "PAGECAST_RENDER_OFFLINE=1"
                                 : "PAGECAST_RENDER_OFFLINE="};
    ProcessResult r = Render({"-x", "h.drawio", "-o", "h.png"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image img = ReadPng(work_ + "/h.png");
    EXPECT_EQ(PixelAt(img, 20, 20) == (std::vector<int>{255, 0, 0}), !offline);
    // The web application's own picture is drawn either way.
    EXPECT_NE(PixelAt(img, 70, 20), (std::vector<int>{255, 255, 255}));
    r = Render(
        {"-x", "h.drawio", "-f", "svg", "--embed-svg-images", "-o", "h.svg"},
        env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(work_ + "/h.svg").find(render::EncodeBase64(red)) !=
                  std::string::npos,
              !offline);
  }
}

// An http:// image of a named host loads as it does from draw.io
// desktop's file:// page: the served page is no https page whose mixed
// content Chromium would upgrade to https, and it reaches the machine's own
// servers. The test's browser resolves the name to the loopback server.
TEST_F(RenderTest, HttpImagesOfANamedHostLoadAndStayHttpLinks) {
  auto chromium = browser::FindChromium();
  ASSERT_FALSE(chromium.err) << chromium.err.Text();
  // Chromium keeps one --host-resolver-rules: the mapping joins the
  // renderer's own rules rather than replacing them.
  const std::string wrapper =
      tmp_.Write("bin/chromium-mapped",
                 "#!/bin/bash\nargs=()\nfor a in \"$@\"; do\n"
                 "  case \"$a\" in --host-resolver-rules=*)\n"
                 "    a=\"$a, MAP diagrams.test 127.0.0.1\";; esac\n"
                 "  args+=(\"$a\")\ndone\nexec '" +
                     chromium.value + "' \"${args[@]}\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  const std::string red = RedPng(40);
  PictureServer server(red);
  const std::string url =
      ReplaceAll(server.Url("/red.png"), "127.0.0.1", "diagrams.test");
  Write("n.drawio",
        "<mxfile><diagram name=\"N\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/>" +
            ImageCell("a", url, 0) +
            "</root></mxGraphModel></diagram></mxfile>");
  const Strings env = {"PAGECAST_CHROMIUM=" + wrapper};
  ProcessResult r = Render({"-x", "n.drawio", "-o", "n.png"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(PixelAt(ReadPng(work_ + "/n.png"), 20, 20),
            (std::vector<int>{255, 0, 0}));
  r = Render({"-x", "n.drawio", "-f", "svg", "-o", "n.svg"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = ReadFile(work_ + "/n.svg");
  EXPECT_NE(svg.find("href=\"" + url + "\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("https://diagrams.test"), std::string::npos);
  r = Render(
      {"-x", "n.drawio", "-f", "svg", "--embed-svg-images", "-o", "e.svg"},
      env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(work_ + "/e.svg").find(render::EncodeBase64(red)),
            std::string::npos);
}

// The served origin's host is the loopback interface, yet no request to it
// leaves the renderer: every one is answered from the web application, and
// the browser opens no connection ahead of one. Shown with servers on port
// 80 of 127.0.0.1 and ::1, which take the connections a browser would open
// into their backlogs unaccepted.
TEST_F(RenderTest, NoConnectionReachesAServerOnTheServedOriginsPort) {
  std::vector<drawio::UniqueFd> listeners;
  for (const int family : {AF_INET, AF_INET6}) {
    drawio::UniqueFd fd(
        socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(80);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(80);
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (fd && bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(fd.Get(), 64) == 0) {
      listeners.push_back(std::move(fd));
    }
  }
  if (listeners.empty()) {
    GTEST_SKIP() << "port 80 of the loopback interface cannot be bound here "
                    "(not root, or in use)";
  }
  Write(
      "s.drawio",
      "<mxfile><diagram name=\"S\"><mxGraphModel><root><mxCell id=\"0\"/>"
      "<mxCell id=\"1\" parent=\"0\"/>"
      "<mxCell id=\"2\" value=\"\" style=\"shape=mxgraph.aws4."
      "resourceIcon;resIcon=mxgraph.aws4.lambda;fillColor=#ED7100;\" "
      "vertex=\"1\" parent=\"1\"><mxGeometry width=\"60\" height=\"60\" "
      "as=\"geometry\"/></mxCell>" +
          ImageCell("a", "img/lib/clip_art/computers/Monitor_128x128.png", 80) +
          // Pictures the web application does not hold, which
          // --embed-svg-images must not ask the network for either.
          ImageCell("b", "img/lib/no/such/picture.png", 160) +
          ImageCell("c", "http://webapp.localhost/%2e%2e/secret.png", 240) +
          "</root></mxGraphModel></diagram></mxfile>");
  for (const Strings& args : {Strings{"-x", "s.drawio", "-o", "s.png"},
                              Strings{"-x", "s.drawio", "-f", "svg",
                                      "--embed-svg-images", "-o", "s.svg"}}) {
    const ProcessResult r = Render(args);
    ASSERT_EQ(r.status, 0) << r.err;  // the missing pictures are warned of
  }
  int connections = 0;
  for (const drawio::UniqueFd& fd : listeners) {
    for (;;) {
      const drawio::UniqueFd c(
          accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        break;
      }
      ++connections;
    }
  }
  EXPECT_EQ(connections, 0);
}

// A current draw.io page, which wraps its callbacks again on every render,
// reads data.crop, limits connect-src and writes an XML declaration, gives
// the same outputs per page whether it renders one page or many.
TEST_F(RenderTest, ACurrentPageGivesEachPageItsOwnOutputInEveryRoute) {
  const Strings env = {"PAGECAST_WEBAPP=" +
                       testing::CurrentPageWebapp(tmp_ / "current")};
  const std::string red = RedPng(40);
  PictureServer server(red);
  std::string doc = "<mxfile>";
  const int widths[] = {120, 300, 60};
  for (int p = 0; p < 3; ++p) {
    doc += "<diagram name=\"P" + std::to_string(p) +
           "\"><mxGraphModel page=\"1\" pageWidth=\"850\" pageHeight=\"1100\">"
           "<root><mxCell id=\"0\"/><mxCell id=\"1\" parent=\"0\"/>"
           "<mxCell id=\"v\" value=\"label " +
           std::to_string(p) +
           "\" vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" "
           "y=\"0\" width=\"" +
           std::to_string(widths[p]) + "\" height=\"" +
           std::to_string(40 + 20 * p) + "\" as=\"geometry\"/></mxCell>" +
           ImageCell("i", server.Url("/red.png"), widths[p] + 10) +
           "</root></mxGraphModel></diagram>";
  }
  Write("c.drawio", doc + "</mxfile>");
  std::vector<std::pair<int, int>> sizes;
  for (int p = 0; p < 3; ++p) {
    const std::string out = "one" + std::to_string(p) + ".png";
    ProcessResult r =
        Render({"-x", "c.drawio", "-p", std::to_string(p), "-o", out}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image img = ReadPng(work_ + "/" + out);
    sizes.emplace_back(img.width, img.height);
    // Each page's own width: the box, the gap and the picture.
    EXPECT_EQ(img.width - widths[p], sizes[0].first - widths[0]) << out;
  }
  // Batch: every page its own size, the first and the last twice over.
  ProcessResult r = Render({"--batch", "c.drawio", "0", "b0.png", "1", "b1.png",
                            "2", "b2.png", "0", "b3.png", "--", "-f", "png"},
                           env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < 4; ++i) {
    const Image img = ReadPng(work_ + "/b" + std::to_string(i) + ".png");
    EXPECT_EQ(std::make_pair(img.width, img.height), sizes[i % 3])
        << "batch output " << i;
  }
  // SVG: each page's own, with its XML declaration; the diagram embedded
  // in the svg element, the web's image despite the page's connect-src.
  r = Render({"--batch", "c.drawio", "2", "s2.svg", "1", "s1.svg", "--", "-f",
              "svg", "-e", "--embed-svg-images"},
             env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const int p : {1, 2}) {
    const std::string svg = ReadFile(work_ + "/s" + std::to_string(p) + ".svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
    for (int q = 0; q < 3; ++q) {
      EXPECT_EQ(
          svg.find(">label " + std::to_string(q) + "<") != std::string::npos,
          p == q)
          << "page " << p << ", label " << q;
    }
    EXPECT_NE(SvgContent(svg).find("label " + std::to_string(p)),
              std::string::npos);
    EXPECT_NE(svg.find("data:image/png;base64," + render::EncodeBase64(red)),
              std::string::npos);
  }
  // Crop: the sheet of the diagram's size, else the page format's.
  r = Render(
      {"--batch", "c.drawio", "1", "crop.pdf", "--", "-f", "pdf", "--crop"},
      env);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Render({"-x", "c.drawio", "-p", "1", "-o", "full.pdf"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const Pdf crop = ReadPdf(work_ + "/crop.pdf");
  const Pdf full = ReadPdf(work_ + "/full.pdf");
  ASSERT_EQ(crop.sizes.size(), 1U);
  ASSERT_EQ(full.sizes.size(), 1U);
  EXPECT_LT(crop.sizes[0].first, 400);
  EXPECT_LT(crop.sizes[0].second, 150);
  EXPECT_GT(full.sizes[0].first, 500) << "the page format's width";
}

TEST_F(RenderTest, LabelsFullOfHtmlAndScriptAreDrawnAsText) {
  // The label is escaped for the XML attribute; once parsed it is HTML, which the box's html=1
  // style asks for. The endless loops are the alarm: a script that ran would hold the page up
  // until the time limit, and Export would fail.
  const std::string label =
      "&lt;b&gt;bold words&lt;/b&gt;&lt;script&gt;document.title='x';"
      "while(1){}&lt;/script&gt;&lt;img src=&quot;file:///etc/passwd&quot; "
      "onerror=&quot;while(1){}&quot;&gt;";
  Write("h.drawio", Diagram({{"Html", label}}));
  const std::string svg = Export("h.drawio", 0, "h.svg", {});
  EXPECT_NE(svg.find("bold words"), std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
}

TEST_F(RenderTest, PositionsPastTheLastPageNameThePageCount) {
  Write("d.drawio", Diagram(kThree));
  // Positions count from 0, so with three pages 3 is the first one that does not exist.
  const ProcessResult r = Render({"-x", "d.drawio", "-p", "3", "-o", "x.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("page 3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 pages"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/x.png"));
}

TEST_F(RenderTest, AMissingOutputFolderIsNamed) {
  Write("d.drawio", Diagram(kThree));
  const ProcessResult r = Render({"-x", "d.drawio", "-o", "no/where/x.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no/where"), std::string::npos) << r.err;
  EXPECT_EQ(Temporaries(), Strings{});
}

TEST_F(RenderTest, MissingPartsGive125NamingTheSetting) {
  Write("d.drawio", Diagram(kThree));
  const ProcessResult noBrowser = Render({"-x", "d.drawio", "-o", "x.png"},
                                         {"PAGECAST_CHROMIUM=/nonexistent"});
  // 125 stands for a missing part of the installation, kept apart from 1 for a page that failed.
  // The message has to name the variable that would put it right.
  EXPECT_EQ(noBrowser.status, 125);
  EXPECT_NE(noBrowser.err.find("PAGECAST_CHROMIUM"), std::string::npos)
      << noBrowser.err;
  const ProcessResult noWebapp = Render({"-x", "d.drawio", "-o", "x.png"},
                                        {"PAGECAST_WEBAPP=/nonexistent"});
  EXPECT_EQ(noWebapp.status, 125);
  EXPECT_NE(noWebapp.err.find("PAGECAST_WEBAPP"), std::string::npos)
      << noWebapp.err;
  // A folder whose export3.html is not draw.io's.
  const std::string other = tmp_.Mkdir("other-webapp");
  tmp_.Write("other-webapp/export3.html", "<html><body>hello</body></html>");
  const ProcessResult notDrawio =
      Render({"-x", "d.drawio", "-o", "x.png"}, {"PAGECAST_WEBAPP=" + other});
  // The fixture's own check, that export3.html exists, would accept this folder. The program has
  // to notice from what the file does that it is not draw.io's.
  EXPECT_EQ(notDrawio.status, 125);
  EXPECT_NE(notDrawio.err.find("PAGECAST_WEBAPP"), std::string::npos)
      << notDrawio.err;
  EXPECT_FALSE(fs::exists(work_ + "/x.png"));
}

TEST_F(RenderTest, ABrowserThatNeverAnswersMeetsTheTimeLimit) {
  Write("d.drawio", Diagram(kThree));
  // A script stands in for Chromium: it starts as a browser would but never speaks, so only the
  // time limit can end the run.
  const std::string hung =
      tmp_.Write("hung-chromium", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(chmod(hung.c_str(), 0755), 0);
  const ProcessResult r =
      Render({"-x", "d.drawio", "-o", "x.png"},
             {"PAGECAST_CHROMIUM=" + hung, "PAGECAST_RENDER_TIMEOUT=2"});
  // 124 is the status for a passed time limit, the same as the timeout command gives.
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.err.find("time limit of 2 s passed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/x.png"));
}

TEST_F(RenderTest, APageThatNeverCompletesMeetsTheTimeLimit) {
  // An image from a server that takes the connection and never answers:
  // the page waits for it, and the time limit ends the real browser.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept, but the kernel completes connections for a listening socket by
  // itself. The browser therefore connects, sends its request and waits for a reply.
  ASSERT_EQ(listen(server, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/never.png";
  Write("hang.drawio",
        "<mxfile><diagram name=\"Hang\"><mxGraphModel><root><mxCell id=\"0\"/>"
        "<mxCell id=\"1\" parent=\"0\"/><mxCell id=\"i\" value=\"\" "
        "style=\"shape=image;image=" +
            url +
            ";\" vertex=\"1\" parent=\"1\"><mxGeometry x=\"0\" y=\"0\" "
            "width=\"80\" height=\"80\" as=\"geometry\"/></mxCell></root>"
            "</mxGraphModel></diagram></mxfile>");
  const ProcessResult r = Render({"-x", "hang.drawio", "-o", "hang.png"},
                                 {"PAGECAST_RENDER_TIMEOUT=3"});
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.err.find("time limit of 3 s passed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hang.drawio: page 0 \"Hang\""), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/hang.png"));
  EXPECT_EQ(Temporaries(), Strings{});

  // INT, TERM and HUP end the waiting run, and its browser, by the signal.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Env() keeps the limit of 120 s, so it is the signal that ends this run and not the time
    // limit.
    const testing::Started s = StartIn(
        {PAGECAST_RENDER, "-x", "hang.drawio", "-o", "hang.png"}, Env());
    // The browser is up once a renderer of its own runs.
    ASSERT_TRUE(testing::Await([&] {
      // The search uses tmpdir_, which the browser's command line names, so browsers of other
      // programs on the machine are not mistaken for this one.
      for (const std::string& p : ProcessesMentioning(tmpdir_)) {
        if (p.find("--type=renderer") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    // A running renderer may not have come to the picture yet. The pause gives the page time to
    // start waiting for it.
    usleep(300 * 1000);
    kill(s.pid, sig);
    const ProcessResult ended = testing::Finish(s);
    // The run must die of the signal itself, so that a calling shell sees an interruption and not
    // an ordinary exit status.
    EXPECT_EQ(ended.signal, sig) << ended.err;
    // There is no waiting here: the browser and its temporary folder must be gone by the time the
    // run has ended.
    EXPECT_EQ(ProcessesMentioning(tmp_.path()), Strings{});
    EXPECT_TRUE(fs::is_empty(tmpdir_));
  }
  close(server);
  EXPECT_FALSE(fs::exists(work_ + "/hang.png"));
}

TEST_F(RenderTest, ASignalEndsTheBrowserAndTheRun) {
  Write("d.drawio", Diagram(kThree));
  const std::string hung =
      tmp_.Write("hung-chromium", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(chmod(hung.c_str(), 0755), 0);
  const testing::Started s =
      StartIn({PAGECAST_RENDER, "-x", "d.drawio", "-o", "x.png"},
              Env({"PAGECAST_CHROMIUM=" + hung}));
  // The script's path is passed in the environment, not as an argument, so a command line with it
  // is the browser's and not pagecast-render's. Signalling sooner could hit the run before it had
  // a browser to end.
  ASSERT_TRUE(
      testing::Await([&] { return !ProcessesMentioning(hung).empty(); }));
  kill(s.pid, SIGTERM);
  const ProcessResult r = testing::Finish(s);
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
}

// What renders leave behind goes with a reload after kRendersPerLoad
// renders: Refresh loads the page again then, and only then; the page
// renders as before afterwards.
TEST_F(RenderTest, ALongUsedExportPageIsLoadedAfresh) {
  testing::ScopedEnv tmpdir("TMPDIR", tmpdir_.c_str());
  auto chromium = browser::FindChromium();
  ASSERT_FALSE(chromium.err) << chromium.err.Text();
  auto webapp = render::WebappAt(WebappDir());
  ASSERT_FALSE(webapp.err) << webapp.err.Text();
  const browser::Deadline deadline = browser::DeadlineAfter(300);
  auto started = browser::Browser::Start(chromium.value, deadline);
  ASSERT_FALSE(started.err) << started.err.Text();
  auto page = render::ExportPage::Open(*started.value, webapp.value, deadline);
  ASSERT_FALSE(page.err) << page.err.Text();
  // A mark in the loaded document, which a reload drops.
  const auto marked = [&]() {
    auto r = page.value->PageTab()->Call(
        "Runtime.evaluate",
        {{"expression", "window.__mark === 1"}, {"returnByValue", true}},
        deadline);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value["result"].value("value", false);
  };
  ASSERT_FALSE(page.value->PageTab()
                   ->Call("Runtime.evaluate",
                          {{"expression", "window.__mark = 1"}}, deadline)
                   .err);
  ASSERT_FALSE(page.value->SetDiagram(Diagram(kThree), deadline));
  const nlohmann::json args = {{"format", "svg"}, {"from", 0},
                               {"to", 0},         {"border", 0},
                               {"bg", "#ffffff"}, {"scale", 1}};
  for (size_t i = 0; i + 1 < render::kRendersPerLoad; ++i) {
    auto info = page.value->Render(args, deadline);
    ASSERT_FALSE(info.err) << i << ": " << info.err.Text();
  }
  ASSERT_FALSE(page.value->Refresh(deadline));
  EXPECT_TRUE(marked()) << "one render short: the page stays";
  ASSERT_FALSE(page.value->Render(args, deadline).err);
  ASSERT_FALSE(page.value->Refresh(deadline));
  EXPECT_FALSE(marked()) << "loaded afresh";
  ASSERT_FALSE(page.value->SetDiagram(Diagram(kThree), deadline));
  auto after = page.value->Render(args, deadline);
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_GT(after.value.width, 100);
  page.value.reset();
  EXPECT_FALSE(started.value->Close(deadline));
}

TEST_F(RenderTest, FourRunsAtOnceAllSucceed) {
  Write("d.drawio", Diagram(kThree));
  std::vector<testing::Started> runs;
  for (int i = 0; i < 4; ++i) {
    const std::string out = "c" + std::to_string(i) + ".png";
    // The runs share one input and one TMPDIR but write separate outputs. They draw pages 0, 1, 2
    // and 0 again, so two of them render the same page.
    runs.push_back(StartIn({PAGECAST_RENDER, "-x", "d.drawio", "-p",
                            std::to_string(i % 3), "-o", out},
                           Env()));
  }
  // A second loop, so that all four have been started before the first is waited for.
  for (int i = 0; i < 4; ++i) {
    const ProcessResult r = testing::Finish(runs[static_cast<size_t>(i)]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadPng(work_ + "/c" + std::to_string(i) + ".png").channels, 3);
  }
}

TEST_F(RenderTest, PagecastAndBatchModeWriteWhatPerPageRunsWrite) {
  fs::copy(std::string(PAGECAST_SOURCE_DIR) + "/examples", work_ + "/examples",
           fs::copy_options::recursive);
  const ProcessResult viaPagecast =
      RunIn({PAGECAST_BIN, "-A", PAGECAST_RENDER, "-f", "svg", "-r", "-o",
             "all", "examples"},
            Env());
  ASSERT_EQ(viaPagecast.status, 0) << viaPagecast.err;
  // Each position with the name pagecast gives its output, made of the file's name and the page's.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"0", "architecture-Overview.svg"},
      {"1", "architecture-Data flow.svg"},
      {"2", "architecture-Deployment.svg"}};
  Strings batch = {"--batch", "examples/architecture.drawio"};
  for (const auto& [position, name] : pages) {
    Export("examples/architecture.drawio", std::stoul(position), "one.svg",
           {"-f", "svg"});
    const std::string single = ReadFile(work_ + "/one.svg");
    // Compared byte for byte, so the same page has to come out identical whether it is drawn alone
    // or along with others.
    EXPECT_EQ(ReadFile(work_ + "/all/" + name), single) << name;
    batch.insert(batch.end(), {position, "b-" + name});
  }
  // Page 0 is drawn once more at the end. Anything the pages in between left behind in the shared
  // browser would show as a difference from its first output.
  batch.insert(batch.end(), {"0", "again.svg", "--", "-f", "svg"});
  const ProcessResult r = Render(batch);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [position, name] : pages) {
    EXPECT_EQ(ReadFile(work_ + "/b-" + name), ReadFile(work_ + "/all/" + name))
        << name;
  }
  EXPECT_EQ(ReadFile(work_ + "/again.svg"),
            ReadFile(work_ + "/all/" + pages[0].second));
  // The -r option has to reach files in subfolders, and their outputs keep the subfolder.
  EXPECT_TRUE(fs::exists(work_ + "/all/network/office-Floor 1.svg"));
}

TEST_F(RenderTest, ThePlannersBatchManifestUnderNinja) {
  if (!fs::exists("/usr/bin/ninja")) {
    GTEST_SKIP() << "no ninja";
  }
  fs::copy(std::string(PAGECAST_SOURCE_DIR) + "/examples", work_ + "/examples",
           fs::copy_options::recursive);
  const ProcessResult plan =
      RunIn({PAGECAST_PLAN, "--manifest", "build.ninja", "--batch", "-A",
             PAGECAST_RENDER, "-f", "png", "-r", "examples"},
            Env());
  ASSERT_EQ(plan.status, 0) << plan.err;
  // Each file's edge runs pagecast-render in batch mode itself, not the
  // launcher with pagecast-render as its draw.io.
  const std::string manifest = ReadFile(work_ + "/build.ninja");
  EXPECT_EQ(manifest.find("PAGECAST_DRAWIO="), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("pagecast-drawio-adapter"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("pagecast-render --batch "), std::string::npos)
      << manifest;
  const ProcessResult ninja = RunIn({"/usr/bin/ninja", "-j1"}, Env());
  ASSERT_EQ(ninja.status, 0) << ninja.out << ninja.err;
  const ProcessResult direct = RunIn({PAGECAST_BIN, "-A", PAGECAST_RENDER, "-f",
                                      "png", "-r", "-o", "direct", "examples"},
                                     Env());
  ASSERT_EQ(direct.status, 0) << direct.err;
  for (const std::string name :
       {"architecture-Overview.png", "architecture-Data flow.png",
        "architecture-Deployment.png", "network/office-Floor 1.png"}) {
    // No output folder was given to the planner, so its files are under "export", while the direct
    // run was told to use "direct".
    const std::string built = ReadFile(work_ + "/export/" + name);
    // Two empty reads would be equal and pass the comparison below, so the built file is checked
    // first.
    EXPECT_FALSE(built.empty()) << name;
    EXPECT_EQ(built, ReadFile(work_ + "/direct/" + name)) << name;
  }
}

TEST_F(RenderTest, StrictInNinjasEnvironmentReachesTheManifestsEdges) {
  if (!fs::exists("/usr/bin/ninja")) {
    GTEST_SKIP() << "no ninja";
  }
  fs::create_directory(work_ + "/docs");
  Write("docs/u.drawio", DataFile("unknown-shapes.drawio"));
  for (const bool batch : {true, false}) {
    Strings args = {PAGECAST_PLAN, "--manifest", "build.ninja"};
    if (batch) {
      args.emplace_back("--batch");
    }
    for (const char* a : {"-A", PAGECAST_RENDER, "-f", "png", "docs"}) {
      args.emplace_back(a);
    }
    const ProcessResult plan = RunIn(args, Env());
    ASSERT_EQ(plan.status, 0) << plan.err;
    const ProcessResult strict =
        RunIn({"/usr/bin/ninja", "-j1"}, Env({"PAGECAST_RENDER_STRICT=1"}));
    EXPECT_NE(strict.status, 0) << (batch ? "batch " : "") << strict.out;
    EXPECT_NE(strict.out.find("2 shapes unknown to draw.io"), std::string::npos)
        << strict.out << strict.err;
    const ProcessResult plain = RunIn({"/usr/bin/ninja", "-j1"}, Env());
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("2 shapes unknown to draw.io"), std::string::npos)
        << "warned of all the same: " << plain.out;
    EXPECT_TRUE(fs::exists(work_ + "/export/u-Network.png")) << plain.out;
    fs::remove_all(work_ + "/export");
    fs::remove(work_ + "/build.ninja");
    fs::remove(work_ + "/.ninja_log");
    fs::remove(work_ + "/.ninja_deps");
  }
}

TEST_F(RenderTest, BatchModeReportsEachFailedPageAndWritesTheRest) {
  Write("d.drawio", Diagram(kThree));
  // The position that does not exist stands between two good ones. Page 2 therefore shows that the
  // batch went on after the failure, though the whole run still ends with 1.
  const ProcessResult r = Render({"--batch", "d.drawio", "0", "a.png", "7",
                                  "b.png", "2", "c.png", "--", "-f", "png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("page 7"), std::string::npos) << r.err;
  EXPECT_EQ(ReadPng(work_ + "/a.png").channels, 3);
  EXPECT_EQ(ReadPng(work_ + "/c.png").channels, 3);
  EXPECT_FALSE(fs::exists(work_ + "/b.png"));
}

TEST_F(RenderTest, APageThatFailsInTheMiddleOfABatchLeavesTheOthersWhole) {
  // The failed render leaves the page in a state of its own; the next page
  // is drawn on a freshly loaded one, and reads nothing the failure left.
  Write("d.drawio", Diagram(kThree));
  const std::string png0 = Export("d.drawio", 0, "one0.png");
  const std::string png2 = Export("d.drawio", 2, "one2.png");
  for (const char* garbage :
       {"AAAA!!!!notbase64", "garbage &lt; not xml", "&lt;mxGraphModel"}) {
    std::string doc = Diagram(kThree);
    const size_t second = doc.find("<diagram id=\"p1\"");
    const size_t end = doc.find("</diagram>", second) + 10;
    doc.replace(second, end - second,
                std::string("<diagram id=\"p1\" name=\"Broken\">") + garbage +
                    "</diagram>");
    Write("d.drawio", doc);
    for (const char* format : {"svg", "xml", "png"}) {
      SCOPED_TRACE(std::string(garbage) + " as " + format);
      const std::string ext = std::string(".") + format;
      const ProcessResult r =
          Render({"--batch", "d.drawio", "0", "a" + ext, "1", "b" + ext, "2",
                  "c" + ext, "0", "again" + ext, "--", "-f", format, "-u"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("page 1 \"Broken\""), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(work_ + "/b" + ext));
      if (std::string(format) == "png") {
        EXPECT_EQ(ReadFile(work_ + "/a.png"), png0);
        EXPECT_EQ(ReadFile(work_ + "/c.png"), png2);
        EXPECT_EQ(ReadFile(work_ + "/again.png"), png0);
        continue;
      }
      for (const char* out : {"a", "again"}) {
        const std::string a = ReadFile(work_ + "/" + out + ext);
        EXPECT_NE(a.find("alpha label"), std::string::npos) << out;
        EXPECT_EQ(a.find("gamma label"), std::string::npos) << out;
      }
      const std::string c = ReadFile(work_ + "/c" + ext);
      EXPECT_NE(c.find("gamma label"), std::string::npos);
      EXPECT_EQ(c.find("alpha label"), std::string::npos);
    }
  }
}

TEST_F(RenderTest, CommandLineAnswersAndRefusals) {
  const ProcessResult help = Render({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: pagecast-render"), std::string::npos);
  const ProcessResult version = Render({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("pagecast-render "), std::string::npos);
  EXPECT_NE(version.out.find("web application: draw.io "), std::string::npos)
      << version.out;
  EXPECT_NE(version.out.find("Chromium: "), std::string::npos) << version.out;
  // The input file has not been written yet, so status 2 with the usage text shows that the
  // command line is judged before the file is looked at.
  const ProcessResult unknown = Render({"-x", "d.drawio", "--frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos);
  EXPECT_NE(unknown.err.find("Usage: pagecast-render"), std::string::npos);
  Write("d.drawio", Diagram(kThree));
  const ProcessResult vsdx = Render({"-x", "d.drawio", "-o", "d.vsdx"});
  // The ending .vsdx is understood but cannot be produced. That is a failed export with status 1,
  // not a wrong command line with 2.
  EXPECT_EQ(vsdx.status, 1);
  EXPECT_NE(vsdx.err.find("VSDX"), std::string::npos);
  // A position without its output name is an incomplete pair, which counts as a wrong command line
  // even though the file exists.
  const ProcessResult badBatch = Render({"--batch", "d.drawio", "0"});
  EXPECT_EQ(badBatch.status, 2);
}

}  // namespace
}  // namespace pagecast
