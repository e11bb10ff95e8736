#include "drawio/inflate.h"

#include <zlib.h>

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/base64.h"
#include "drawio/page_model.h"

namespace pagecast::drawio {
namespace {

using Reason = InflateErr::Reason;

int WindowBits(Deflate wrapping) {
  switch (wrapping) {
    case Deflate::kRaw:
      return -15;
    case Deflate::kZlib:
      return 15;
    case Deflate::kGzip:
      return 31;
  }
  return 15;
}

// `copies` times `piece`, deflated in one stream, without holding the
// inflated whole: a bomb is built from a small piece.
std::string Compress(std::string_view piece, Deflate wrapping,
                     size_t copies = 1) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, WindowBits(wrapping), 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  for (size_t i = 0; i <= copies; ++i) {
    const bool last = i == copies;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(piece.size());
    int rc = Z_OK;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

const InflateErr* ReasonOf(const Error& err) {
  return err.Record<InflateErr>();
}

constexpr Deflate kAll[] = {Deflate::kRaw, Deflate::kZlib, Deflate::kGzip};

TEST(Inflate, GivesBackWhatWasDeflatedUpToTheLimitExactly) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "<mxCell id=\"" + std::to_string(i) + "\"/>";
  }
  const std::vector<std::string> inputs = {"", "x", "%3CmxGraphModel%3E", text,
                                           std::string(300000, '\0')};
  for (Deflate w : kAll) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::to_string(static_cast<int>(w)) + " size " +
                   std::to_string(in.size()));
      const std::string packed = Compress(in, w);
      auto out = Inflate(packed, w, in.size());
      ASSERT_FALSE(out.err) << out.err.Text();
      EXPECT_EQ(out.value, in);
      // Bytes after the stream's end are passed over.
      auto trailed = Inflate(packed + "trailing", w, in.size() + 100);
      ASSERT_FALSE(trailed.err) << trailed.err.Text();
      EXPECT_EQ(trailed.value, in);
      if (!in.empty()) {
        auto over = Inflate(packed, w, in.size() - 1);
        ASSERT_TRUE(over.err);
        ASSERT_NE(ReasonOf(over.err), nullptr) << over.err.Text();
        EXPECT_EQ(ReasonOf(over.err)->reason, Reason::kPastLimit);
        EXPECT_EQ(over.err.Text(), "the data inflates past " +
                                       std::to_string(in.size() - 1) +
                                       " bytes");
      }
    }
  }
}

TEST(Inflate, StopsABombAtTheLimit) {
  // 512 MiB of zeros in about half a megabyte; the limit is 1 MiB.
  const std::string bomb =
      Compress(std::string(size_t{1} << 20, '\0'), Deflate::kRaw, 512);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  auto out = Inflate(bomb, Deflate::kRaw, size_t{1} << 20);
  ASSERT_TRUE(out.err);
  ASSERT_NE(ReasonOf(out.err), nullptr);
  EXPECT_EQ(ReasonOf(out.err)->reason, Reason::kPastLimit);
  EXPECT_TRUE(out.value.empty());
}

TEST(Inflate, TruncatedDataIsAnErrorAtEveryLength) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i * 7919 % 1000) + ",";
  }
  for (Deflate w : kAll) {
    const std::string packed = Compress(text, w);
    for (size_t n = 0; n < packed.size(); ++n) {
      auto out = Inflate(std::string_view(packed).substr(0, n), w, text.size());
      ASSERT_TRUE(out.err) << "prefix " << n << " of " << packed.size();
      ASSERT_NE(ReasonOf(out.err), nullptr);
      // A cut in the header may read as corrupt; never as too large.
      EXPECT_NE(ReasonOf(out.err)->reason, Reason::kPastLimit);
    }
    auto half = Inflate(std::string_view(packed).substr(0, packed.size() / 2),
                        w, text.size());
    ASSERT_NE(ReasonOf(half.err), nullptr);
    EXPECT_EQ(ReasonOf(half.err)->reason, Reason::kTruncated);
    EXPECT_EQ(half.err.Text(), "the compressed data ends too soon");
  }
}

