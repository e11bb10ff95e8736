// Editable images as inputs: the diagram read out of SVG, PNG and PDF files
// the way draw.io writes them, the bad ones refused with their reason, and
// end to end: what pagecast-render writes with -e is exported again, as are
// the editable images of the corpus, and pagecast-plan plans them with
// --editable-images.

#include "render/editable_image.h"

#include <png.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "render/base64.h"
#include "render/png_text.h"
#include "tests/process_util.h"
#include "tests/render_env.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using render::EditableKind;
using render::EmbeddedDiagram;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

const std::string kPage =
    "<mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" parent=\"0\"/>"
    "<mxCell id=\"v\" value=\"a &amp; b\" vertex=\"1\" parent=\"1\">"
    "<mxGeometry x=\"40\" y=\"40\" width=\"120\" height=\"60\" "
    "as=\"geometry\"/></mxCell></root></mxGraphModel>";
const std::string kFile = "<mxfile host=\"test\"><diagram name=\"First one\">" +
                          kPage + "</diagram><diagram name=\"B\">" + kPage +
                          "</diagram></mxfile>";

std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Deflated(std::string_view data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string RawDeflated(std::string_view d) {
  return Deflated(d, -15);
}
std::string ZlibDeflated(std::string_view d) {
  return Deflated(d, 15);
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) {
    s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  }
  return s;
}

std::string Chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return Be32(static_cast<uint32_t>(data.size())) + body +
         Be32(static_cast<uint32_t>(
             crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                   static_cast<uInt>(body.size()))));
}

// A PNG's chunks around `middle`; the image data need not be sound for
// the reader, which looks at the chunks only.
std::string Png(const std::string& middle) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         Chunk("IHDR", std::string(13, '\1')) + middle + Chunk("IDAT", "x") +
         Chunk("IEND", "");
}

std::string Svg(const std::string& content, const std::string& before = "") {
  return before +
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" "
         "height=\"10\" content=\"" +
         content + "\"><g/></svg>";
}

