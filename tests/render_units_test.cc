// The parts of pagecast-render that need no browser: its command line, the
// PNG chunk that carries the diagram, base64, the output writer, the web
// application's lookup and extraction, and the warning of what a page could
// not draw.

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/base64.h"
#include "render/export_args.h"
#include "render/export_plan.h"
#include "render/file_io.h"
#include "render/page_report.h"
#include "render/png_text.h"
#include "render/status.h"
#include "render/webapp.h"
#include "render/webapp_origin.h"
#include "render/webapp_version.h"
#include "tests/test_util.h"

namespace pagecast::render {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// Runs each part through its public functions and compares the value or the error that comes back.
// Planned chains ReadExportArgs into PlanExports, so planning is tested from real command lines.
// PNG and archive inputs are built in memory by TinyPng, Chunk and Archive, and Chunks parses
// results separately from the code under test. Tests that touch the disk work in their own
// TempDir, and ScopedEnv undoes environment changes when its scope ends.
drawio::Result<ExportArgs> Read(std::vector<std::string> args) {
  return ReadExportArgs(args);
}

TEST(ExportArgsTest, LongShortAndAttachedFormsReadAlike) {
  // Each row must give identical values. The last names the file without a switch, joins values to
  // short options with "=", and adds browser switches that must be accepted without changing the
  // result.
  const std::vector<std::vector<std::string>> forms = {
      {"--export", "d.drawio", "--output", "o.png", "--page-index", "2",
       "--scale", "1.5", "--border", "7", "--transparent", "--embed-diagram"},
      {"-x", "d.drawio", "-o", "o.png", "-p", "2", "-s", "1.5", "-b", "7", "-t",
       "-e"},
      {"--export=d.drawio", "--output=o.png", "--page-index=2", "--scale=1.5",
       "--border=7", "-t", "-e"},
      {"d.drawio", "-o=o.png", "-p=2", "-s=1.5", "-b=7", "-t", "-e",
       "--disable-gpu", "--headless", "--no-sandbox", "--enable-plugins"},
  };
  for (const auto& f : forms) {
    // The assertions in the loop share their source lines, so the trace is what tells which row
    // failed. A failed ASSERT ends the whole test, and later rows are then not tried.
    SCOPED_TRACE(::testing::PrintToString(f));
    auto r = Read(f);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.input, "d.drawio");
    EXPECT_EQ(r.value.output, "o.png");
    EXPECT_EQ(r.value.pageFrom, 2u);  // counted from 0, as pagecast counts
    EXPECT_DOUBLE_EQ(r.value.scale, 1.5);
    EXPECT_EQ(r.value.border, 7);
    EXPECT_TRUE(r.value.transparent);
    EXPECT_TRUE(r.value.embedDiagram);
    EXPECT_EQ(r.value.format, Format::kPng);
  }
}

TEST(ExportArgsTest, TheFormatAsDrawioChoosesIt) {
  struct Case {
    std::vector<std::string> args;
    Format want;
  };
  // A recognised output extension decides first, then -f, then PDF. So a.out with -f jpeg gives
  // JPEG because "out" is no known format, while the dot in dir.v1/a belongs to the folder and
  // leaves the default.
  const std::vector<Case> cases = {
      {{"-x", "d", "-o", "a.svg"}, Format::kSvg},
      {{"-x", "d", "-o", "a.svg", "-f", "png"},
       Format::kSvg},  // extension wins
      {{"-x", "d", "-o", "a.out", "-f", "jpeg"}, Format::kJpeg},
      {{"-x", "d", "-o", "a.JPG"}, Format::kPdf},  // draw.io's test is exact
      {{"-x", "d", "-o", "a.jpg"}, Format::kJpeg},
      {{"-x", "d", "-o", "dir.v1/a"}, Format::kPdf},
      {{"-x", "d", "-f", "xml", "-o", "a"}, Format::kXml},
      {{"-x", "d", "-o", "a.vsdx"}, Format::kVsdx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Read(c.args);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.format, c.want);
  }
}

