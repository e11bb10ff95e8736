/*
 * Builds small asar archives from hand-written JSON indexes and checks how they are read.
 * Well-formed ones are written to a TempDir and go through AsarArchive::Open, then Files, Find and
 * Read, in that order, since Read takes an entry that Find returned. Damaged headers and indexes
 * mostly go straight to ParseAsarIndex, which gets the leading bytes and the file's full size as
 * separate arguments. AsarBytes makes archives whose header fits their index, while Fixed lets a
 * test state sizes that contradict each other. Failures are recognised by a piece of the error
 * text, so rewording a message in the parser can break a test here.
 */
#include "drawio/asar.h"

#include <stdint.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::AsarBytes;
using testing::TempDir;

// Writes the low byte first whatever the host's byte order, so Le32(4) is the bytes 04 00 00 00.
std::string Le32(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) {
    b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return b;
}

// The fixed part of a header: the word 4, the header block's size, its
// payload's size and the index's length.
std::string Fixed(uint32_t first, uint32_t header, uint32_t payload,
                  uint32_t index) {
  // Nothing checks that the four numbers agree, which lets a case lie about one of them. Where
  // they do agree, the header size is the payload size plus 4, for the payload's own size word, as
  // in Fixed(4, 8, 4, 0).
  return Le32(first) + Le32(header) + Le32(payload) + Le32(index);
}

// Keeps the order of the entries, so a comparison also checks the order of the listing.
std::vector<std::string> PathsOf(const std::vector<AsarEntry>& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const AsarEntry& e : entries) {
    paths.push_back(e.path);
  }
  return paths;
}

// An index holding `n` folders, one inside the other, with a file at the
// bottom.
std::string NestedIndex(int n) {
  // Each folder opens two braces and so needs two to close it; the last brace, added on return,
  // closes the one opened here. NestedIndex(1) is
  // {"files":{"d":{"files":{"f":{"size":1,"offset":"0"}}}}}. The file at the bottom claims one
  // byte, so the archive needs at least one byte of data.
  std::string json = R"({"files":)";
  for (int i = 0; i < n; ++i) {
    json += R"({"d":{"files":)";
  }
  json += R"({"f":{"size":1,"offset":"0"}})";
  for (int i = 0; i < n; ++i) {
    json += "}}";
  }
  return json + "}";
}

TEST(Asar, ListsFindsAndReadsFiles) {
  TempDir dir;
  // Files in header order, one folder deep, one kept outside, a link that
  // is not listed, and keys that an entry may carry besides.
  const std::string index =
      R"({"files":{)"
      R"("b.txt":{"size":3,"offset":"0","executable":true},)"
      R"("js":{"files":{)"
      R"("app.js":{"size":5,"offset":"3","integrity":{"algorithm":"SHA256",)"
      R"("hash":"00","blockSize":4194304,"blocks":["00",{"x":[1]}]}},)"
      R"("big.bin":{"size":4,"unpacked":true},)"
      R"("here":{"link":"js/app.js"}}},)"
      R"("a.txt":{"size":0,"offset":"8"}}})";
  // The data is 8 bytes: b.txt takes bytes 0 to 2 and app.js bytes 3 to 7. The empty a.txt sits at
  // offset 8, exactly the end, which must still be accepted.
  const std::string path = dir.Write("app.asar", AsarBytes(index, "abcHELLO"));
  dir.Write("app.asar.unpacked/js/big.bin", "wxyz");

  auto [archive, err] = AsarArchive::Open(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(archive.Path(), path);
  EXPECT_EQ(
      PathsOf(archive.Files()),
      (std::vector<std::string>{"b.txt", "js/app.js", "js/big.bin", "a.txt"}));
  // An archive without data is all header, so its size is where the data of the real one starts.
  // Entries carry offsets from the start of the file, not the offsets written in the index.
  const uint64_t dataStart = AsarBytes(index, "").size();
  const AsarEntry* app = archive.Find("js/app.js");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->offset, dataStart + 3);
  EXPECT_EQ(app->size, 5u);
  EXPECT_FALSE(app->unpacked);
  EXPECT_EQ(archive.Read(*app, 5).value, "HELLO");
  // The second argument is a ceiling, not a length: with 100 allowed, the 3 bytes of the file come
  // back. The reads around it pass a limit equal to the size, which is allowed too.
  EXPECT_EQ(archive.Read(*archive.Find("b.txt"), 100).value, "abc");
  EXPECT_EQ(archive.Read(*archive.Find("a.txt"), 0).value, "");
  EXPECT_EQ(archive.Read(*archive.Find("js/big.bin"), 4).value, "wxyz");
  EXPECT_TRUE(archive.Find("js/big.bin")->unpacked);

  // In turn: a folder, a link, a path through a folder to that link, a leading slash, an unknown
  // name and the empty path. All of them give null rather than an error.
  for (const char* missing : {"js", "here", "js/here", "/b.txt", "c.txt", ""}) {
    EXPECT_EQ(archive.Find(missing), nullptr) << missing;
  }
}