TEST(EditableImage, ReadsTheDiagramAsDrawioWritesIt) {
  const std::string uri = render::EncodeUriComponent(kFile);
  const std::string wrapped =
      "<mxfile><diagram name=\"Page-1\">" + kPage + "</diagram></mxfile>";
  struct Case {
    const char* what;
    EditableKind kind;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"SVG, escaped XML", EditableKind::kSvg, Svg(XmlEscaped(kFile)), kFile},
      {"SVG after a declaration, a document type and a comment",
       EditableKind::kSvg,
       Svg(XmlEscaped(kFile),
           "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C"
           "//DTD SVG 1.1//EN\" \"x.dtd\" [<!ENTITY e \"x\">]>\n<!-- a > b "
           "-->\n"),
       kFile},
      {"SVG, URI-encoded", EditableKind::kSvg, Svg(uri), kFile},
      {"SVG, base64 (older releases)", EditableKind::kSvg,
       Svg(render::EncodeBase64(kFile)), kFile},
      {"SVG, a bare graph model", EditableKind::kSvg, Svg(XmlEscaped(kPage)),
       wrapped},
      {"SVG, content in single quotes after a '>' in another value",
       EditableKind::kSvg,
       "<svg title='a>b' content='" + XmlEscaped(kFile) + "'/>", kFile},
      {"PNG tEXt mxfile, URI-encoded", EditableKind::kPng,
       Png(Chunk("tEXt", "mxfile" + std::string(1, '\0') + uri)), kFile},
      {"PNG zTXt mxGraphModel, raw deflate with + for spaces",
       EditableKind::kPng,
       Png(Chunk("zTXt", "mxGraphModel" + std::string(2, '\0') +
                             RawDeflated("%3Cmxfile%3E%3Cdiagram+name%3D%22A+"
                                         "B%22%3E%3C%2Fdiagram%3E%3C%2F"
                                         "mxfile%3E"))),
       "<mxfile><diagram name=\"A B\"></diagram></mxfile>"},
      {"PNG zTXt, zlib as the PNG standard has it", EditableKind::kPng,
       Png(Chunk("zTXt", "mxfile" + std::string(2, '\0') + ZlibDeflated(uri))),
       kFile},
      {"PNG iTXt, compressed", EditableKind::kPng,
       Png(Chunk("iTXt", "mxfile" + std::string(1, '\0') + "\1" +
                             std::string(1, '\0') + "en" +
                             std::string(1, '\0') + std::string(1, '\0') +
                             ZlibDeflated(uri))),
       kFile},
      {"PNG iTXt, plain, after other text chunks", EditableKind::kPng,
       Png(Chunk("tEXt", "Software" + std::string(1, '\0') + "x") +
           Chunk("iTXt", "mxfile" + std::string(5, '\0') + kFile)),
       kFile},
      // Current draw.io: the Subject, its parentheses escaped.
      {"PDF Subject, URI-encoded", EditableKind::kPdf,
       "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type"
       "/Pages/Kids[]/Count 0>>endobj\n3 0 obj<</Subject (" +
           render::EncodeUriComponent("<mxfile><diagram name=\"(a)\">") +
           "\\(\\)" + render::EncodeUriComponent("</diagram></mxfile>") +
           ")>>endobj\ntrailer<</Root 1 0 R/Info 3 0 R>>\n%%EOF\n",
       "<mxfile><diagram name=\"(a)\">()</diagram></mxfile>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = EmbeddedDiagram(c.bytes, c.kind);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(EditableImage, BadImagesAreRefusedWithTheirReason) {
  const std::string uri = render::EncodeUriComponent(kFile);
  const std::string good =
      Png(Chunk("tEXt", "mxfile" + std::string(1, '\0') + uri));
  const size_t limit = size_t{1} << 20;
  const std::string bomb =
      RawDeflated(std::string(limit + 1, '<'));  // a byte past the limit
  struct Case {
    const char* what;
    EditableKind kind;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"a PNG without the chunk", EditableKind::kPng,
       Png(Chunk("tEXt", "Title" + std::string(1, '\0') + "x")),
       "no diagram in the PNG: no text chunk mxfile or mxGraphModel"},
      {"a truncated chunk", EditableKind::kPng,
       good.substr(0, good.find("mxfile") + 40),
       "the PNG is cut short in its tEXt chunk"},
      {"a chunk that inflates past the limit", EditableKind::kPng,
       Png(Chunk("zTXt", "mxfile" + std::string(2, '\0') + bomb)),
       "the PNG's zTXt chunk mxfile does not inflate: the data inflates past "
       "1048576 bytes"},
      {"a chunk that does not inflate", EditableKind::kPng,
       Png(Chunk("zTXt", "mxfile" + std::string(2, '\0') + "\xff\xfe junk")),
       "does not inflate"},
      {"a chunk that is not a diagram", EditableKind::kPng,
       Png(Chunk("tEXt", "mxfile" + std::string(1, '\0') + "%3Chtml%3E")),
       "the PNG's diagram chunk is not a diagram"},
      {"not a PNG", EditableKind::kPng, "GIF89a", "not a PNG"},
      {"a content attribute that is not a diagram", EditableKind::kSvg,
       Svg(XmlEscaped("<html><body/></html>")),
       "the SVG's content attribute is not a diagram"},
      {"a content attribute that is neither XML nor base64", EditableKind::kSvg,
       Svg("hello, world!"), "neither XML nor base64"},
      {"an SVG without one", EditableKind::kSvg, "<svg><g/></svg>",
       "no diagram in the SVG"},
      {"an SVG whose start tag does not end", EditableKind::kSvg,
       "<svg content=\"" + XmlEscaped(kFile), "no diagram in the SVG"},
      {"not an SVG", EditableKind::kSvg, "<html/>", "not an SVG"},
      {"a PDF without a diagram", EditableKind::kPdf,
       "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type"
       "/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n",
       "no diagram in the PDF"},
      {"not a PDF", EditableKind::kPdf, "hello", "not a PDF that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto r = EmbeddedDiagram(c.bytes, c.kind, limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(c.reason), std::string::npos) << r.err.Text();
  }
  // Up to the limit it inflates.
  const std::string fits = "<mxfile>" + std::string(limit - 8, ' ');
  auto r = EmbeddedDiagram(
      Png(Chunk("zTXt", "mxfile" + std::string(2, '\0') + RawDeflated(fits))),
      EditableKind::kPng, limit);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.size(), limit);
}

TEST(EditableImage, KindsByExtensionAndOwnInputs) {
  EXPECT_EQ(render::EditableKindOf("a.drawio.svg"), EditableKind::kSvg);
  EXPECT_EQ(render::EditableKindOf("d/a.PNG"), EditableKind::kPng);
  EXPECT_EQ(render::EditableKindOf("a.drawio.pdf"), EditableKind::kPdf);
  EXPECT_EQ(render::EditableKindOf("a.drawio"), EditableKind::kNone);
  EXPECT_EQ(render::EditableKindOf("svg"), EditableKind::kNone);
  EXPECT_TRUE(render::OwnInputRefused("a.drawio.svg", "./a.drawio.svg"));
  EXPECT_FALSE(render::OwnInputRefused("a.drawio.svg", "a.drawio-P.svg"));
}

// End to end, with the real Chromium and web application.
class EditableRender : public testing::BinaryTest {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::RenderPartsMissing();
        !missing.empty()) {
      PAGECAST_SKIP_UNLESS_CI(missing);
    }
    tmpdir_ = tmp_.Mkdir("tmp");
  }

  ProcessResult Render(const Strings& args) const {
    Strings argv = {PAGECAST_RENDER};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(
        argv, {"PAGECAST_WEBAPP=" + testing::WebappDir(), "TMPDIR=" + tmpdir_,
               "PAGECAST_RENDER_TIMEOUT=120", "PAGECAST_RENDER_SERVER=off"});
  }

  std::string tmpdir_;
};

int PngWidth(const std::string& bytes) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&p, bytes.data(), bytes.size()) == 0) {
    return 0;
  }
  const int w = static_cast<int>(p.width);
  png_image_free(&p);
  return w;
}

