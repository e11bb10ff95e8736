/*
 * Checks the scanner that finds the pages of a diagram file, which are the diagram elements
 * directly below an mxfile element. The tests feed text through a StringReader into Diagrams or
 * DiagramExtents and reduce the result to an Outcome that can be compared and printed. Page
 * content can be passed over in blocks or byte by byte; the byte scan serves as the yardstick for
 * the block scan, and both must agree however the input is split into reads. The last tests run
 * the same checks over a folder of real files, and skip themselves when it is absent.
 */
#include "drawio/pages.h"

#include <errno.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::StringReader;
using Strings = std::vector<std::string>;

// What Diagrams gave, as one comparable text: the pages, or "!" and the
// failure.
struct Outcome {
  Strings pages;
  // Empty means success. A failed scan leaves pages empty, so names found before the failure take
  // no part in a comparison.
  std::string failure;
  bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The angle
// brackets around each name keep an empty name visible: one unnamed page prints as "pages [<>]",
// no pages as "pages []".
void PrintTo(const Outcome& o, std::ostream* os) {
  if (!o.failure.empty()) {
    *os << "failure " << o.failure;
    return;
  }
  *os << "pages [";
  for (const std::string& p : o.pages) {
    *os << "<" << p << ">";
  }
  *os << "]";
}

// Leaves the stream open and at the place where the scan stopped, so callers can look at the
// reader afterwards.
Outcome Scan(Reader& r, ContentScan how = ContentScan::kBlocks) {
  auto [pages, err] = Diagrams(r, how);
  if (err) {
    return {{}, err.Text()};
  }
  return {pages, ""};
}

// Here chunk bounds the size of a single read; the default of SIZE_MAX sets no practical bound.
Outcome Scan(const std::string& doc, size_t chunk = SIZE_MAX,
             ContentScan how = ContentScan::kBlocks) {
  StringReader r(doc, chunk);
  return Scan(r, how);
}

Outcome Pages(Strings p) {
  return {std::move(p), ""};
}
Outcome Fails(std::string f) {
  return {{}, std::move(f)};
}
// The two failures differ in where the input goes wrong: text that is not accepted as XML gives
// the first, input that ends while an mxfile or page is still open mostly gives the second.
const Outcome kInvalid = Fails("Invalid xml");
const Outcome kEof = Fails("EOF");

struct Case {
  const char* name;
  std::string doc;
  Outcome want;
};

// Every case is read by both ways of passing over page content, and also
// through reads of several small sizes, none of which may change the
// outcome.
void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ContentScan how : {ContentScan::kBlocks, ContentScan::kBytes}) {
      SCOPED_TRACE(how == ContentScan::kBlocks ? "blocks" : "bytes");
      // The unsplit read comes first. Of the sizes below, 1 to 7 split nearly every token, and
      // 4095 is one byte less than the scanner's own buffer.
      EXPECT_EQ(Scan(c.doc, SIZE_MAX, how), c.want);
      for (size_t chunk :
           {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4095}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(Scan(c.doc, chunk, how), c.want);
      }
    }
  }
}

// Names come back as written, so "R&amp;D plan" keeps its reference. A diagram without a name
// attribute still counts, as a page with an empty name.
TEST(Diagrams, TypicalFilesAndTheirFailures) {
  CheckCases({
      {"declaration and two pages",
       "<?xml version='1.0' encoding='UTF-8'?>\n<mxfile><diagram "
       "name='Overview'>"
       "7VhNb9s4EP01</diagram><diagram name='R&amp;D "
       "plan'>xZbBb</diagram></mxfile>",
       Pages({"Overview", "R&amp;D plan"})},
      {"only direct children of mxfile",
       "<doc><diagram name='x'/><mxfile><group><diagram name='deep'/></group>"
       "<diagram name='A'/></mxfile><mxfile/><mxfile><diagram/></mxfile></doc>",
       Pages({"A", ""})},
      {"cut off after a page", "<mxfile><diagram name='A'/>", kEof},
      {"blank after =", "<mxfile><diagram name= 'A'/></mxfile>", kInvalid},
  });
}

