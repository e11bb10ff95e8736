// The source key that pagecast-render records in its outputs: what it
// holds, and how each format carries it. The real renders are in
// source_check_test.cc.

#include "render/source_stamp.h"

#include <zlib.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "drawio/base64.h"
#include "render/editable_image.h"
#include "render/export_args.h"
#include "render/pdf_merge.h"
#include "render/png_text.h"

namespace pagecast::render {
namespace {

using Strings = std::vector<std::string>;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return Be32(static_cast<uint32_t>(data.size())) + body +
         Be32(static_cast<uint32_t>(
             crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                   static_cast<uInt>(body.size()))));
}

// A 1x1 grey PNG, as a program other than pagecast-render writes one.
std::string Png() {
  const std::string ihdr = Be32(1) + Be32(1) + std::string("\x08\x00\0\0\0", 5);
  const std::string raw("\0\x80", 2);  // filter 0, one grey byte
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
         Chunk("IDAT", z) + Chunk("IEND", "");
}

// The segments of a JPEG up to its image data: the JFIF header, a table,
// the scan's start.
std::string Jpeg() {
  return std::string("\xff\xd8\xff\xe0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0",
                     20) +
         std::string("\xff\xdb\x00\x04\x00\x00", 6) +
         std::string("\xff\xda\x00\x02\x12\x34\xff\xd9", 8);
}

// A one-page PDF, as a program other than pagecast-render writes one.
std::string Pdf() {
  const Strings objects = {"<</Type/Catalog/Pages 2 0 R>>",
                           "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                           "<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>"};
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 4\n0000000000 65535 f \n";
  for (size_t i = 0; i < objects.size(); ++i) {
    char offset[32];
    snprintf(offset, sizeof offset, "%010zu 00000 n \n", pdf.size());
    xref += offset;
    pdf += std::to_string(i + 1) + " 0 obj" + objects[i] + "endobj\n";
  }
  const size_t start = pdf.size();
  return pdf + xref + "trailer<</Size 4/Root 1 0 R>>\nstartxref\n" +
         std::to_string(start) + "\n%%EOF\n";
}

// Draw.io's SVG: a declaration and a doctype first, a quoted ">" in the
// root's attributes.
std::string Svg() {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG "
         "1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" data-x=\"a>b\" "
         "width=\"10\"><rect width=\"5\" height=\"5\"/></svg>\n";
}

const std::string kKey(64, 'a');
const std::string kOther =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(SourceStamp, EachFormatReadsBackWhatItRecordedAndNothingElse) {
  struct Case {
    Format format;
    std::string bytes;
  };
  const Case cases[] = {{Format::kPng, Png()},
                        {Format::kJpeg, Jpeg()},
                        {Format::kPdf, Pdf()},
                        {Format::kSvg, Svg()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.format));
    EXPECT_TRUE(RecordedSourceKey(c.format, c.bytes).err)
        << "a file pagecast did not write has no key";
    auto stamped = WithSourceKey(c.format, c.bytes, kKey);
    ASSERT_FALSE(stamped.err) << stamped.err.Text();
    EXPECT_NE(stamped.value, c.bytes);
    auto read = RecordedSourceKey(c.format, stamped.value);
    ASSERT_FALSE(read.err) << read.err.Text();
    EXPECT_EQ(read.value, kKey);
    // Another format's reader finds nothing.
    const Format other = c.format == Format::kPng ? Format::kSvg : Format::kPng;
    EXPECT_TRUE(RecordedSourceKey(other, stamped.value).err);
    // A value that is not a key is no key.
    auto bad = WithSourceKey(c.format, c.bytes, "abc");
    ASSERT_FALSE(bad.err);
    EXPECT_TRUE(RecordedSourceKey(c.format, bad.value).err);
  }
  EXPECT_TRUE(WithSourceKey(Format::kPng, "not a png", kKey).err);
  EXPECT_TRUE(WithSourceKey(Format::kJpeg, "not a jpeg", kKey).err);
  EXPECT_TRUE(WithSourceKey(Format::kPdf, "not a pdf", kKey).err);
  EXPECT_TRUE(WithSourceKey(Format::kSvg, "<html/>", kKey).err);
  EXPECT_FALSE(RecordsSource(Format::kXml));
  auto xml = WithSourceKey(Format::kXml, "<mxfile/>", kKey);
  EXPECT_EQ(xml.value, "<mxfile/>");
}