TEST(ExportArgsTest, ValuesAndDefaults) {
  // Mixes flags with options that take values, so a flag that swallowed its neighbour would shift
  // the rest. "-g 1..3" becomes pageFrom 1 and pageTo 3, and a height of 0 is accepted and kept.
  auto r = Read({"-x",       "d.drawio",
                 "-f",       "png",
                 "--width",  "300",
                 "--height", "0",
                 "-q",       "55",
                 "-g",       "1..3",
                 "-l",       "0,2",
                 "--crop",   "-a",
                 "-u",       "--svg-theme",
                 "dark",     "--svg-links-target",
                 "new-win",  "--embed-svg-images"});
  ASSERT_FALSE(r.err) << r.err.Text();
  const ExportArgs& a = r.value;
  EXPECT_EQ(a.output, "");  // draw.io's default, which PlanExports makes
  EXPECT_EQ(a.extension, "png");
  EXPECT_EQ(a.width, 300);
  EXPECT_EQ(a.height, 0);
  EXPECT_EQ(a.quality, 55);
  EXPECT_EQ(a.pageFrom, 1u);
  // Must stop the test when the range end is absent, since reading an empty optional on the next
  // line is undefined.
  ASSERT_TRUE(a.pageTo.has_value());
  EXPECT_EQ(*a.pageTo, 3u);
  EXPECT_EQ(a.layers, (std::vector<int>{0, 2}));
  EXPECT_TRUE(a.crop && a.allPages && a.uncompressed && a.embedSvgImages);
  EXPECT_EQ(a.svgTheme, "dark");
  EXPECT_EQ(a.svgLinksTarget, "new-win");

  // With nothing but a file, the fields take their defaults.
  auto plain = Read({"-x", "d.drawio"});
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.value.format, Format::kPdf);
  EXPECT_EQ(plain.value.extension, "pdf");
  EXPECT_EQ(plain.value.quality, 90);
  EXPECT_DOUBLE_EQ(plain.value.scale, 1);
  EXPECT_EQ(plain.value.pageFrom, 0u);
  // A scale of 0 is not passed on by pagecast; draw.io reads it as 1.
  auto zero = Read({"-x", "d", "-s", "0"});
  ASSERT_FALSE(zero.err);
  EXPECT_DOUBLE_EQ(zero.value.scale, 1);
}

TEST(ExportArgsTest, BadCommandLinesHaveStatusTwo) {
  // Covers unknown switches, a missing value, text where a number belongs, numbers out of range, a
  // reversed range (3..1), a range without its dots, a value given to a flag (-t=yes), two input
  // files and no input file.
  const std::vector<std::vector<std::string>> cases = {
      {"-x", "d", "--bogus"},   {"-x", "d", "-k"},
      {"-x", "d", "-o"},        {"-x", "d", "-p", "-1"},
      {"-x", "d", "-p", "one"}, {"-x", "d", "-s", "big"},
      {"-x", "d", "-s", "-2"},  {"-x", "d", "-q", "101"},
      {"-x", "d", "-b", "1.5"}, {"-x", "d", "-g", "3..1"},
      {"-x", "d", "-g", "3"},   {"-x", "d", "-l", "a"},
      {"-x", "d", "-f", "gif"}, {"-x", "d", "--svg-theme", "blue"},
      {"-x", "d", "-t=yes"},    {"a.drawio", "b.drawio"},
      {"-o", "x.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    auto r = Read(c);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(StatusOf(r.err), kBadUsage);
    EXPECT_FALSE(r.err.Text().empty());
  }
}

TEST(ExportArgsTest, BatchCommonArgumentsNeedNoFile) {
  const std::vector<std::string> common = {"-f", "svg", "-e"};
  // The false lifts the demand for an input file. With the default, a command line that names none
  // is refused, as the last row of the bad command lines shows.
  auto r = ReadExportArgs(common, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.format, Format::kSvg);
  EXPECT_TRUE(r.value.input.empty());
}

// Flattens a plan into (source, "output@position") pairs, so that one comparison checks names,
// pages and order together. Page 2 of page-0.drawio written as JPEG reads "page-0.jpeg@2".
std::vector<std::pair<std::string, std::string>> Planned(
    const std::vector<std::string>& args) {
  auto read = ReadExportArgs(args);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failure the helper goes on with whatever value is there.
  EXPECT_FALSE(read.err) << read.err.Text();
  auto plan = PlanExports(read.value);
  EXPECT_FALSE(plan.err) << plan.err.Text();
  std::vector<std::pair<std::string, std::string>> out;
  for (const FileJobs& f : plan.value) {
    for (const PageJob& j : f.jobs) {
      out.emplace_back(f.file, j.output + "@" + std::to_string(j.position));
    }
  }
  return out;
}

TEST(ExportPlanTest, WhereOutputsGoAsDrawioPutsThem) {
  TempDir tmp;
  const std::string in = tmp.Mkdir("in");
  // The sources can stay empty: the plans below come out all the same, so a page position is
  // carried over without being checked against the file's pages.
  tmp.Write("in/page-0.drawio", "");
  tmp.Write("in/page-3.drawio", "");
  // Neither this dot file nor the subfolder may appear in the plans for the folder.
  tmp.Write("in/.hidden.drawio", "");
  tmp.Mkdir("in/sub");
  const std::string out = tmp.Mkdir("out");
  using Plan = std::vector<std::pair<std::string, std::string>>;
  // A folder, as the launcher's batch mode hands it over.
  EXPECT_EQ(Planned({"-f", "jpeg", "-p", "2", "--output", out, "--export", in}),
            (Plan{{in + "/page-0.drawio", out + "/page-0.jpeg@2"},
                  {in + "/page-3.drawio", out + "/page-3.jpeg@2"}}));
  EXPECT_EQ(Planned({"-f", "svg", "-x", in}),
            (Plan{{in + "/page-0.drawio", in + "/page-0.svg@0"},
                  {in + "/page-3.drawio", in + "/page-3.svg@0"}}));
  // A file: to the output, into it when it is a folder, else beside it.
  const std::string file = in + "/page-3.drawio";
  // x.png does not exist, so it is taken as the file to write. In the next case the output is an
  // existing folder, and the name is made from the source and the format.
  EXPECT_EQ(Planned({"-x", file, "-o", tmp / "x.png"}),
            (Plan{{file, tmp / "x.png@0"}}));
  EXPECT_EQ(Planned({"-x", file, "-o", out, "-f", "png"}),
            (Plan{{file, out + "/page-3.png@0"}}));
  EXPECT_EQ(Planned({"-x", file}), (Plan{{file, in + "/page-3.pdf@0"}}));

  // These arguments read without error. The refusal comes from PlanExports, because a folder of
  // sources cannot go to an output that is not a folder.
  auto read =
      ReadExportArgs(std::vector<std::string>{"-x", in, "-o", tmp / "x.png"});
  ASSERT_FALSE(read.err);
  auto refused = PlanExports(read.value);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.Text().find("must be a folder"), std::string::npos);
}

