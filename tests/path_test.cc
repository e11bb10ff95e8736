/*
 * Holds the path helpers to expected text, case by case. CleanPath settles how repeated slashes,
 * "." and ".." collapse, and the JoinPath cases expect the same cleaned form from the joined
 * elements. The last test covers cutting a path into its last element, its extension and its
 * folder.
 */
#include "drawio/path.h"

#include <gtest/gtest.h>

namespace pagecast::drawio {
namespace {

TEST(CleanPath, Samples) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." drops the element before it, but "a-.." is an ordinary name: "export/a-../../../q.pdf"
  // loses "a-..", then "export", and ends as "q.pdf".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"out/", "out"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"foo/bar/..", "foo"},
      {"a/b/../../c", "c"},
      {"..", ".."},
      {"../a/..", ".."},
      {"../../x", "../../x"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../x/", "/x"},
      {"/a/b/../../..", "/"},
      {"a-../../../q.pdf", "../q.pdf"},
      {"export/a-../../../q.pdf", "q.pdf"},
      {"a-../../q.pdf", "q.pdf"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Cleaning must settle in one pass: "../b", the result for "a/../../b", has to stay "../b".
    EXPECT_EQ(CleanPath(CleanPath(c.in)), CleanPath(c.in));
  }
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath(".", "a.drawio"), "a.drawio");
  EXPECT_EQ(JoinPath("docs/", "a.drawio"), "docs/a.drawio");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("", ""), ".");
  EXPECT_EQ(JoinPath("/opt//x/", "../y"), "/opt/y");
  const std::string_view elems[] = {"export", "", "net", "sub"};
  EXPECT_EQ(JoinPath(elems), "export/net/sub");
}

TEST(PathParts, LastElementExtensionDir) {
  EXPECT_EQ(LastElement("docs/net.old.drawio"), "net.old.drawio");
  EXPECT_EQ(LastElement("a/b.c/"), "b.c");
  EXPECT_EQ(LastElement("README"), "README");
  EXPECT_EQ(LastElement("/"), "/");
  EXPECT_EQ(Extension("docs/net.old.drawio"), ".drawio");
  EXPECT_EQ(Extension("docs/README"), "");
  EXPECT_EQ(Extension("a.b/README"), "");
  EXPECT_EQ(Extension(".drawio"), ".drawio");
  EXPECT_EQ(DirPath("export/net/b.png"), "export/net");
  EXPECT_EQ(DirPath("b.png"), ".");
  EXPECT_EQ(DirPath("/b.png"), "/");
}

}  // namespace
}  // namespace pagecast::drawio