// Input that ends before any start tag is invalid, not merely cut off, even if it holds a
// well-formed declaration or comment. In "<!-->x-->" the dashes of the opening do not also close
// the comment; it ends at the later "-->".
TEST(Diagrams, BeforeTheFirstElement) {
  CheckCases({
      {"empty", "", kInvalid},
      {"whitespace", " \n\t\r ", kInvalid},
      {"text", "just some notes", kInvalid},
      {"declaration and comment", "<?xml version='1.0'?><!-- c -->\n",
       kInvalid},
      {"doctype with subset", "<!DOCTYPE x [<!ENTITY a 'b'>]>", kInvalid},
      {"lone <", "<", kInvalid},
      {"bom and stray text",
       "\xef\xbb\xbfhello <mxfile><diagram name='P'/></mxfile>", Pages({"P"})},
      {"doctype then mxfile",
       "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'x.dtd'><mxfile>"
       "<diagram name='P'/></mxfile>",
       Pages({"P"})},
      {"comment holding a tag",
       "<!-- <mxfile><diagram name='no'/></mxfile> -->"
       "<mxfile><diagram name='yes'/></mxfile>",
       Pages({"yes"})},
      {"comment needs its own -->", "<!-->x--><mxfile/>", Pages({})},
      {"comment cut off", "<!-- <mxfile/>", kInvalid},
  });
}

// Outside an mxfile the scan is lenient about structure: unmatched closing tags, stray text and
// elements never closed are accepted. It is strict about the markup itself, so a tag, comment or
// CDATA section that is cut off is invalid here, where inside an mxfile a cut comment gives EOF. A
// doctype is accepted only before the first element.
TEST(Diagrams, OutsideMxfile) {
  CheckCases({
      {"self-closing forms", "<mxfile/>", Pages({})},
      {"self-closing with blank", "<mxfile />", Pages({})},
      {"empty element", "<mxfile></mxfile>", Pages({})},
      {"no mxfile: an svg",
       "<svg xmlns='http://www.w3.org/2000/svg'><g/><rect x='1'/></svg>",
       Pages({})},
      {"unquoted attribute", "<svg width=10></svg>", kInvalid},
      {"two mxfiles",
       "<mxfile><diagram name='a'/></mxfile><mxfile><diagram "
       "name='b'/></mxfile>",
       Pages({"a", "b"})},
      {"wrapped mxfile",
       "<html><body><mxfile><diagram name='w'/></mxfile></body></html>",
       Pages({"w"})},
      {"closing tags and text after",
       "<mxfile><diagram name='a'/></mxfile>tail</x><!-- -->", Pages({"a"})},
      {"doctype after the first element", "<mxfile/><!DOCTYPE x>", kInvalid},
      {"cdata outside",
       "<a><![CDATA[<mxfile><diagram name='no'/></mxfile>]]></a>", Pages({})},
      {"bad <![", "<a><![CDAT[x]]></a>", kInvalid},
      {"< and one byte at the end", "<a/><b", kInvalid},
      {"< at the end", "<a/><", kInvalid},
      {"cut inside a tag", "<a/><b x='1", kInvalid},
      {"cut inside a comment", "<a/><!-- x", kInvalid},
      {"cut inside cdata", "<a/><![CDATA[ x", kInvalid},
      {"cut in character data", "<a>text", Pages({})},
      {"prefixed and capitalised names",
       "<x:mxfile><diagram name='n'/></x:mxfile>"
       "<Mxfile><diagram name='m'/></Mxfile>",
       Pages({})},
      {"utf-16 declaration",
       std::string("\xff\xfe<\0?\0x\0m\0l\0 \0v\0=\0'\0", 20), kInvalid},
  });
}