TEST_F(EditableRender, WhatItEmbedsIsExportedAgain) {
  Write("d.drawio", kFile);
  auto r = Render(
      {"-x", "d.drawio", "--page-index", "1", "-f", "png", "-o", "direct.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string direct = ReadFile(work_ + "/direct.png");
  for (const char* kind : {"svg", "png", "pdf"}) {
    SCOPED_TRACE(kind);
    const std::string image = std::string("d.drawio.") + kind;
    r = Render(
        {"-x", "d.drawio", "--page-index", "1", "-e", "-f", kind, "-o", image});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Render(
        {"-x", image, "-f", "png", "-o", std::string("back-") + kind + ".png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same page drawn from the same diagram: the same image.
    EXPECT_EQ(ReadFile(work_ + "/back-" + kind + ".png"), direct);
    // An output never replaces its input.
    const std::string before = ReadFile(work_ + "/" + image);
    r = Render({"-x", image, "-f", kind, "-o", "./" + image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(image + ": the output ./" + image + " is the input itself"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(work_ + "/" + image), before);
  }

  // pagecast-plan plans them only when asked, by their embedded pages.
  Strings plan = {PAGECAST_PLAN,       "-f",           "png",
                  "--editable-images", "d.drawio.svg", "d.drawio.png",
                  "d.drawio.pdf"};
  r = RunIn(plan);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  for (size_t at = 0, nl = 0; (nl = r.out.find('\n', at)) != std::string::npos;
       at = nl + 1, ++lines) {
    const auto j = nlohmann::json::parse(r.out.substr(at, nl - at));
    EXPECT_EQ(j.at("name"), "B");
    EXPECT_EQ(j.at("page"), 0);
  }
  EXPECT_EQ(lines, 3u);
  r = RunIn({PAGECAST_PLAN, "-f", "png", "d.drawio.png", "d.drawio.svg"});
  EXPECT_EQ(r.out.find("\"output\""), std::string::npos) << r.out;
  // Exported to its own format beside itself under its own name: refused.
  r = RunIn({PAGECAST_PLAN, "--editable-images", "-f", "svg",
             "--remove-page-suffix", "-o", ".", "d.drawio.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("\"output\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("d.drawio.svg: the output d.drawio.svg is the "
                       "input itself"),
            std::string::npos)
      << r.err;
}

TEST_F(EditableRender, TheCorpusEditableImagesAreExported) {
  const std::string dir = testing::CorpusDir() + "/files";
  if (!fs::exists(dir)) {
    PAGECAST_SKIP_UNLESS_CI("no corpus at " + dir);
  }
  size_t seen = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".drawio.svg") && !name.ends_with(".drawio.png")) {
      continue;
    }
    SCOPED_TRACE(name);
    ++seen;
    const auto r = Render({"-x", e.path(), "-f", "png", "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(PngWidth(ReadFile(work_ + "/out.png")), 10);
    fs::remove(work_ + "/out.png");
  }
  EXPECT_GE(seen, 3u);
}

TEST_F(EditableRender, BadImagesEndWithStatus1NamingTheFile) {
  // Past the limit of 64 MiB, from a few hundred kilobytes.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(size_t{1} << 20, '0');
  std::string bomb(size_t{1} << 20, '\0');
  size_t used = 0;
  for (int i = 0; i < 100; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    while (z.avail_in > 0 || i == 99) {
      z.next_out = reinterpret_cast<Bytef*>(bomb.data() + used);
      z.avail_out = static_cast<uInt>(bomb.size() - used);
      const int rc = deflate(&z, i == 99 ? Z_FINISH : Z_NO_FLUSH);
      used = bomb.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        break;
      }
      if (z.avail_out == 0) {
        bomb.resize(bomb.size() * 2);
      }
    }
  }
  deflateEnd(&z);
  bomb.resize(used);
  const std::string good =
      Png(Chunk("tEXt", "mxfile" + std::string(1, '\0') +
                            render::EncodeUriComponent(kFile)));
  struct Case {
    const char* file;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"plain.png", Png(""), "no diagram in the PNG"},
      {"cut.drawio.png", good.substr(0, good.size() / 2), "cut short"},
      {"bomb.drawio.png",
       Png(Chunk("zTXt", "mxfile" + std::string(2, '\0') + bomb)),
       "inflates past 67108864 bytes"},
      {"html.drawio.svg", Svg(XmlEscaped("<html/>")), "is not a diagram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const auto r = Render({"-x", c.file, "-f", "png", "-o", "out.png"});
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("pagecast-render: ") + c.file + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work_ + "/out.png"));
    // pagecast-plan says the same of it, and plans nothing for it.
    const auto p = RunIn({PAGECAST_PLAN, "--editable-images", c.file});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find(std::string(c.file) + ": "), std::string::npos)
        << p.err;
    EXPECT_NE(p.err.find(c.reason), std::string::npos) << p.err;
  }
}

}  // namespace
}  // namespace pagecast
