// The export cache's key, the command line it is read from, its settings
// and the layout of its entries.

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cache/entry.h"
#include "cache/export_request.h"
#include "cache/key.h"
#include "cache/settings.h"
#include "cache/sha256.h"
#include "drawio/base64.h"

namespace pagecast::cache {
namespace {

using Strings = std::vector<std::string>;

// Feeding "abc" as "a" and then "bc" must give the standard digest of "abc", so the result may not
// depend on how the bytes are split between calls to Add.
TEST(CacheSha256, GivesTheStandardDigests) {
  EXPECT_EQ(HexOf(Sha256Of("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Add("a");
  h.Add("bc");
  EXPECT_EQ(HexOf(h.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same object is used again on purpose: if Finish left its state behind, this digest would
  // cover more than the three bytes just added and differ from the one-shot Sha256Of.
  h.Add("abc");
  EXPECT_EQ(h.Finish(), Sha256Of("abc")) << "it starts again after Finish";
}

// A row gives a full command line and what ReadExportRequest must make of it. The defaults in Case
// let a refused row state only its arguments and false.
TEST(CacheRequest, ReadsWhatDecidesTheOutput) {
  struct Case {
    Strings args;
    bool cacheable = false;
    const char* format = "";
    bool wholeFile = false;
    Strings keyArgs = {};
    long pageIndex = -1;  // -1 for none
  };
  // In the first row eight arguments shrink to two: "--page-index 2" moves to pageIndex, both
  // paths are dropped and "--format png" stays. keyArgs keeps the text as it was typed, so
  // "--format=png" stays there even where the extension makes the format jpg. With neither a
  // format nor a known extension the format is pdf.
  const Case cases[] = {
      // What pagecast passes: the paths and the page leave the key.
      {{"--format", "png", "--page-index", "2", "--output", "out/a-P.png",
        "--export", "a.drawio"},
       true,
       "png",
       false,
       {"--format", "png"},
       2},
      {{"-x", "a.drawio", "-o", "x.svg", "-p", "0", "-s", "2"},
       true,
       "svg",
       false,
       {"-s", "2"},
       0},
      // The output's extension wins over --format, as in draw.io.
      {{"--format=png", "--output=o.jpg", "--export", "a.drawio"},
       true,
       "jpg",
       false,
       {"--format=png"},
       -1},
      {{"--format", "png", "--output", "o.unknown", "--export", "a.drawio"},
       true,
       "png",
       false,
       {"--format", "png"},
       -1},
      {{"--output", "o", "--export", "a.drawio"}, true, "pdf", false, {}, -1},
      // The whole file decides these; the page then stays in the key.
      {{"-e", "-p", "1", "-o", "o.png", "-x", "a.drawio"},
       true,
       "png",
       true,
       {"-e", "-p", "1"},
       1},
      {{"--all-pages", "-o", "o.pdf", "-x", "a.drawio"},
       true,
       "pdf",
       true,
       {"--all-pages"},
       -1},
      {{"--page-range", "1..2", "-o", "o.pdf", "-x", "a.drawio"},
       true,
       "pdf",
       true,
       {"--page-range", "1..2"},
       -1},
      {{"-f", "xml", "-p", "3", "-o", "o", "-x", "a.drawio"},
       true,
       "xml",
       true,
       {"-f", "xml", "-p", "3"},
       3},
      {{"-p", "0", "-o", "o.xml", "-x", "a.drawio"},
       true,
       "xml",
       true,
       {"-p", "0"},
       0},
      // Switches that pagecast -X adds stay in.
      {{"-o", "o.png", "-x", "a.drawio", "--disable-gpu", "--headless"},
       true,
       "png",
       false,
       {"--disable-gpu", "--headless"},
       -1},
      // What the cache cannot judge runs as before.
      {{"--enable-plugins", "-o", "o.png", "-x", "a.drawio"}, false},
      {{"--check", "-o", "o.png", "-x", "a.drawio"}, false},
      {{"-o", "o.png", "-x", "a.drawio", "extra"}, false},
      {{"-o", "o.png"}, false},
      {{"-x", "a.drawio"}, false},
      {{"-x", "-o", "o.png"}, false},
      {{"-x", "a.drawio", "-o"}, false},
      {{"-p", "x1", "-o", "o.png", "-x", "a.drawio"}, false},
      {{"-fpng", "-o", "o.png", "-x", "a.drawio"}, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const ExportRequest r = ReadExportRequest(c.args);
    EXPECT_EQ(r.cacheable, c.cacheable) << r.why;
    if (!c.cacheable) {
      EXPECT_FALSE(r.why.empty());
      continue;
    }
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.wholeFile, c.wholeFile);
    EXPECT_EQ(r.keyArgs, c.keyArgs);
    // Page 0 is a valid page, so an absent index is mapped to -1 and not to 0 for the comparison.
    EXPECT_EQ(r.pageIndex ? static_cast<long>(*r.pageIndex) : -1, c.pageIndex);
  }
}

// Arguments common to a batch name no input or output, and the reader accepts them without either,
// even as an empty list, where the format falls back to pdf. An output path among them makes the
// request uncacheable.
TEST(CacheRequest, ReadsABatchsCommonArguments) {
  ExportRequest r = ReadBatchRequest({"--format", "svg", "--border", "4"});
  EXPECT_TRUE(r.cacheable);
  EXPECT_EQ(r.format, "svg");
  EXPECT_EQ(r.keyArgs, (Strings{"--format", "svg", "--border", "4"}));
  r = ReadBatchRequest({});
  EXPECT_TRUE(r.cacheable);
  EXPECT_EQ(r.format, "pdf");
  EXPECT_FALSE(ReadBatchRequest({"-o", "x"}).cacheable);
}

// The pieces of a key, each of which is varied in turn.
struct KeyParts {
  std::string renderer = "draw.io 27.0.2; program 0123";
  // Tests change these by position: 1 is the format, 3 the page, 5 the output and 7 the input. A
  // new argument placed in front shifts them all.
  Strings args = {"--format", "png",   "--page-index", "0",
                  "--output", "o.png", "--export",     "a.drawio"};
  std::string document = "<mxfile><diagram name=\"P\">x</diagram></mxfile>";

  // The arguments are parsed anew on each call, so an edit to args reaches the key only through
  // ReadExportRequest. The EXPECT reports an uncacheable request but does not stop the function,
  // so the calling test goes on with the key it returns.
  Key Make() const {
    const ExportRequest r = ReadExportRequest(args);
    EXPECT_TRUE(r.cacheable) << r.why;
    return ExportKey(renderer, r, document);
  }
};

TEST(CacheKey, ChangesWithEveryInput) {
  const Key base = KeyParts().Make();
  EXPECT_EQ(KeyParts().Make(), base) << "the same inputs, the same key";
  struct Change {
    const char* what;
    void (*apply)(KeyParts&);
  };
  // The two format rows reach the key by different ways. With "svg" in args[1] the output is still
  // o.png, so the format stays png and only the kept arguments differ. With o.svg the kept
  // arguments are the same and only the derived format differs.
  const Change changes[] = {
      {"renderer", [](KeyParts& p) { p.renderer = "draw.io 27.0.3; p 0123"; }},
      {"format", [](KeyParts& p) { p.args[1] = "svg"; }},
      {"format from the output", [](KeyParts& p) { p.args[5] = "o.svg"; }},
      {"an option", [](KeyParts& p) { p.args.insert(p.args.begin(), "-t"); }},
      {"a value",
       [](KeyParts& p) {
         p.args.insert(p.args.begin(), {"--scale", "2"});
       }},
      {"the whole file",
       [](KeyParts& p) { p.args.insert(p.args.begin(), "-e"); }},
      {"one byte of the page", [](KeyParts& p) { p.document[25] = 'y'; }},
      {"the document cut short", [](KeyParts& p) { p.document.pop_back(); }},
  };
  // Starting the set with the base key and adding the others means that a key must differ from the
  // base and also from those of the earlier changes; insert returns false in second for a repeat.
  std::set<std::string> seen = {base.Hex()};
  for (const Change& c : changes) {
    KeyParts p;
    c.apply(p);
    EXPECT_TRUE(seen.insert(p.Make().Hex()).second) << c.what;
  }
}

TEST(CacheKey, LeavesPathsAndPositionsOut) {
  const Key base = KeyParts().Make();
  KeyParts p;
  // The new name keeps the extension .png: with another one the derived format, and so the key,
  // would change.
  p.args[5] = "/elsewhere/deep/other.png";
  p.args[7] = "/another/clone/b.drawio";
  EXPECT_EQ(p.Make(), base) << "paths";
  p.args[3] = "5";
  EXPECT_EQ(p.Make(), base) << "a page that moved in its file";
  // With -e the whole file is keyed and the page stays among the kept arguments. The insertion
  // moves the page's value from index 3 to 4, which is why q sets args[4]. p keeps page 5, q gets
  // page 0.
  p.args.insert(p.args.begin(), "-e");
  KeyParts q = p;
  q.args[4] = "0";
  EXPECT_NE(p.Make(), q.Make()) << "the page counts when the file is keyed";
}

TEST(CacheKey, FieldsCannotRunIntoEachOther) {
  const ExportRequest r1 = ReadBatchRequest({"--border", "12"});
  ExportRequest r2 = r1;
  // Joined without a boundary, "--border" "12" and "--border1" "2" are both "--border12". The key
  // must record where one argument ends.
  r2.keyArgs = {"--border1", "2"};
  EXPECT_NE(ExportKey("r", r1, "doc"), ExportKey("r", r2, "doc"));
  EXPECT_NE(ExportKey("ab", r1, "c"), ExportKey("a", r1, "bc"));
  // A field's name is bounded as well as its value: "x" with "yz" and "xy" with "z" hold the same
  // three letters.
  KeyBuilder a, b;
  a.Field("x", "yz");
  b.Field("xy", "z");
  EXPECT_NE(a.Finish(), b.Finish());
}

TEST(CacheKey, KeysAPageByItsOwnCopy) {
  auto doc = [](const std::string& first, const std::string& second) {
    return "<mxfile host=\"h\"><diagram name=\"A\">" + first +
           "</diagram><diagram name=\"B\">" + second + "</diagram></mxfile>";
  };
  const ExportRequest page =
      ReadExportRequest({"-p", "1", "-o", "o.png", "-x", "a.drawio"});
  const ExportRequest whole =
      ReadExportRequest({"-e", "-p", "1", "-o", "o.png", "-x", "a.drawio"});
  auto copy = KeyedDocument(doc("one", "two"), page, 1, "a.drawio");
  ASSERT_FALSE(copy.err) << copy.err.Text();
  EXPECT_EQ(copy.value,
            "<mxfile host=\"h\"><diagram name=\"B\">two</diagram></mxfile>");
  EXPECT_EQ(KeyedDocument(doc("edited", "two"), page, 1, "a.drawio").value,
            copy.value)
      << "an edit of a sibling leaves the page's copy alone";
  EXPECT_NE(KeyedDocument(doc("one", "tw0"), page, 1, "a.drawio").value,
            copy.value);
  EXPECT_EQ(KeyedDocument(doc("one", "two"), whole, 1, "a.drawio").value,
            doc("one", "two"));
  EXPECT_TRUE(KeyedDocument(doc("one", "two"), page, 2, "a.drawio").err);
  EXPECT_TRUE(KeyedDocument("not a diagram", page, 0, "a.drawio").err);
}

// A page whose one label holds `label`, with placeholders="1" on the
// label's parent when `placeholders`; compressed as draw.io does it when
// `compressed`.
std::string LabelPage(const std::string& name, const std::string& label,
                      bool placeholders, bool compressed = false) {
  const std::string model =
      "<mxGraphModel><root><mxCell id=\"0\"/><object id=\"1\"" +
      std::string(placeholders ? " placeholders=\"1\"" : "") +
      "><mxCell parent=\"0\"/></object><mxCell id=\"2\" value=\"" + label +
      "\" vertex=\"1\" parent=\"1\"/></root></mxGraphModel>";
  if (!compressed) {
    return "<diagram name=\"" + name + "\">" + model + "</diagram>";
  }
  std::string encoded;
  for (const char c : model) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      encoded += c;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, encoded.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(encoded.data());
  z.avail_in = static_cast<uInt>(encoded.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return "<diagram name=\"" + name + "\">" + drawio::EncodeBase64(packed) +
         "</diagram>";
}

TEST(CacheKey, APageThatReadsTheFileIsKeyedByItAndItsPlace) {
  const ExportRequest page =
      ReadExportRequest({"-p", "1", "-o", "o.png", "-x", "a.drawio"});
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const std::string numbered =
        LabelPage("N", "page %pagenumber% of %pagecount%", true, compressed);
    const std::string other = LabelPage("O", "other", false, compressed);
    const auto file = [](const std::vector<std::string>& pages) {
      std::string f = "<mxfile>";
      for (const std::string& p : pages) {
        f += p;
      }
      return f + "</mxfile>";
    };
    const auto key = [&](const std::string& f, size_t at,
                         const std::string& name = "a.drawio") {
      auto d = KeyedDocument(f, page, at, name);
      EXPECT_FALSE(d.err) << d.err.Text();
      return d.value;
    };
    const std::string base = key(file({other, numbered}), 1);
    // The page moves, the page count changes, a sibling changes, the file
    // is named otherwise: each is another key.
    EXPECT_NE(key(file({other, other, numbered}), 2), base);
    EXPECT_NE(key(file({other, numbered, other}), 1), base);
    EXPECT_NE(
        key(file({LabelPage("O", "edited", false, compressed), numbered}), 1),
        base);
    EXPECT_NE(key(file({other, numbered}), 1, "b.drawio"), base);
    EXPECT_EQ(key(file({other, numbered}), 1), base);

    // Without placeholders="1" the same text is only text: the page's own
    // copy, wherever the page lies.
    const std::string plain =
        LabelPage("N", "page %pagenumber%", false, compressed);
    EXPECT_EQ(key(file({other, plain}), 1), key(file({plain}), 0));

    // A link to another page reads that page.
    const std::string link =
        LabelPage("L", "&lt;a href=&quot;data:page/id,x&quot;&gt;go&lt;/a&gt;",
                  false, compressed);
    EXPECT_NE(
        key(file({other, link}), 1),
        key(file({LabelPage("O", "edited", false, compressed), link}), 1));

    // The clock is never cached, in the page or, with the whole file
    // keyed, in any page.
    for (const char* clock :
         {"%date%", "%time%", "%timestamp%", "%date{yyyy-mm-dd}%"}) {
      const std::string dated = LabelPage("D", clock, true, compressed);
      EXPECT_TRUE(KeyedDocument(file({other, dated}), page, 1, "a.drawio").err)
          << clock;
      EXPECT_TRUE(KeyedDocument(file({other, dated}),
                                ReadExportRequest(
                                    {"-a", "-o", "o.pdf", "-x", "a.drawio"}),
                                0, "a.drawio")
                      .err)
          << clock;
      EXPECT_FALSE(
          KeyedDocument(file({other, LabelPage("D", clock, false, compressed)}),
                        page, 1, "a.drawio")
              .err)
          << clock << " without placeholders";
    }
  }
}

TEST(CacheSettings, ReadsTheEnvironment) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    Env env;
    bool enabled;
    uint64_t maxSize;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {{}, false, kDefaultMaxSize, ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}}, true, kDefaultMaxSize, ""},
      {{{"PAGECAST_CACHE_DIR", ""}}, false, kDefaultMaxSize, ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE", "off"}},
       false,
       kDefaultMaxSize,
       ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE", "OFF"}},
       false,
       kDefaultMaxSize,
       ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE", "0"}},
       false,
       kDefaultMaxSize,
       ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE", "on"}},
       true,
       kDefaultMaxSize,
       ""},
      {{{"PAGECAST_CACHE", "on"}}, false, kDefaultMaxSize, ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE", "maybe"}},
       false,
       kDefaultMaxSize,
       "PAGECAST_CACHE must be off or on, not \"maybe\""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE_MAX_SIZE", "512"}},
       true,
       512,
       ""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "64K"}}, false, 64 << 10, ""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "10m"}}, false, 10 << 20, ""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "3G"}}, false, uint64_t{3} << 30, ""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "0"}}, false, 0, ""},
      {{{"PAGECAST_CACHE_DIR", "/c"}, {"PAGECAST_CACHE_MAX_SIZE", "1T"}},
       false,
       kDefaultMaxSize,
       "PAGECAST_CACHE_MAX_SIZE must be a number of bytes with an optional "
       "suffix K, M or G, not \"1T\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "G"}}, false, kDefaultMaxSize, "not \"G\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "-1"}},
       false,
       kDefaultMaxSize,
       "not \"-1\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "1.5G"}},
       false,
       kDefaultMaxSize,
       "not \"1.5G\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "1KB"}},
       false,
       kDefaultMaxSize,
       "not \"1KB\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "17179869184G"}},
       false,
       kDefaultMaxSize,
       "not \"17179869184G\""},
      {{{"PAGECAST_CACHE_MAX_SIZE", "99999999999999999999"}},
       false,
       kDefaultMaxSize,
       "not \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    const Env env = c.env;
    const auto r = ReadSettings([&](const char* name) -> const char* {
      for (const auto& [k, v] : env) {
        if (std::string(k) == name) {
          return v;
        }
      }
      return nullptr;
    });
    SCOPED_TRACE(env.empty() ? "nothing set" : env.back().second);
    if (*c.error != '\0') {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.enabled, c.enabled);
    EXPECT_EQ(r.value.maxSize, c.maxSize);
    EXPECT_FALSE(r.value.shared);
  }
  // PAGECAST_CACHE_SHARED: 1 shares, 0 or nothing does not, else an error.
  for (const auto& [value, shared, error] :
       std::vector<std::tuple<const char*, bool, bool>>{{"1", true, false},
                                                        {"0", false, false},
                                                        {"", false, false},
                                                        {"yes", false, true}}) {
    const auto r = ReadSettings([&](const char* name) -> const char* {
      return std::string(name) == "PAGECAST_CACHE_SHARED" ? value : nullptr;
    });
    SCOPED_TRACE(value);
    EXPECT_EQ(static_cast<bool>(r.err), error) << r.err.Text();
    EXPECT_EQ(r.value.shared, shared);
  }
}