// A PNG of one white pixel, made here with zlib.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string c;
  const auto n = static_cast<uint32_t>(data.size());
  // PNG stores numbers with the high byte first. The length counts the data alone, so 13 bytes of
  // data give 0, 0, 0, 13.
  for (int shift = 24; shift >= 0; shift -= 8) {
    c += static_cast<char>((n >> shift) & 0xff);
  }
  // The CRC covers the type and the data but not the length, so the two are joined before it is
  // computed.
  std::string body = std::string(type) + std::string(data);
  c += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) {
    c += static_cast<char>((crc >> shift) & 0xff);
  }
  return c;
}

std::string TinyPng() {
  // The explicit length keeps the zero bytes. Built from the pointer alone, the string would end
  // at the first one and be empty.
  const std::string ihdr("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13);
  // One row of pixels: the filter byte, then three colour bytes. The length is given because the
  // row starts with a zero.
  const std::string raw("\0\xff\xff\xff", 4);
  std::string z(64, '\0');
  // Goes in as the room available and comes back as the compressed length, to which the buffer is
  // then cut.
  uLongf size = z.size();
  compress(reinterpret_cast<Bytef*>(z.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
         Chunk("IDAT", z) + Chunk("IEND", "");
}

struct ChunkInfo {
  std::string type;
  bool crcOk;
};

// The chunks of a PNG, with whether each CRC is right; stops at a length
// that runs past the end.
std::vector<ChunkInfo> Chunks(const std::string& png, size_t& end) {
  std::vector<ChunkInfo> out;
  // Skips the 8-byte signature without checking it. Input too short for one chunk gives an empty
  // list and leaves end at 8.
  size_t at = 8;
  // 12 bytes is the smallest chunk: length, type and CRC of 4 bytes each, with no data.
  while (at + 12 <= png.size()) {
    // The cast to unsigned char comes first because char may be signed, and a byte such as 0xff
    // would otherwise spread ones over the higher bits.
    const uint32_t n =
        static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
        static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    // The loop condition keeps this subtraction from going below zero. With 60 bytes and at = 8,
    // 40 remain for data, so a length of 41 stops the walk.
    if (n > png.size() - at - 12) {
      break;
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < 4; ++i) {
      // The stored CRC follows the 8 bytes of length and type and the n bytes of data.
      crc = crc << 8 | static_cast<unsigned char>(png[at + 8 + n + i]);
    }
    const uLong want =
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), n + 4);
    out.push_back({png.substr(at + 4, 4), crc == want});
    at += 12 + n;
  }
  // Where the walk stopped. It equals the size of the PNG only when the chunks fill it exactly,
  // which callers use to detect cut or surplus bytes.
  end = at;
  return out;
}

TEST(PngTextTest, OneSoundChunkBeforeTheImageDataAndTheEndKept) {
  const std::string png = TinyPng();
  // Holds quotes, an entity, a bare percent sign and letters outside ASCII, so the round trip
  // fails if any encoding step is skipped or done twice.
  const std::string xml =
      "<mxfile><diagram name=\"P 1\">&lt;é ü 100% &amp; "
      "\"q\"</diagram></mxfile>";
  auto out = EmbedXmlInPng(png, xml);
  ASSERT_FALSE(out.err) << out.err.Text();
  size_t end = 0;
  const std::vector<ChunkInfo> chunks = Chunks(out.value, end);
  // Guards the indexing below, which would run past the end of a shorter list.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "zTXt");
  EXPECT_EQ(chunks[2].type, "IDAT");
  EXPECT_EQ(chunks[3].type, "IEND");
  for (const ChunkInfo& c : chunks) {
    EXPECT_TRUE(c.crcOk) << c.type;
  }
  EXPECT_EQ(end, out.value.size());  // nothing cut off, nothing left over
  // The last 12 bytes are the whole IEND chunk, which has no data.
  EXPECT_EQ(out.value.substr(out.value.size() - 12),
            png.substr(png.size() - 12));

  auto back = XmlFromPng(out.value);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.value, xml);
  EXPECT_TRUE(XmlFromPng(png).err);  // none embedded
}