// Names are matched by exact case and without regard to namespaces, and the last of several name
// attributes wins. Values are kept byte for byte, including line breaks, slashes and bytes that
// are not valid UTF-8.
TEST(Diagrams, NamesAndAttributes) {
  CheckCases({
      {"reference unresolved",
       "<mxfile><diagram name='R&amp;D'/><diagram name='a&#47;b'/></mxfile>",
       Pages({"R&amp;D", "a&#47;b"})},
      {"slash and dots stay", "<mxfile><diagram name='../x/y'/></mxfile>",
       Pages({"../x/y"})},
      {"other quote inside",
       "<mxfile><diagram name=\"it's\"/><diagram name='say \"hi\"'/></mxfile>",
       Pages({"it's", "say \"hi\""})},
      {"< and > inside a value", "<mxfile><diagram name='a<b>c'/></mxfile>",
       Pages({"a<b>c"})},
      {"blank before =", "<mxfile><diagram name ='A'/></mxfile>", Pages({"A"})},
      {"unquoted in mxfile", "<mxfile><diagram name=A/></mxfile>", kInvalid},
      {"unquoted outside", "<diagram name=A/>", kInvalid},
      {"name twice",
       "<mxfile><diagram name='first' id='x' name='second'/></mxfile>",
       Pages({"second"})},
      {"only Name", "<mxfile><diagram Name='N'/></mxfile>", Pages({""})},
      {"multi-line name", "<mxfile><diagram name='a\nb\r\n\tc '/></mxfile>",
       Pages({"a\nb\r\n\tc "})},
      {"other attributes",
       "<mxfile host='x' pages='2'><diagram id='1' "
       "name='p'>z</diagram></mxfile>",
       Pages({"p"})},
      {"Diagram is not diagram",
       "<mxfile><Diagram name='a'/><diagrams name='b'/></mxfile>", Pages({})},
      {"bytes of every kind",
       std::string("<mxfile><diagram name='\x01\xff\x7f \xc3\xa9'/></mxfile>"),
       Pages({"\x01\xff\x7f \xc3\xa9"})},
  });
}

// The exact cut decides the failure. Directly inside an mxfile, "<d" at the end gives EOF, but
// "<di" has enough bytes to be taken as a start tag and is invalid. Once inside a page, a cut tag
// gives EOF again, because page content is only passed over.
TEST(Diagrams, InsideMxfile) {
  CheckCases({
      {"tree content",
       "<mxfile><diagram name='p'><mxGraphModel><root><mxCell id='0'/>"
       "<mxCell id='1' parent='0'/></root></mxGraphModel></diagram></mxfile>",
       Pages({"p"})},
      {"nested mxfile is a child",
       "<mxfile><mxfile><diagram name='no'/></mxfile>"
       "<diagram name='yes'/></mxfile>",
       Pages({"yes"})},
      {"comment and cdata inside",
       "<mxfile><!-- <diagram name='c'/> --><![CDATA[<diagram name='d'/>]]>"
       "<diagram name='e'/></mxfile>",
       Pages({"e"})},
      {"closing tag with blanks",
       "<mxfile><diagram name='a'></ diagram ></ mxfile >", Pages({"a"})},
      {"bad <! directly inside", "<mxfile><!ELEMENT x></mxfile>", kInvalid},
      {"bad <![ directly inside", "<mxfile><![CDAT[x]]></mxfile>", kInvalid},
      {"bad start tag directly inside", "<mxfile><diagram name=x/></mxfile>",
       kInvalid},
      {"cut in page text", "<mxfile><diagram name='a'>7VhNb9s4", kEof},
      {"cut after <", "<mxfile><", kEof},
      {"cut after < and one byte", "<mxfile><d", kEof},
      {"cut after < and two bytes", "<mxfile><di", kInvalid},
      {"cut inside the name value", "<mxfile><diagram name='Pa", kInvalid},
      {"cut inside a closing tag", "<mxfile><diagram name='a'></diagr", kEof},
      {"cut inside a comment", "<mxfile><!-- x", kEof},
      {"cut inside a deeper tag",
       "<mxfile><diagram name='a'><mxGraphModel dx='1", kEof},
      {"complete then cut",
       "<mxfile><diagram name='a'/></mxfile><mxfile><diagram name='b'/>", kEof},
      // Below a page, an element ends at the closing tag with its own name;
      // one with another name is part of its content.
      {"page's closing tag inside a child",
       "<mxfile><diagram name='a'><b></diagram></b></diagram></mxfile>",
       Pages({"a"})},
      {"mxfile's closing tag inside a child",
       "<mxfile><diagram name='a'><b></diagram><diagram name='c'/></b>"
       "</mxfile>",
       kEof},
      {"names of the same length",
       "<mxfile><diagram name='a'><ab><ba></ab></ba></ab></diagram>"
       "<diagram name='z'/></mxfile>",
       Pages({"a", "z"})},
      {"a name and its prefix",
       "<mxfile><diagram name='a'><abc></ab></abc></diagram></mxfile>",
       Pages({"a"})},
      {"closing tags with blanks below a page",
       "<mxfile><diagram name='a'><x y='1'></ x\n></diagram></mxfile>",
       Pages({"a"})},
      {"a quote is part of an element name",
       "<mxfile><diagram name='x'><a\"/><b'></b'></diagram>"
       "<diagram name='y'/></mxfile>",
       Pages({"x", "y"})},
      {"a quote in a direct child's name",
       "<mxfile><c\"></c\"><diagram name='y'/></mxfile>", Pages({"y"})},
  });
}