TEST(CacheEntry, ReadsBackOnlyWhatWasWritten) {
  const Key key = ExportKey("r", ReadBatchRequest({}), "doc");
  const Key other = ExportKey("r", ReadBatchRequest({}), "doc2");
  const std::string content = "\x89PNG\r\n\x1a\n some bytes";
  const std::string entry = EncodeEntry(key, content);
  ASSERT_EQ(entry.size(), kEntryHeader + content.size());
  auto back = DecodeEntry(entry, key);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.value, content);
  Key said;
  ASSERT_TRUE(EntryKey(entry, said));
  EXPECT_EQ(said, key);
  EXPECT_TRUE(DecodeEntry(EncodeEntry(key, ""), key).value.empty());

  EXPECT_NE(DecodeEntry(entry, other).err.Text().find("another key"),
            std::string::npos);
  // Cut anywhere, or any byte changed: refused, never another content.
  for (size_t n = 0; n < entry.size(); ++n) {
    // n = 0 gives an empty entry and the last n drops a single byte, so the header and the content
    // are both cut at every length. Flipping the bit 0x20 changes a byte whatever its value, and
    // one such flip must be enough for a refusal.
    EXPECT_TRUE(DecodeEntry(entry.substr(0, n), key).err) << "cut at " << n;
    std::string bad = entry;
    bad[n] = static_cast<char>(bad[n] ^ 0x20);
    EXPECT_TRUE(DecodeEntry(bad, key).err) << "byte " << n << " changed";
  }
  EXPECT_NE(DecodeEntry(entry + "x", key).err.Text().find("too long"),
            std::string::npos);
  EXPECT_NE(DecodeEntry(entry.substr(0, entry.size() - 1), key)
                .err.Text()
                .find("truncated"),
            std::string::npos);
}

}  // namespace
}  // namespace pagecast::cache