TEST(Asar, ReadsAreBoundedAndChecked) {
  TempDir dir;
  // The unpacked entries carry no offset, since their bytes are not in the archive. No file is
  // written for "gone", so it can be found in the index and yet fail to read.
  const std::string index =
      R"({"files":{"a":{"size":6,"offset":"0"},"u":{"size":1,"unpacked":true},)"
      R"("gone":{"size":1,"unpacked":true}}})";
  const std::string path = dir.Write("x.asar", AsarBytes(index, "123456"));
  dir.Write("x.asar.unpacked/u.target", "0123456789");
  // The relative target resolves beside the link, to a file that exists. The failed read of "u"
  // below therefore can't be put down to a dangling link.
  std::filesystem::create_symlink("u.target", dir / "x.asar.unpacked/u");

  auto [archive, err] = AsarArchive::Open(path);
  ASSERT_FALSE(err) << err.Text();
  // The limit is one byte below the entry's 6, and the message has to give both numbers.
  const auto tooLarge = archive.Read(*archive.Find("a"), 5);
  ASSERT_TRUE(tooLarge.err);
  EXPECT_NE(tooLarge.err.Text().find("6 bytes is more than the 5 allowed"),
            std::string::npos)
      << tooLarge.err.Text();
  // A link in the .unpacked folder is not followed out of it.
  EXPECT_TRUE(archive.Read(*archive.Find("u"), 100).err);
  EXPECT_NE(archive.Read(*archive.Find("gone"), 100)
                .err.Text()
                .find("no such file or directory"),
            std::string::npos);
  // The file cut short after it was opened.
  ASSERT_EQ(truncate(path.c_str(),
                     static_cast<off_t>(std::filesystem::file_size(path) - 2)),
            0);
  // Four of the six bytes of "a" are left, but the open archive still holds the size 6. The limit
  // of 6 lets the request through, so the failure has to come from reading the data itself.
  EXPECT_NE(
      archive.Read(*archive.Find("a"), 6).err.Text().find("unexpected end"),
      std::string::npos);
}

TEST(Asar, OpenRefusesWhatIsNotAnArchive) {
  TempDir dir;
  dir.Mkdir("folder.asar");
  EXPECT_TRUE(AsarArchive::Open(dir / "folder.asar").err);
  EXPECT_TRUE(AsarArchive::Open(dir / "missing.asar").err);

  // A header that claims a 4 GiB index must be refused before anything of
  // that size is allocated.
  const std::string repro = Fixed(4, 100, 96, 0xFFFFFFF8);
  // The bare 16 bytes end before the claimed header block does. With 200 more bytes the block of
  // 100 fits inside the file, so the index length itself has to be refused.
  for (const std::string& bytes : {repro, repro + std::string(200, '\0')}) {
    const auto r = AsarArchive::Open(dir.Write("repro.asar", bytes));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("repro.asar: not an asar archive"),
              std::string::npos)
        << r.err.Text();
  }
}