// A stream whose read fails with a given error once its text is used up.
TEST(Diagrams, FailedReads) {
  // The error that the stream reports in place of a plain end of input, to show in which states it
  // reaches the caller.
  const Error eio = PathError("read", "f.drawio", EIO);
  // Reads of three bytes make the failure arrive on a later read than most of the text, not
  // together with it.
  auto scan = [&](std::string doc) {
    StringReader r(std::move(doc), 3, eio);
    return Scan(r);
  };
  EXPECT_EQ(scan(""), kInvalid) << "a first read that fails";
  EXPECT_EQ(scan("<?xml version='1.0'?>"), kInvalid);
  // With the mxfile closed, the scan already has its answer, and a failing read ends it just as
  // the end of input would.
  EXPECT_EQ(scan("<mxfile><diagram name='a'/></mxfile>"), Pages({"a"}));
  // Only here does the read error itself come through: inside page content it takes the place that
  // EOF has for a short file. Within a start tag that the scan has to parse, the next case, it is
  // reported as invalid instead.
  EXPECT_EQ(scan("<mxfile><diagram name='a'>abc"),
            Fails("read f.drawio: input/output error"));
  EXPECT_EQ(scan("<mxfile><diagram name='a"), kInvalid);
  EXPECT_EQ(scan("<a/><b"), kInvalid);
}

// No request may exceed the buffer size. The text after the closing mxfile tag is consumed as
// well, since another mxfile could follow it.
TEST(Diagrams, ReadsThroughA4096ByteBufferOnce) {
  const std::string doc = "<mxfile><diagram name='a'>" +
                          std::string(100000, 'x') +
                          "</diagram></mxfile>trailing";
  StringReader r(doc);
  EXPECT_EQ(Scan(r), Pages({"a"}));
  EXPECT_EQ(r.maxRequest, kReadBufferSize);
  EXPECT_EQ(r.consumed(), doc.size());
  EXPECT_FALSE(r.closed) << "the caller closes the stream";

  // Nothing is read after a failure.
  StringReader bad("<mxfile><!x>" + std::string(100000, 'y'));
  // The bad "<!x>" lies in the first buffer, so the 100000 bytes after it must stay unread beyond
  // that one fill.
  EXPECT_EQ(Scan(bad), kInvalid);
  EXPECT_LE(bad.consumed(), kReadBufferSize);
}

TEST(Diagrams, ValuesAcrossReadBoundaries) {
  // Quotes, tags and names that straddle the end of a 4096-byte read, at
  // every offset around it, in page content and in a page's own tag.
  for (size_t pad = 4070; pad < 4110; ++pad) {
    SCOPED_TRACE(pad);
    // The head is 26 bytes long and is padded to pad bytes, so the first tag of the page content
    // starts exactly at offset pad.
    const std::string head = "<mxfile><diagram name='p'>";
    const std::string deep =
        head + std::string(pad - head.size(), ' ') +
        "<a x='v' y=\"w\"/><b>t</b></diagram><diagram name='q'/></mxfile>";
    EXPECT_EQ(Scan(deep), Pages({"p", "q"}));
    // The opening tag takes 8 bytes, hence pad - 8 blanks, and the diagram tag starts at offset
    // pad. At pad 4070 the 4096-byte boundary falls inside the value, between "acro" and "ss"; at
    // 4096 the tag begins with the new read.
    const std::string name = "<mxfile>" + std::string(pad - 8, ' ') +
                             "<diagram id='1' name='across'/></mxfile>";
    EXPECT_EQ(Scan(name), Pages({"across"}));
  }
}