TEST(PngTextTest, EmbeddingAgainReplacesTheDiagram) {
  auto once = EmbedXmlInPng(TinyPng(), "<mxfile>first</mxfile>");
  ASSERT_FALSE(once.err);
  auto twice = EmbedXmlInPng(once.value, "<mxfile>second</mxfile>");
  ASSERT_FALSE(twice.err);
  size_t end = 0;
  const std::vector<ChunkInfo> chunks = Chunks(twice.value, end);
  // Still four chunks, not five: the first diagram's chunk is gone and not merely followed by a
  // second.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1].type, "zTXt");
  EXPECT_EQ(XmlFromPng(twice.value).value, "<mxfile>second</mxfile>");
}

TEST(PngTextTest, RefusesWhatIsNotAPng) {
  const std::string png = TinyPng();
  // Nothing at all, another format, a PNG cut short, and one with valid CRCs but a one-byte IHDR
  // and no image data. The cut at 40 falls inside IDAT: signature and IHDR take 33 bytes, leaving
  // its length and three letters of its type.
  for (const std::string& bad :
       {std::string(), std::string("GIF89a"), png.substr(0, 40),
        std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", "x") +
            Chunk("IEND", "")}) {
    // The sizes 0, 6, 40 and 33 differ, so the size printed identifies the failing case.
    EXPECT_TRUE(EmbedXmlInPng(bad, "<mxfile/>").err) << bad.size();
  }
}

TEST(PngTextTest, UriEncodingAsJavaScriptHasIt) {
  EXPECT_EQ(EncodeUriComponent("aZ09-_.!~*'()"), "aZ09-_.!~*'()");
  // Escaping works on UTF-8 bytes, so the one letter é becomes two escapes, %C3%A9.
  EXPECT_EQ(EncodeUriComponent("a b&c/é%"), "a%20b%26c%2F%C3%A9%25");
  // The length of 2 keeps the zero byte, which must come out as %00 and not end the text.
  EXPECT_EQ(EncodeUriComponent(std::string("\0<", 2)), "%00%3C");
}

TEST(Base64Test, EncodesAndDecodesPaddedTextOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // An absent value means refused, which differs from the empty text that "" decodes to. "Zm9" is
  // not a multiple of four long, "!" is outside the alphabet, and "Z===" carries 6 bits, too few
  // for a byte.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"Zm9", std::nullopt},
      {"Zm9v!A==", std::nullopt},
      {"Z===", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
    // Refused inputs have nothing to encode. For the others, encoding must give back the same
    // text, padding included.
    if (c.want) {
      EXPECT_EQ(EncodeBase64(*c.want), c.in);
    }
  }
}