TEST(Asar, RefusesDamagedIndexes) {
  const std::string file = R"({"size":1,"offset":"0"})";
  auto one = [&](const std::string& name, const std::string& entry) {
    return R"({"files":{")" + name + R"(":)" + entry + "}}";
  };
  // The bytes stand for a whole file, and the message is a part of the error text expected for
  // them.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The index cases mostly carry one byte of data, "x", so that a 1-byte file at offset 0 would
  // fit and just the fault named is left. The wrapping cases use sums that overflow to small
  // numbers: 0xFFFFFFF8 + 8 is 0 in 32 bits, 0xFFFFFFFE + 4 is 2, and a size of 2^64 - 1 at offset
  // 1 ends at 0 in 64 bits. The order of checks matters too: the header over the cap comes in a
  // 16-byte file, yet the cap has to be reported, not the end of the file.
  const Case cases[] = {
      // The fixed part and its sizes.
      {"empty", "", "shorter than its 16-byte header"},
      {"short", Fixed(4, 8, 4, 0).substr(0, 15), "shorter than its 16-byte"},
      {"first word", Fixed(5, 8, 4, 0), "its first word is 5, not 4"},
      {"repro", Fixed(4, 100, 96, 0xFFFFFFF8), "runs past the end of the"},
      {"index wraps", Fixed(4, 100, 96, 0xFFFFFFF8) + std::string(100, ' '),
       "an index of 4294967288 bytes does not fit"},
      {"payload wraps", Fixed(4, 100, 0xFFFFFFFE, 4) + std::string(100, ' '),
       "does not fit a header of 100 bytes"},
      {"header over the cap", Fixed(4, (64u << 20) + 4, 64u << 20, 0),
       "larger than 64 MiB"},
      {"header past the file", Fixed(4, 200, 196, 4) + "{}  ",
       "runs past the end of the 20-byte file"},
      // The index.
      {"not json", AsarBytes("{files", ""), "not valid JSON"},
      {"trailing", AsarBytes(R"({"files":{}} x)", ""), "not valid JSON"},
      {"array", AsarBytes("[]", ""), "not a JSON object"},
      {"no files", AsarBytes(R"({"file":{}})", ""), "no \"files\" at its top"},
      {"files a list", AsarBytes(R"({"files":[]})", ""), "is not an object"},
      {"files a number", AsarBytes(R"({"files":1})", ""), "is not an object"},
      {"entry a string", AsarBytes(one("a", R"("x")"), ""), "is not an object"},
      {"empty name", AsarBytes(one("", file), "x"), "an empty name"},
      {"dot", AsarBytes(one(".", file), "x"), "the name \".\""},
      {"dot dot", AsarBytes(one("..", file), "x"), "the name \"..\""},
      {"slash", AsarBytes(one("a/b", file), "x"), "a name with a slash"},
      {"nul", AsarBytes(one(R"(a\u0000b)", file), "x"), "a NUL byte"},
      {"long name", AsarBytes(one(std::string(256, 'n'), file), "x"),
       "longer than 255 bytes"},
      {"twice",
       AsarBytes(R"({"files":{"a":)" + file + R"(,"a":)" + file + "}}", "x"),
       "given twice in one folder"},
      {"deep dot dot",
       AsarBytes(R"({"files":{"d":{"files":{"..":)" + file + "}}}}", "x"),
       "the folder \"d/\" holds the name \"..\""},
      {"offset a number", AsarBytes(one("a", R"({"size":1,"offset":0})"), "x"),
       "entry \"a\": its \"offset\" has the wrong type"},
      {"offset signed", AsarBytes(one("a", R"({"size":1,"offset":"-1"})"), "x"),
       "not a decimal number"},
      {"offset spaced", AsarBytes(one("a", R"({"size":1,"offset":" 0"})"), "x"),
       "not a decimal number"},
      {"offset empty", AsarBytes(one("a", R"({"size":1,"offset":""})"), "x"),
       "its offset is empty"},
      {"offset overflows",
       AsarBytes(one("a", R"({"size":1,"offset":"18446744073709551616"})"),
                 "x"),
       "is too large"},
      {"offset past the end",
       AsarBytes(one("a", R"({"size":1,"offset":"1"})"), "x"),
       "1 bytes at offset 1 lie outside"},
      {"size past the end",
       AsarBytes(one("a", R"({"size":2,"offset":"0"})"), "x"),
       "2 bytes at offset 0 lie outside"},
      {"size wraps",
       AsarBytes(one("a", R"({"size":18446744073709551615,"offset":"1"})"),
                 "x"),
       "lie outside"},
      {"size a string",
       AsarBytes(one("a", R"({"size":"1","offset":"0"})"), "x"),
       "its \"size\" has the wrong type"},
      {"size negative", AsarBytes(one("a", R"({"size":-1,"offset":"0"})"), "x"),
       "its size is negative"},
      {"size fraction",
       AsarBytes(one("a", R"({"size":0.5,"offset":"0"})"), "x"),
       "not a whole number"},
      {"no size", AsarBytes(one("a", R"({"offset":"0"})"), "x"),
       "it has no size"},
      {"no offset", AsarBytes(one("a", R"({"size":1})"), "x"),
       "it has no offset"},
      {"unpacked a list", AsarBytes(one("a", R"({"unpacked":[]})"), ""),
       "its \"unpacked\" has the wrong type"},
      {"folder files a list", AsarBytes(one("d", R"({"files":[]})"), ""),
       "its \"files\" is not an object"},
      {"too deep", AsarBytes(NestedIndex(kAsarMaxDepth + 1), "x"),
       "nested deeper than"},
      {"deep in a skipped value",
       AsarBytes(
           one("a", R"({"size":1,"offset":"0","x":)" + std::string(200, '[') +
                        std::string(200, ']') + "}"),
           "x"),
       "nested deeper than"},
  };
  for (const Case& c : cases) {
    const auto r = ParseAsarIndex(c.bytes, c.bytes.size());
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find(c.message), std::string::npos)
        << c.name << ": " << r.err.Text();
  }

  // The deepest nesting taken, and an index that only its head was given.
  const std::string deepest = AsarBytes(NestedIndex(kAsarMaxDepth), "x");
  // Exactly kAsarMaxDepth folders are accepted, one more is refused above. The result has one
  // entry because the folders are not listed, just the file at the bottom.
  EXPECT_EQ(ParseAsarIndex(deepest, deepest.size()).value.size(), 1u);
  const std::string whole = AsarBytes(one("a", file), "x");
  // The first 20 bytes are the fixed part and four bytes of the index. Passing the full size lets
  // the header pass the check against the file's end, so the missing index bytes are what is
  // reported.
  EXPECT_NE(ParseAsarIndex(whole.substr(0, 20), whole.size())
                .err.Text()
                .find("its index is cut short"),
            std::string::npos);
  // The index {"files":{}} is 12 bytes, which with the 16 before it makes the file size of 28. An
  // archive with no entries is valid.
  EXPECT_FALSE(ParseAsarIndex(AsarBytes(R"({"files":{}})", ""), 28).err);
}

TEST(Asar, BoundsTheNumberOfEntries) {
  // Makes n empty folders named by number: index(2) is
  // {"files":{"0":{"files":{}},"1":{"files":{}}}}. Folders count towards the limit although they
  // are never listed, so an index without a single file can still be refused.
  auto index = [](size_t n) {
    std::string json = R"({"files":{)";
    for (size_t i = 0; i < n; ++i) {
      json += (i ? ",\"" : "\"") + std::to_string(i) + R"(":{"files":{}})";
    }
    return json + "}}";
  };
  // The cap is inclusive: kAsarMaxEntries entries pass and one more fails.
  const std::string atCap = AsarBytes(index(kAsarMaxEntries), "");
  EXPECT_FALSE(ParseAsarIndex(atCap, atCap.size()).err);
  const std::string over = AsarBytes(index(kAsarMaxEntries + 1), "");
  EXPECT_NE(ParseAsarIndex(over, over.size()).err.Text().find("more than"),
            std::string::npos);
}

}  // namespace
}  // namespace pagecast::drawio
