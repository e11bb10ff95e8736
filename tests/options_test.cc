/*
 * Checks how export settings turn into a command line, and how an unsupported format is reported.
 * A Format keeps its old value when Set refuses a text and returns an ErrUnsupportedFormat error.
 * The tests assign fields of an Options object, and Args, App, OutDir and OutExt then derive
 * arguments, program, folder and extension from them. Each test builds its own objects, so no
 * order between tests matters.
 */
#include "drawio/options.h"

#include <gtest/gtest.h>

namespace pagecast::drawio {
namespace {

using Strings = std::vector<std::string>;

// An Error that converts to true is a failure, so EXPECT_FALSE around Set means the text was
// accepted. Matching is exact: other case, surrounding blanks and "jpeg" are refused.
TEST(Format, SetAcceptsExactlyTheSupportedTexts) {
  Format f;
  EXPECT_EQ(f.String(), "");
  for (const char* good : {"pdf", "png", "jpg", "svg", "vsdx", "xml"}) {
    EXPECT_FALSE(f.Set(good)) << good;
    EXPECT_EQ(f.String(), good);
    EXPECT_EQ(f.ext(), std::string(".") + good);
  }
  // A good value goes in first, so that the loop can tell a refused text that is ignored from one
  // that clears or overwrites the format.
  ASSERT_FALSE(f.Set("png"));
  for (const char* bad : {"PDF", " pdf", "pdf ", "", "bmp", "jpeg"}) {
    SCOPED_TRACE(bad);
    const Error err = f.Set(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), std::string("unsupported format: '") + bad + "'");
    EXPECT_EQ(f.String(), "png") << "a refused text leaves the value";
  }
  EXPECT_EQ(f.Set("").Text(), "unsupported format: ''");
}

TEST(SupportedFormats, FreshListInOrder) {
  std::vector<Format> list = SupportedFormats();
  Strings texts;
  for (const Format& f : list) {
    texts.push_back(f.String());
  }
  EXPECT_EQ(texts, (Strings{"pdf", "png", "jpg", "svg", "vsdx", "xml"}));
  // Changing the returned list must not show in the next call; with shared storage the second call
  // would start with "xml".
  ASSERT_FALSE(list[0].Set("xml"));
  EXPECT_EQ(SupportedFormats()[0].String(), "pdf");
}

// The same kind travels in two forms, as a record or by reference. Is matches only a target in
// record form with the same text, so code that checks for a refused format has to build its target
// with Error::Of.
TEST(ErrUnsupportedFormat, IsMatchesRecordFormOnly) {
  Format f;
  const Error bmp = f.Set("bmp");
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp.Record<ErrUnsupportedFormat>(), nullptr)
      << "Set returns the reference form";

  const Error recordBmp = Error::Of(ErrUnsupportedFormat{"bmp"});
  const Error recordUpper = Error::Of(ErrUnsupportedFormat{"BMP"});
  const Error refBmp = Error::Ref(std::make_shared<const ErrUnsupportedFormat>(
      ErrUnsupportedFormat{"bmp"}));

  EXPECT_TRUE(bmp.Is(recordBmp));
  EXPECT_FALSE(bmp.Is(recordUpper));
  EXPECT_FALSE(bmp.Is(refBmp));
  EXPECT_FALSE(bmp.Is(Error()));
  // Equal text is not enough: this error reads the same but is of another kind.
  EXPECT_FALSE(bmp.Is(TextError("unsupported format: 'bmp'")));
  // The record form answers the same way, and both forms give the text.
  EXPECT_TRUE(recordBmp.Is(Error::Of(ErrUnsupportedFormat{"bmp"})));
  EXPECT_FALSE(recordBmp.Is(refBmp));
  EXPECT_EQ(refBmp.Text(), "unsupported format: 'bmp'");
  EXPECT_EQ(recordBmp.Text(), "unsupported format: 'bmp'");
  // The kind's own operation, asked directly.
  const ErrUnsupportedFormat kind{"bmp"};
  EXPECT_TRUE(kind.Is(recordBmp));
  EXPECT_FALSE(kind.Is(refBmp));
  EXPECT_FALSE(ErrUnsupportedFormat{"bm"}.Is(recordBmp));
}