// Looks at the folder's own entries, not into subfolders, and matches the marker anywhere in a
// name.
bool HasTemporaries(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".pagecast-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(WriteOutputTest, AppearsWholeAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string out = tmp / "a.png";
  // An Error converts to true when something failed, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(WriteOutput(out, "first"));
  ASSERT_FALSE(WriteOutput(out, "second"));  // replaced, as draw.io does
  EXPECT_EQ(ReadFile(out), "second");
  EXPECT_FALSE(HasTemporaries(tmp.path()));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask can be read only by setting it, so the second call puts the old one back. It belongs
  // to the whole process, and files created by another thread in between would be made without a
  // mask.
  const mode_t mask = umask(0);
  umask(mask);
  // The output must have the mode of an ordinarily created file, such as 0644 under a mask of 022,
  // and not the owner-only mode of a mkstemp file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(WriteOutputTest, AMissingFolderIsNamed) {
  TempDir tmp;
  const drawio::Error err = WriteOutput(tmp / "no/such/a.png", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(tmp / "no/such"), std::string::npos) << err.Text();
  tmp.Write("file", "");
  // Here the parent exists but is a regular file, which must fail as well.
  EXPECT_TRUE(WriteOutput(tmp / "file/a.png", "x"));
  EXPECT_FALSE(HasTemporaries(tmp.path()));
}

TEST(WriteOutputTest, AFailedRenameNamesTheOutputAndLeavesNothing) {
  // The temporary is written whole; only its rename fails, onto a folder
  // (empty, or not) that stands where the output goes.
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty.png");
  tmp.Write("full.png/inside", "kept");
  for (const std::string name : {"empty.png", "full.png"}) {
    const drawio::Error err = WriteOutput(tmp / name, "bytes");
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Text().rfind("write " + (tmp / name) + ": ", 0), 0u)
        << err.Text();
    EXPECT_EQ(err.Text().find(".tmp"), std::string::npos) << err.Text();
    EXPECT_FALSE(HasTemporaries(tmp.path())) << name;
    EXPECT_TRUE(std::filesystem::is_directory(tmp / name));
  }
  EXPECT_EQ(ReadFile(tmp / "full.png/inside"), "kept");
}

// An archive holding `files` (path, content) below `prefix`.
std::string Archive(
    const std::vector<std::pair<std::string, std::string>>& files,
    const std::string& prefix) {
  std::string data;
  nlohmann::json index = nlohmann::json::object();
  for (const auto& [path, content] : files) {
    // Walks down the index, starting again at the root for each file.
    nlohmann::json* at = &index;
    std::string rel = prefix + path;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/')) {
      // Each folder is an entry with its own "files" object. Indexing creates missing levels and
      // reuses existing ones, so files in one folder share it; "js/app.min.js" ends up under
      // files, js, files.
      at = &(*at)["files"][rel.substr(0, slash)];
      rel = rel.substr(slash + 1);
    }
    (*at)["files"][rel] = {{"size", content.size()},
                           {"offset", std::to_string(data.size())}};
    // Appended after the offset is recorded, so an offset is the total size of the files before
    // it. After the 17 bytes of "<html>page</html>", the next file starts at 17.
    data += content;
  }
  return testing::AsarBytes(index.dump(), data);
}

