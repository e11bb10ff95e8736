#include "drawio/xml_text.h"

#include <gtest/gtest.h>

namespace pagecast::drawio {
namespace {

TEST(XmlText, ReadsReferencesAndKeepsWhatIsNone) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"A &amp; B &lt;c&gt; &quot;q&quot; &apos;", "A & B <c> \"q\" '"},
      {"&#10;&#x41;&#X41;&#233;&#x1F600;", "\nA&#X41;\xc3\xa9\xf0\x9f\x98\x80"},
      // Not references: kept byte for byte.
      {"a & b; &nbsp; &amp &#; &#x; &#0; &#xD800; &#x110000;",
       "a & b; &nbsp; &amp &#; &#x; &#0; &#xD800; &#x110000;"},
      {"&#1114111;&#01114112;", "\xf4\x8f\xbf\xbf&#01114112;"},
      {"&&amp;;", "&&;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeXmlText(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace pagecast::drawio