TEST(Options, DefaultsWhenNothingIsGiven) {
  const Options o;
  EXPECT_EQ(o.Args(), Strings{});
  EXPECT_EQ(o.App(), "drawio");
  EXPECT_EQ(o.OutDir(), "export");
  EXPECT_EQ(o.OutExt(), ".pdf");
}

// Each row checks all four derived results together, so a field that leaks into the wrong one is
// noticed. With EnableXvfb the program becomes xvfb-run and the application moves into the
// arguments, after "-a" and "-l".
TEST(Options, Derived) {
  struct Case {
    const char* name;
    Options opts;
    Strings args;
    std::string app, outDir, outExt;
  };
  auto make = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  // Must come out with all 20 digits; passing through a signed or narrower type would change it.
  const uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {"worked example without xvfb",
       make([](Options& o) {
         EXPECT_FALSE(o.Format.Set("jpg"));
         o.Quality = 85;
         o.EmbedDiagram = true;
         o.Width = 800;
         o.Uncompressed = true;
       }),
       {"--format", "jpg", "--quality", "85", "--embed-diagram", "--width",
        "800", "--uncompressed"},
       "drawio",
       "export",
       ".jpg"},
      {"worked example with xvfb",
       make([](Options& o) {
         o.Application = "/opt/drawio/drawio";
         o.EnableXvfb = true;
         o.Output = "out";
         o.Transparent = true;
         o.EmbedSvgImages = true;
         o.Border = 5;
         o.Scale = 2;
         o.Height = 600;
         o.Crop = true;
         o.EnablePlugins = true;
       }),
       {"-a", "-l", "/opt/drawio/drawio", "--transparent", "--embed-svg-images",
        "--border", "5", "--scale", "2", "--height", "600", "--crop",
        "--enable-plugins"},
       "xvfb-run",
       "out",
       ".pdf"},
      {"xvfb without application",
       make([](Options& o) { o.EnableXvfb = true; }),
       {"-a", "-l", "drawio"},
       "xvfb-run",
       "export",
       ".pdf"},
      {"application without xvfb",
       make([](Options& o) { o.Application = " my drawio "; }),
       {},
       " my drawio ",
       "export",
       ".pdf"},
      {"ones",
       make([](Options& o) {
         o.Quality = o.Border = o.Scale = o.Width = o.Height = 1;
       }),
       {"--quality", "1", "--border", "1", "--scale", "1", "--width", "1",
        "--height", "1"},
       "drawio",
       "export",
       ".pdf"},
      {"largest numbers in full",
       make([&](Options& o) { o.Quality = o.Height = max; }),
       {"--quality", "18446744073709551615", "--height",
        "18446744073709551615"},
       "drawio",
       "export",
       ".pdf"},
      {"every switch, no tie to the format",
       make([](Options& o) {
         EXPECT_FALSE(o.Format.Set("xml"));
         o.Transparent = o.EmbedDiagram = o.EmbedSvgImages = o.Crop = true;
         o.Uncompressed = o.EnablePlugins = true;
         // These two switches, like Output on the next line, add nothing to the expected
         // arguments.
         o.Recursive = o.RemovePageSuffix = true;
         o.Output = "x/";
       }),
       {"--format", "xml", "--transparent", "--embed-diagram",
        "--embed-svg-images", "--crop", "--uncompressed", "--enable-plugins"},
       "drawio",
       "x/",
       ".xml"},
      {"vsdx",
       make([](Options& o) { EXPECT_FALSE(o.Format.Set("vsdx")); }),
       {"--format", "vsdx"},
       "drawio",
       "export",
       ".vsdx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.opts.Args(), c.args);
    EXPECT_EQ(c.opts.App(), c.app);
    EXPECT_EQ(c.opts.OutDir(), c.outDir);
    EXPECT_EQ(c.opts.OutExt(), c.outExt);
  }
}

}  // namespace
}  // namespace pagecast::drawio