TEST(Diagrams, PageContentAtEveryOffsetOfABlock) {
  // Each part of a tag that the block scan treats apart, in page content:
  // values in both quotes holding the other quote, ">" and "<"; a quote in
  // an element name; self-closing forms; closing tags with blanks and with
  // names of seven and eight bytes; a comment, CDATA and a processing
  // instruction holding tags; text holding quotes and ">".
  // Then names of 14 to 16 bytes, "<", "'" and a control byte in names, a
  // closing tag between two quotes of text, and a long run of text with
  // quotes in it.
  const std::string content =
      "<mxCell id=\"a>b\" v='x\"<y' s=\"it's\"><g x=\"1\" />"
      "<br/ ><p\"q></p\"q><c a=\"<\"></c><c a='1'/></mxCell>"
      "<abcdefg><abcdefgh></ abcdefgh\n></abcdefg >"
      "<!-- <x> ' \" --><![CDATA[<y>]]><?pi <z>?>"
      "text \" ' > \n<e></e>"
      "<abcdefghijklmn t=\"<\"><abcdefghijklmno><abcdefghijklmnop>"
      "</abcdefghijklmnop></abcdefghijklmno></abcdefghijklmn>"
      "<l<m></l<m><n'></n'><o\x01></o\x01>"
      "<u>\" </u> \"" +
      std::string(100, ' ') + "\" '" + std::string(100, ' ') + "\"<e></e>";
  // The content appears twice: page q is found only if the scan left the first copy at exactly the
  // right closing tag.
  const std::string doc = "<mxfile><diagram name='p'>" + content +
                          "</diagram><diagram name='q'>" + content +
                          "</diagram></mxfile>";
  const Outcome want = Pages({"p", "q"});
  // Makes sure the byte scan accepts this content before it is used to judge the block scan, so a
  // failure below points to the blocks.
  ASSERT_EQ(Scan(doc, SIZE_MAX, ContentScan::kBytes), want);
  for (size_t first = 1; first <= 64; ++first) {
    SCOPED_TRACE(first);
    StringReader r(doc);
    // A short first read shifts everything after it, so each piece of the content meets a block
    // boundary at a different place as the size goes from 1 to 64.
    r.FirstRead(first);
    EXPECT_EQ(Scan(r), want);
  }
  // The same near the end of a buffer, where the last block is short.
  for (size_t pad = 4000; pad < 4100; ++pad) {
    SCOPED_TRACE(pad);
    const std::string padded = "<mxfile><diagram name='p'>" +
                               std::string(pad, ' ') + content +
                               "</diagram></mxfile>";
    // Running off the end of the content, or stopping early inside it, would show as a failure
    // instead of the single page.
    EXPECT_EQ(Scan(padded), Pages({"p"}));
  }
}

TEST(Diagrams, BothScansFailAlikeInPageContent) {
  // The outcome and the place where reading stops are the same.
  for (const char* content :
       {"<a>", "<a x='1", "<a x=\"1\"", "</a", "<", "<!x>", "<!-- x",
        "<![CDATA[x", "<?x", "<>", "<a></b>"}) {
    SCOPED_TRACE(content);
    // The page is never closed. The 5000 blanks make the document longer than one 4096-byte
    // buffer, so a scan that gives up at once and one that reads on to the end consume different
    // amounts.
    const std::string doc = std::string("<mxfile><diagram name='p'>") +
                            content + std::string(5000, ' ') + "<b/>";
    StringReader bytes(doc);
    StringReader blocks(doc);
    EXPECT_EQ(Scan(blocks), Scan(bytes, ContentScan::kBytes));
    // Equal outcomes could still hide a scan that notices the fault a buffer later; the bytes
    // consumed tell them apart.
    EXPECT_EQ(blocks.consumed(), bytes.consumed());
  }
}