// What the page may have of the machine through the served origin: the web
// application's files and nothing beside or above them.
TEST(WebappOriginTest, OnlyFilesInsideTheFolderAreServed) {
  TempDir tmp;
  tmp.Write("webapp/export3.html", "<html></html>");
  tmp.Write("webapp/stencils/aws4.xml", "<shapes/>");
  tmp.Write("webapp/img/lib/a b.png", "\x89PNG");
  tmp.Write("webapp-private/secret.png", "secret");
  tmp.Write("other.txt", "other");
  const std::string root =
      std::filesystem::canonical(tmp.path() + "/webapp").string();
  std::filesystem::create_symlink("../../webapp-private/secret.png",
                                  root + "/img/lib/link.png");
  std::filesystem::create_symlink(tmp.path(), root + "/up");
  std::filesystem::create_symlink("aws4.xml", root + "/stencils/same.xml");
  const std::string o(kWebappOrigin);
  struct Case {
    std::string url;
    std::string file;  // relative to the folder; "" for none
  };
  const Case cases[] = {
      {o + "/export3.html", "export3.html"},
      {o + "/stencils/aws4.xml?v=1#x", "stencils/aws4.xml"},
      {o + "/img/lib/a%20b.png", "img/lib/a b.png"},
      {"img/lib/a%20b.png", "img/lib/a b.png"},
      {o + "//stencils/./aws4.xml", "stencils/aws4.xml"},
      // A link that stays inside resolves to its target.
      {o + "/stencils/same.xml", "stencils/aws4.xml"},
      {o + "/no/such.xml", ""},
      {o + "/", ""},
      {o, ""},
      {o + "/stencils", ""},  // a folder is no file
      // Out of the folder, plainly, encoded, through links, or to a
      // sibling whose name begins with the folder's.
      {o + "/../webapp-private/secret.png", ""},
      {"../webapp-private/secret.png", ""},
      {o + "/%2e%2e/other.txt", ""},
      {o + "/stencils/%2E%2E/%2e%2e/other.txt", ""},
      {o + "/..%2fother.txt", ""},
      {o + "/img/lib/link.png", ""},
      {o + "/up/other.txt", ""},
      {o + "/up/webapp-private/secret.png", ""},
      {o + "/%2fetc/passwd", ""},
      {o + "/stencils/aws4.xml%00.png", ""},
      // Other origins and schemes are not the web application's.
      {"file://" + root + "/export3.html", ""},
      {"/etc/passwd", ""},
      {o + ".example/export3.html", ""},
      {"https://webapp.localhost/export3.html", ""},
      {"http://localhost/export3.html", ""},
      {"http://other.webapp.localhost/export3.html", ""},
      {"http://webapp.localhost:8080/export3.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebappFileOf(root, c.url),
              c.file.empty() ? "" : root + "/" + c.file);
    const ServedFile served = ServeWebappFile(root, c.url);
    EXPECT_EQ(served.status, c.file.empty() ? 404 : 200);
    if (c.file.empty()) {
      EXPECT_EQ(served.body, "");
    } else {
      EXPECT_EQ(served.body, ReadFile(root + "/" + c.file));
    }
  }
}

TEST(WebappOriginTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"export3.html", "text/html; charset=utf-8"},
      {"js/app.min.js", "text/javascript; charset=utf-8"},
      {"mxgraph/css/common.css", "text/css; charset=utf-8"},
      {"stencils/aws4.xml", "application/xml"},
      {"img/lib/a.SVG", "image/svg+xml"},
      {"img/x.png", "image/png"},
      {"math/fonts/x.woff2", "font/woff2"},
      {"resources/dia.txt", "text/plain; charset=utf-8"},
      {"js.d/no_extension", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(ContentTypeOf(name), type) << name;
  }
}

TEST(WebappTest, AFolderNeedsTheExportPage) {
  TempDir tmp;
  auto none = WebappAt(tmp.path());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(StatusOf(none.err), kNotInstalled);
  EXPECT_NE(none.err.Text().find("PAGECAST_WEBAPP"), std::string::npos);

  tmp.Write("export3.html", "<html></html>");
  tmp.Write("js/app.min.js", "x();EditorUi.VERSION=\"14.7.3\";y()");
  auto found = WebappAt(tmp.path());
  ASSERT_FALSE(found.err) << found.err.Text();
  EXPECT_EQ(WebappVersion(found.value), "14.7.3");
  EXPECT_EQ(found.value.folder,
            std::filesystem::canonical(tmp.path()).string());
}