TEST(SourceStamp, TheRestOfEachFileIsKept) {
  // PNG: draw.io's diagram chunk and the key's live side by side, and a
  // second stamp replaces the first.
  auto embedded = EmbedXmlInPng(Png(), "<mxfile>é</mxfile>");
  ASSERT_FALSE(embedded.err);
  auto png = WithSourceKey(Format::kPng, embedded.value, kKey);
  ASSERT_FALSE(png.err);
  png = WithSourceKey(Format::kPng, png.value, kOther);
  ASSERT_FALSE(png.err);
  EXPECT_EQ(RecordedSourceKey(Format::kPng, png.value).value, kOther);
  EXPECT_EQ(XmlFromPng(png.value).value, "<mxfile>é</mxfile>");
  EXPECT_EQ(png.value.size(),
            embedded.value.size() + 12 + sizeof("pagecast-source") + 64);

  // JPEG: the JFIF header stays first, the comment right after it.
  auto jpeg = WithSourceKey(Format::kJpeg, Jpeg(), kKey);
  ASSERT_FALSE(jpeg.err);
  EXPECT_EQ(jpeg.value.substr(0, 20), Jpeg().substr(0, 20));
  EXPECT_EQ(jpeg.value.substr(20, 4), std::string("\xff\xfe\x00\x52", 4));
  EXPECT_EQ(jpeg.value.substr(24 + 80), Jpeg().substr(20));

  // SVG: one attribute more on the root, nothing else.
  auto svg = WithSourceKey(Format::kSvg, Svg(), kKey);
  ASSERT_FALSE(svg.err);
  std::string expected = Svg();
  expected.insert(expected.find("<svg") + 4,
                  " data-pagecast-source=\"" + kKey + "\"");
  EXPECT_EQ(svg.value, expected);

  // PDF: the attachment of -e and the Creator stay.
  auto merged = MergePdfs({Pdf()}, "<mxfile>x</mxfile>");
  ASSERT_FALSE(merged.err) << merged.err.Text();
  auto pdf = WithSourceKey(Format::kPdf, merged.value, kKey);
  ASSERT_FALSE(pdf.err) << pdf.err.Text();
  EXPECT_EQ(PdfInfo(pdf.value, "/Creator").value, "diagrams.net");
  EXPECT_EQ(DiagramOfInput("a.pdf", pdf.value).value, "<mxfile>x</mxfile>");
  EXPECT_EQ(WithSourceKey(Format::kPdf, merged.value, kKey).value, pdf.value)
      << "the same document gives the same bytes";
}

// A page of one box labelled `label`; with `placeholders`, the label
// shows the page's number.
std::string Page(const std::string& name, const std::string& label,
                 bool placeholders = false) {
  return "<diagram id=\"" + name + "\" name=\"" + name +
         "\"><mxGraphModel><root><mxCell id=\"0\"/><mxCell id=\"1\" "
         "parent=\"0\"/><object id=\"v\" label=\"" +
         label + "\"" + (placeholders ? " placeholders=\"1\"" : "") +
         "><mxCell vertex=\"1\" parent=\"1\"><mxGeometry width=\"40\" "
         "height=\"40\" as=\"geometry\"/></mxCell></object></root>"
         "</mxGraphModel></diagram>";
}

std::string File(const Strings& pages) {
  std::string f = "<mxfile host=\"test\">";
  for (const std::string& p : pages) {
    f += p;
  }
  return f + "</mxfile>";
}

ExportArgs Args(Strings more) {
  Strings argv = {"-x", "a.drawio"};
  argv.insert(argv.end(), more.begin(), more.end());
  auto args = ReadExportArgs(argv);
  EXPECT_FALSE(args.err) << args.err.Text();
  return args.value;
}

std::string KeyOf(const ExportArgs& args, const std::string& file, size_t p,
                  const std::string& name = "a.drawio") {
  auto key = SourceKey(args, file, p, name);
  EXPECT_FALSE(key.err) << key.err.Text();
  return key.value;
}