TEST(Diagrams, DeepNestingIsMatchedByName) {
  // Deep enough that a scanner using one call frame per level would risk exhausting the stack.
  const size_t depth = 1'000'000;
  std::string doc = "<mxfile><diagram name='deep'>";
  // Two levels need 16 bytes, "<a></a>" and "<bb></bb>" together, so this reserves twice what is
  // used and the text never moves while it grows.
  doc.reserve(depth * 16 + 64);
  for (size_t i = 0; i < depth; ++i) {
    doc += i % 2 == 0 ? "<a>" : "<bb>";
  }
  for (size_t i = depth; i > 0; --i) {
    // Uses i - 1 because i counts down from depth to 1; each level then closes with the name it
    // was opened with, the innermost first.
    doc += (i - 1) % 2 == 0 ? "</a>" : "</bb>";
  }
  doc += "</diagram><diagram name='after'/></mxfile>";
  // The tag just before this one closes level 0 and is "</a>", 4 bytes long. Leaving out those 4
  // bytes keeps the outermost a open, so "</diagram>" no longer matches and the scan runs to the
  // end.
  const size_t cut = doc.find("</diagram>");
  for (ContentScan how : {ContentScan::kBlocks, ContentScan::kBytes}) {
    EXPECT_EQ(Scan(doc, SIZE_MAX, how), Pages({"deep", "after"}));
    // One closing tag short: the page never ends.
    EXPECT_EQ(Scan(doc.substr(0, cut - 4) + doc.substr(cut), SIZE_MAX, how),
              kEof);
  }
}

// The corpus of real diagram files beside the project, with the outcome
// expected of each.
std::string CorpusDir() {
  // The environment variable wins over the path compiled in, even when it is set to an empty
  // string.
  if (const char* env = getenv("PAGECAST_CORPUS")) {
    return env;
  }
  return PAGECAST_CORPUS_DIR;
}

// Reads either an "error" text or a "pages" list, and "error" wins if both are present. A page is
// a string, or an object whose "hex" spells out its bytes, which allows names that are not valid
// UTF-8 and so cannot stand in a JSON string.
Outcome FromJson(const nlohmann::json& j) {
  if (j.contains("error")) {
    return Fails(j["error"].get<std::string>());
  }
  Strings pages;
  for (const auto& p : j["pages"]) {
    if (p.is_object()) {
      std::string bytes;
      const std::string hex = p["hex"].get<std::string>();
      // Takes two digits per byte: "c3a9" gives the bytes 0xc3 and 0xa9. An odd digit at the end
      // is ignored.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      pages.push_back(bytes);
    } else {
      pages.push_back(p.get<std::string>());
    }
  }
  return Pages(pages);
}

TEST(Diagrams, RealWorldCorpus) {
  const std::string dir = CorpusDir();
  const std::string expectedPath = dir + "/expected.json";
  if (!std::filesystem::exists(expectedPath)) {
    GTEST_SKIP() << "no corpus at " << dir << " (set PAGECAST_CORPUS)";
  }
  const nlohmann::json expected =
      nlohmann::json::parse(testing::ReadFile(expectedPath));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_GT(expected.size(), 0u);
  for (const auto& [name, want] : expected.items()) {
    SCOPED_TRACE(name);
    auto [file, openErr] = OpenOsFile(dir + "/files/" + name);
    ASSERT_FALSE(openErr) << openErr.Text();
    // Scans the open file with blocks, then the same bytes from memory with the byte scan, so that
    // real file reads are covered as well.
    const Outcome got = Scan(*file);
    EXPECT_FALSE(file->Close());
    EXPECT_EQ(Scan(testing::ReadFile(dir + "/files/" + name), SIZE_MAX,
                   ContentScan::kBytes),
              got);
    // An entry with "acceptable" lists several outcomes, any one of which will do; the others must
    // match exactly.
    if (!want.contains("acceptable")) {
      EXPECT_EQ(got, FromJson(want));
      continue;
    }
    bool ok = false;
    for (const auto& alt : want["acceptable"]) {
      // The error text "*" stands for any failure at all. It is tested before FromJson, which
      // would take it as a literal message.
      const bool anyFailure = alt.contains("error") && alt["error"] == "*";
      ok = ok || (anyFailure ? !got.failure.empty() : got == FromJson(alt));
    }
    EXPECT_TRUE(ok) << ::testing::PrintToString(got) << " is none of "
                    << want["acceptable"];
  }
}