// Read in place, in both layouts: what the page is served comes from the
// archive (or its .unpacked folder) below the web application's root, and
// nothing is written anywhere.
TEST(WebappTest, AnArchiveIsServedInPlace) {
  for (const std::string prefix : {"", "drawio/src/main/webapp/"}) {
    SCOPED_TRACE(prefix);
    TempDir tmp;
    ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").c_str());
    std::vector<std::pair<std::string, std::string>> all = {
        {prefix + "export3.html", "<html>page</html>"},
        {prefix + "js/app.min.js", "EditorUi.VERSION=\"30.1.2\""}};
    if (!prefix.empty()) {
      // Beside the web application, in the archive: never served.
      all.emplace_back("secret.txt", "secret");
      all.emplace_back("drawio/src/main/secret.txt", "secret");
    }
    const std::string archive = tmp.Write("app.asar", Archive(all, ""));
    auto found = WebappAt(archive);
    ASSERT_FALSE(found.err) << found.err.Text();
    const Webapp& w = found.value;
    EXPECT_EQ(w.archive, archive);
    EXPECT_EQ(w.root, prefix);
    EXPECT_EQ(WebappLocation(w), archive);
    EXPECT_EQ(WebappVersion(w), "30.1.2");
    EXPECT_EQ(WebappScript(w), archive);
    const std::string o(kWebappOrigin);
    const ServedFile page = ServeWebappFile(w, o + "/export3.html?x=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>page</html>");
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    for (const std::string& url :
         {o + "/secret.txt", o + "/../secret.txt", o + "/%2e%2e/secret.txt",
          o + "/..%2fsecret.txt", o + "/../../../../secret.txt",
          std::string("../secret.txt"), o + "/js", o + "/no/such.js",
          o + "/export3.html%00.js", "file://" + archive,
          // The archive's own names are no URLs of the origin.
          prefix.empty() ? o + "/app.asar"
                         : o + "/" + prefix + "export3.html"}) {
      SCOPED_TRACE(url);
      const ServedFile none = ServeWebappFile(w, url);
      EXPECT_EQ(none.status, 404);
      EXPECT_EQ(none.body, "");
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "cache"));
  }
}

TEST(WebappTest, UnpackedFilesAreReadBesideTheArchive) {
  TempDir tmp;
  const std::string archive = tmp.Write(
      "app.asar",
      testing::AsarBytes(
          R"({"files":{"export3.html":{"size":4,"offset":"0"},)"
          R"("stencils":{"files":{"big.xml":{"size":5,"unpacked":true},)"
          R"("link.xml":{"size":6,"unpacked":true}}}}})",
          "page"));
  tmp.Write("app.asar.unpacked/stencils/big.xml", "<big>");
  tmp.Write("outside.xml", "secret");
  std::filesystem::create_symlink(tmp / "outside.xml",
                                  tmp / "app.asar.unpacked/stencils/link.xml");
  auto found = WebappAt(archive);
  ASSERT_FALSE(found.err) << found.err.Text();
  const std::string o(kWebappOrigin);
  EXPECT_EQ(ServeWebappFile(found.value, o + "/export3.html").body, "page");
  const ServedFile big = ServeWebappFile(found.value, o + "/stencils/big.xml");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "<big>");
  EXPECT_EQ(ServeWebappFile(found.value, o + "/stencils/link.xml").status, 404)
      << "a link below the .unpacked folder is not followed";
}

TEST(WebappTest, ArchivesWithoutThePageAreRefused) {
  TempDir tmp;
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{
           {"other.asar", Archive({{"index.html", "x"}}, "")},
           {"elsewhere.asar", Archive({{"export3.html", "x"}}, "drawio/")},
           {"broken.asar", "not an archive"}}) {
    SCOPED_TRACE(name);
    auto none = WebappAt(tmp.Write(name, bytes));
    ASSERT_TRUE(none.err);
    EXPECT_EQ(StatusOf(none.err), kNotInstalled);
    EXPECT_NE(none.err.Text().find("PAGECAST_WEBAPP"), std::string::npos);
  }
}