TEST(SourceKey, ChangesWithItsPageAndTheOptionsThatDecideTheOutput) {
  const std::string file = File({Page("A", "one"), Page("B", "two")});
  const ExportArgs png = Args({"-o", "x.png"});
  const std::string a = KeyOf(png, file, 0);
  const std::string b = KeyOf(png, file, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);

  // An edit of B, or a change of the file's head, leaves A's key.
  const std::string edited = File({Page("A", "one"), Page("B", "two!")});
  EXPECT_EQ(KeyOf(png, edited, 0), a);
  EXPECT_NE(KeyOf(png, edited, 1), b);
  EXPECT_EQ(KeyOf(png,
                  "<mxfile host=\"other\" modified=\"now\">" +
                      Page("A", "one") + "</mxfile>",
                  0),
            a);
  // Another file name and another output path are not the content.
  EXPECT_EQ(KeyOf(png, file, 0, "b.drawio"), a);
  EXPECT_EQ(KeyOf(Args({"-o", "elsewhere/y.png"}), file, 0), a);

  // Options that change the output change the key; -q does for JPEG only.
  for (const Strings& opts :
       {Strings{"-o", "x.svg"}, Strings{"-o", "x.png", "-b", "4"},
        Strings{"-o", "x.png", "-s", "2"}, Strings{"-o", "x.png", "-t"},
        Strings{"-o", "x.png", "-e"}, Strings{"-o", "x.png", "--width", "90"},
        Strings{"-o", "x.png", "-l", "0"}, Strings{"-o", "x.png", "--crop"}}) {
    SCOPED_TRACE(opts[1] + (opts.size() > 2 ? " " + opts[2] : ""));
    EXPECT_NE(KeyOf(Args(opts), file, 0), a);
  }
  EXPECT_EQ(KeyOf(Args({"-o", "x.png", "-q", "50"}), file, 0), a);
  EXPECT_NE(KeyOf(Args({"-o", "x.jpg", "-q", "50"}), file, 0),
            KeyOf(Args({"-o", "x.jpg"}), file, 0));
  EXPECT_EQ(KeyOf(Args({"-o", "x.png", "--svg-theme", "dark"}), file, 0), a);
  EXPECT_NE(KeyOf(Args({"-o", "x.svg", "--svg-theme", "dark"}), file, 0),
            KeyOf(Args({"-o", "x.svg"}), file, 0));

  // With -e the whole file is embedded: an edit of B is in A's output.
  const ExportArgs embed = Args({"-o", "x.png", "-e"});
  EXPECT_NE(KeyOf(embed, edited, 0), KeyOf(embed, file, 0));
  EXPECT_NE(KeyOf(embed, file, 0), KeyOf(embed, file, 1));
}

// A page of `model` compressed as draw.io compresses it, at `level`.
std::string Compressed(const std::string& name, const std::string& model,
                       int level) {
  const std::string encoded = EncodeUriComponent(model);
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, encoded.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
  z.avail_in = static_cast<uInt>(encoded.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return "<diagram id=\"" + name + "\" name=\"" + name + "\">" +
         drawio::EncodeBase64(packed) + "</diagram>";
}

TEST(SourceKey, ACompressedPageIsKeyedByItsModel) {
  const ExportArgs png = Args({"-o", "x.png"});
  std::string model;
  for (int i = 0; i < 50; ++i) {
    model += "<mxCell id=\"c" + std::to_string(i) +
             "\" value=\"cell cell cell\" vertex=\"1\" parent=\"1\"/>";
  }
  const auto page = [&](const std::string& m, int level) {
    return File({Compressed(
        "A", "<mxGraphModel><root>" + m + "</root></mxGraphModel>", level)});
  };
  ASSERT_NE(page(model, 9), page(model, 1));
  EXPECT_EQ(KeyOf(png, page(model, 9), 0), KeyOf(png, page(model, 1), 0))
      << "compressed again, the same model";
  EXPECT_NE(KeyOf(png, page(model + "<mxCell id=\"z\"/>", 9), 0),
            KeyOf(png, page(model, 9), 0));
}

TEST(SourceKey, APageThatReadsTheFileChangesWithItsPlaceAndName) {
  const ExportArgs png = Args({"-o", "x.png"});
  const std::string numbered = Page("N", "%pagenumber% of %pagecount%", true);
  const std::string file = File({numbered, Page("B", "two")});
  const std::string key = KeyOf(png, file, 0);
  EXPECT_NE(KeyOf(png, File({Page("Z", "new"), numbered, Page("B", "two")}), 1),
            key)
      << "a page inserted before it renumbers it";
  EXPECT_NE(KeyOf(png, File({numbered, Page("B", "two"), Page("C", "3")}), 0),
            key)
      << "a page added after it changes its count";
  EXPECT_NE(KeyOf(png, file, 0, "renamed.drawio"), key);
  EXPECT_EQ(KeyOf(png, file, 0), key);

  // The clock is never cached, but the check asks for a key all the same:
  // one that changes with the file and not with the time.
  const std::string dated = File({Page("D", "%date%", true)});
  EXPECT_EQ(KeyOf(png, dated, 0), KeyOf(png, dated, 0));
  EXPECT_NE(KeyOf(png, dated, 0),
            KeyOf(png, File({Page("D", "%date% !", true)}), 0));

  // No such page, no key.
  EXPECT_TRUE(SourceKey(png, file, 2, "a.drawio").err);
  EXPECT_TRUE(SourceKey(png, "<mxfile><diagram", 0, "a.drawio").err);
}

}  // namespace
}  // namespace pagecast::render