// Every page's extent, checked the way a batch export uses it: the page's
// bytes are a slice of the file that begins with "<diagram", and the copy
// made of it reads back as that one page. Read whole and in small pieces,
// so that extents across buffer refills are covered; both scans give the
// same extents.
void CheckExtents(const std::string& doc) {
  // The page names from Diagrams are the reference for the extents. A failed ASSERT leaves only
  // this helper, so a caller's loop carries on with the next file.
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
    StringReader names(doc, chunk);
    const auto [want, wantErr] = Diagrams(names);
    StringReader r(doc, chunk);
    const auto [extents, err] = DiagramExtents(r);
    ASSERT_EQ(err.Text(), wantErr.Text());
    StringReader byBytes(doc, chunk);
    const auto [bytesExtents, bytesErr] =
        DiagramExtents(byBytes, ContentScan::kBytes);
    ASSERT_EQ(bytesErr.Text(), err.Text());
    ASSERT_EQ(bytesExtents.size(), extents.size());
    // After a failure only the error texts and the number of extents are compared between the
    // scans, not their contents.
    if (err) {
      continue;
    }
    ASSERT_EQ(extents.size(), want.size());
    for (size_t i = 0; i < extents.size(); ++i) {
      const PageExtent& e = extents[i];
      EXPECT_EQ(bytesExtents[i].begin, e.begin);
      EXPECT_EQ(bytesExtents[i].end, e.end);
      EXPECT_EQ(e.name, want[i]);
      ASSERT_LT(e.begin, e.end);
      ASSERT_LE(e.end, doc.size());
      // Means mxfileEnd <= begin: the mxfile start tag ends before the page or right where it
      // starts. Ends are exclusive, so in "<mxfile><diagram name='a'/>" the mxfile tag is 0 to 8
      // and the page 8 to 27.
      ASSERT_LT(e.mxfileEnd, e.begin + 1);
      EXPECT_EQ(doc.compare(e.begin, 8, "<diagram"), 0) << i;
      EXPECT_EQ(doc.compare(e.mxfileBegin, 7, "<mxfile"), 0) << i;
      EXPECT_EQ(doc[e.end - 1], '>');
      EXPECT_EQ(doc[e.mxfileEnd - 1], '>');
      EXPECT_EQ(Scan(OnePageCopy(doc, e)), Pages({want[i]})) << i;
    }
  }
}

// Plants diagram tags where they must not count: in an attribute value, below a page, below
// another element, and in CDATA and a comment. The second mxfile checks that a page is tied to its
// own mxfile tag, and the cut document that both functions fail alike.
TEST(Diagrams, ExtentsCutOnePageCopies) {
  CheckExtents(
      "<?xml version='1.0'?><!-- a --><mxfile host='x' a=\"<diagram>\">"
      "<diagram name='one' id='1'><mxGraphModel><root><mxCell id='0'/>"
      "<diagram name='inner'/></root></mxGraphModel></diagram>"
      "<other><diagram name='not a page'/></other>"
      "<diagram name='two'/>"
      "<diagram name='three'><![CDATA[</diagram>]]><!-- </diagram> "
      "--></diagram >"
      "</mxfile><mxfile><diagram name='second file'>x</diagram></mxfile>");
  CheckExtents("<mxfile><diagram name='cut'>");
}

TEST(Diagrams, ExtentsOfTheRealWorldCorpus) {
  const std::string dir = CorpusDir();
  if (!std::filesystem::exists(dir + "/expected.json")) {
    GTEST_SKIP() << "no corpus at " << dir << " (set PAGECAST_CORPUS)";
  }
  size_t files = 0;
  // Goes through the folder itself rather than expected.json, so files without a listed outcome
  // are checked too.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/files")) {
    SCOPED_TRACE(e.path().filename().string());
    CheckExtents(testing::ReadFile(e.path()));
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace pagecast::drawio