TEST(Inflate, CorruptDataIsAnError) {
  const std::string text(5000, 'a');
  const std::string zlib = Compress(text, Deflate::kZlib);
  const std::string gzip = Compress(text, Deflate::kGzip);
  std::string badSum = zlib;
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  std::string badCrc = gzip;
  badCrc[gzip.size() - 5] = static_cast<char>(badCrc[gzip.size() - 5] ^ 1);
  std::string badHeader = zlib;
  badHeader[0] = 0x79;
  const struct {
    std::string name;
    std::string data;
    Deflate wrapping;
  } cases[] = {
      {"a wrong Adler-32", badSum, Deflate::kZlib},
      {"a wrong CRC-32", badCrc, Deflate::kGzip},
      {"a wrong zlib header", badHeader, Deflate::kZlib},
      {"zlib read as gzip", zlib, Deflate::kGzip},
      {"gzip read as zlib", gzip, Deflate::kZlib},
      {"a reserved block type", std::string("\x07\x00\x00", 3), Deflate::kRaw},
      {"text", "not compressed at all", Deflate::kZlib},
  };
  for (const auto& c : cases) {
    auto out = Inflate(c.data, c.wrapping, 1 << 20);
    ASSERT_TRUE(out.err) << c.name;
    ASSERT_NE(ReasonOf(out.err), nullptr) << c.name;
    EXPECT_EQ(ReasonOf(out.err)->reason, Reason::kCorrupt) << c.name;
    EXPECT_EQ(out.err.Text(), "the compressed data is corrupt") << c.name;
  }
}

// The model of page 0 of `file`.
Result<std::string> FirstModel(const std::string& file, size_t limit) {
  auto pages = DiagramExtentsOf(file);
  EXPECT_FALSE(pages.err) << pages.err.Text();
  EXPECT_FALSE(pages.value.empty());
  if (pages.value.empty()) {
    return {{}, TextError("no page")};
  }
  return PageModel(file, pages.value[0], limit);
}

TEST(PageModel, ReadsCompressedAndPlainPagesWithinTheBound) {
  const std::string model =
      "<mxGraphModel><root><mxCell id=\"0\" value=\"a > b &amp; 100%\"/>"
      "</root></mxGraphModel>";
  // draw.io's compression: base64 of the raw deflate of the URI-encoded
  // model, here with line breaks in the text.
  std::string encoded;
  for (const char c : model) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(c)) != 0 ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
    if (plain) {
      encoded += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[static_cast<unsigned char>(c) >> 4];
      encoded += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  std::string text = EncodeBase64(Compress(encoded, Deflate::kRaw));
  text.insert(text.size() / 2, "\n  ");
  const std::string packed =
      "<mxfile><diagram id=\"x\" name=\"a>b\">" + text + "</diagram></mxfile>";
  // The bound holds for the inflated text, before its URI decoding.
  auto read = FirstModel(packed, encoded.size());
  ASSERT_FALSE(read.err) << read.err.Text();
  EXPECT_EQ(read.value, model);
  auto over = FirstModel(packed, encoded.size() - 1);
  ASSERT_NE(over.err.Record<PageTooLargeErr>(), nullptr) << over.err.Text();
  EXPECT_EQ(over.err.Text(), "the page inflates past " +
                                 std::to_string(encoded.size() - 1) + " bytes");

  const std::string plain = "<mxfile><diagram name=\"P\" title='>'>\n" + model +
                            "</diagram></mxfile>";
  read = FirstModel(plain, model.size() + 1);
  ASSERT_FALSE(read.err) << read.err.Text();
  EXPECT_EQ(read.value, model);
  over = FirstModel(plain, model.size() - 1);
  ASSERT_NE(over.err.Record<PageTooLargeErr>(), nullptr) << over.err.Text();
  EXPECT_EQ(over.err.Text(), "the page's XML is larger than " +
                                 std::to_string(model.size() - 1) + " bytes");

  // Text that is not base64 or does not inflate is left to draw.io.
  for (const std::string& bad :
       {std::string("AAAA!!!!"), std::string("AAAA")}) {
    auto r = FirstModel("<mxfile><diagram>" + bad + "</diagram></mxfile>", 100);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.err.Record<PageTooLargeErr>(), nullptr) << r.err.Text();
  }
  EXPECT_EQ(FirstModel("<mxfile><diagram name=\"E\"/></mxfile>", 0).value, "");
}

TEST(PageModel, SizesReadAsPeopleWriteThem) {
  EXPECT_EQ(SizeText(size_t{64} << 20), "64 MiB");
  EXPECT_EQ(SizeText(size_t{3} << 30), "3 GiB");
  EXPECT_EQ(SizeText(1536), "1536 bytes");
  EXPECT_EQ(SizeText(size_t{1536} << 10), "1536 KiB");
  EXPECT_EQ(SizeText(1), "1 byte");
}

}  // namespace
}  // namespace pagecast::drawio