TEST(WebappTest, TheInstalledDesktopsArchive) {
  TempDir tmp;
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").c_str());
  ScopedEnv webapp("PAGECAST_WEBAPP", nullptr);
  tmp.Write("opt/drawio/resources/app.asar",
            Archive({{"export3.html", "desktop"}}, ""));
  const std::string program = tmp.Write("opt/drawio/drawio", "#!/bin/sh\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  tmp.Mkdir("bin");
  std::filesystem::create_symlink(program, tmp / "bin/drawio");
  {
    ScopedEnv path("PATH", (tmp / "bin").c_str());
    ScopedEnv drawio("PAGECAST_DRAWIO", nullptr);
    auto found = FindWebapp();
    ASSERT_FALSE(found.err) << found.err.Text();
    EXPECT_EQ(found.value.archive, tmp / "opt/drawio/resources/app.asar");
    EXPECT_EQ(ServeWebappFile(found.value, "export3.html").body, "desktop");
  }
  {
    ScopedEnv path("PATH", "/nonexistent");
    ScopedEnv drawio("PAGECAST_DRAWIO", nullptr);
    auto missing = FindWebapp();
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(StatusOf(missing.err), kNotInstalled);
    EXPECT_NE(missing.err.Text().find("PAGECAST_WEBAPP"), std::string::npos);
  }
}

TEST(PageReportTest, TheWarningLineNamesWhatWasNotDrawn) {
  const std::string label = "a.drawio: page 1 \"Network\"";
  struct Case {
    PageReport report;
    std::string fileVersion;
    std::string line;
  };
  const Case cases[] = {
      {{}, "24.7.17", ""},
      {{{"mxgraph.aws4.bedrock", "mxgraph.aws4.q"}, {}},
       "",
       label + ": 2 shapes unknown to draw.io 14.7.3, drawn as boxes: "
               "mxgraph.aws4.bedrock, mxgraph.aws4.q"},
      {{{"mxgraph.aws4.q"}, {"http://h/a.png"}},
       "24.7.17",
       label + ": 1 shape unknown to draw.io 14.7.3, drawn as boxes: "
               "mxgraph.aws4.q; 1 image did not load: http://h/a.png (the "
               "file was saved by draw.io 24.7.17, newer than the page's "
               "14.7.3)"},
      {{{}, {"a.png", "b.png"}},
       "14.7.3",
       label + ": 2 images did not load: a.png, b.png"},
      {{{}, {"a.png"}}, "13.0.1", label + ": 1 image did not load: a.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportLine(label, c.report, "14.7.3", c.fileVersion), c.line);
  }
}

TEST(PageReportTest, ReleasesCompareByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"24.7.17", "14.7.3", true},  {"14.10.0", "14.7.3", true},
      {"14.7.3", "14.7.3", false},  {"14.7.2", "14.7.3", false},
      {"14.7.3.1", "14.7.3", true}, {"9.0", "14.7.3", false},
      {"", "14.7.3", false},        {"24.x", "14.7.3", false},
      {"24.", "14.7.3", false},     {"24.7.17", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewerRelease(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(PageReportTest, TheSavedVersionIsTheMxfilesOwnAttribute) {
  EXPECT_EQ(SavedVersion("<mxfile host=\"x\" version=\"24.7.17\">"), "24.7.17");
  EXPECT_EQ(SavedVersion("<mxfile version = '21.1.2' agent=\"a\">"), "21.1.2");
  EXPECT_EQ(SavedVersion("<mxfile agentversion=\"9\" version=\"20.0\">"),
            "20.0");
  EXPECT_EQ(SavedVersion("<mxfile host=\"x\">"), "");
  EXPECT_EQ(SavedVersion("<mxfile version=\"24.7.17"), "");
  EXPECT_EQ(SavedVersion(""), "");
}

TEST(PageReportTest, ThePagesAnswerIsBoundedAndChecked) {
  nlohmann::json answer = {
      {"shapes", {"a", 7, "", "a", std::string(kMaxNameBytes + 1, 'x')}},
      {"images", "not a list"}};
  const PageReport control = ReadPageReport({{"images", {"a\nb\x1b[2J\x7f"}}});
  EXPECT_EQ(control.images, (std::vector<std::string>{"a?b?[2J?"}))
      << "a name of the diagram's stays one line";
  for (size_t i = 0; i < 2 * kMaxReportNames; ++i) {
    answer["shapes"].push_back("s" + std::to_string(i));
  }
  const PageReport r = ReadPageReport(answer);
  ASSERT_EQ(r.shapes.size(), kMaxReportNames);
  EXPECT_EQ(r.shapes[0], "a");
  EXPECT_EQ(r.shapes[1], "s0");
  EXPECT_TRUE(r.images.empty());
  EXPECT_TRUE(ReadPageReport(nlohmann::json::array()).Empty());
  EXPECT_TRUE(ReadPageReport(nlohmann::json()).Empty());

  PageReport merged{{"a"}, {"i"}};
  merged.Merge(PageReport{{"a", "b"}, {"i", "j"}});
  EXPECT_EQ(merged.shapes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merged.images, (std::vector<std::string>{"i", "j"}));
}

TEST(ExportArgsTest, StrictIsAnOptionOfItsOwn) {
  auto strict = Read({"--strict", "-x", "a.drawio", "-o", "a.png"});
  ASSERT_FALSE(strict.err) << strict.err.Text();
  EXPECT_TRUE(strict.value.strict);
  auto plain = Read({"-x", "a.drawio", "-o", "a.png"});
  ASSERT_FALSE(plain.err);
  EXPECT_FALSE(plain.value.strict);
}

}  // namespace
}  // namespace pagecast::render
