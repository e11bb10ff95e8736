// The pipe's framing and the classification of what comes through it, on
// their own, without a browser.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "browser/devtools_message.h"
#include "browser/frame_reader.h"

namespace pagecast::browser {
namespace {

using namespace std::string_literals;

// Feeds each list of pieces to one reader and checks that the frames do not depend on where the
// pieces end.
TEST(FrameReaderTest, SplitsFramesWhereverTheReadsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    size_t pending;  // bytes of an unfinished frame at the end
  };
  // Texts with a NUL carry the s suffix, because a plain literal converted to std::string would
  // stop at the first NUL. In "unfinished" the NUL closes "a", and the two bytes of "bc" stay
  // pending.
  const Case cases[] = {
      {"one", {"{\"id\":1}\0"s}, {"{\"id\":1}"}, 0},
      {"two in one read", {"a\0b\0"s}, {"a", "b"}, 0},
      {"split across reads", {"{\"id\"", ":1", "}\0"s}, {"{\"id\":1}"}, 0},
      {"NUL alone", {"abc", "\0"s}, {"abc"}, 0},
      {"end and start in one read",
       {"ab", "c\0de"s, "f\0"s},
       {"abc", "def"},
       0},
      {"unfinished", {"a\0bc"s}, {"a"}, 2},
      {"empty frames", {"\0\0"s}, {"", ""}, 0},
      {"nothing", {""}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reader serves all pieces of a case, as it has to remember the unfinished frame between
    // calls. The frames are appended to the same vector throughout.
    FrameReader reader;
    std::vector<std::string> frames;
    for (const std::string& r : c.reads) {
      EXPECT_FALSE(reader.Feed(r, frames));
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(reader.Pending(), c.pending);
  }
}

// The bound counts the bytes of a frame without its closing NUL, so 8 bytes pass with a bound of 8
// and 9 do not.
TEST(FrameReaderTest, RefusesAFrameOverTheBoundAndStaysFailed) {
  FrameReader reader(8);
  std::vector<std::string> frames;
  EXPECT_FALSE(reader.Feed("12345678\0"s, frames));  // exactly the bound
  ASSERT_EQ(frames, std::vector<std::string>{"12345678"});
  // Leaves 5 bytes waiting. The 4 that follow make 9, and the reader refuses at once without
  // waiting for a NUL.
  EXPECT_FALSE(reader.Feed("12345", frames));
  const drawio::Error err = reader.Feed("6789", frames);  // 9 without a NUL
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("longer than 8 bytes"), std::string::npos)
      << err.Text();
  EXPECT_EQ(reader.Pending(), 0U);  // nothing held back
  // After the failure even a short, complete frame is refused, and nothing more is added to the
  // frames.
  EXPECT_TRUE(reader.Feed("ok\0"s, frames));
  EXPECT_EQ(frames.size(), 1U);
}

// An integer id makes a reply, and without one a method that is a string makes an event.
// Everything else that is still a JSON object is kOther and not an error.
TEST(DevToolsMessageTest, ClassifiesRepliesEventsAndTheRest) {
  using Kind = DevToolsMessage::Kind;
  struct Case {
    const char* frame;
    Kind kind;
    int64_t id;
    bool failed;
    const char* error;  // part of the error text of a failed reply
    const char* method;
    const char* session;
    const char* payload;  // the payload as JSON
  };
  // Missing or odd parts have fixed replacements. A reply without a result and an event with
  // absent or non-object params get "{}", while failed replies and kOther carry null. A session id
  // that is not a string is dropped. An error that is plain text still marks the reply as failed.
  const Case cases[] = {
      {R"({"id":7,"result":{"a":1}})", Kind::kReply, 7, false, "", "", "",
       R"({"a":1})"},
      {R"({"id":7})", Kind::kReply, 7, false, "", "", "", "{}"},
      {R"({"id":3,"sessionId":"S","result":{}})", Kind::kReply, 3, false, "",
       "", "S", "{}"},
      {R"({"id":2,"error":{"code":-32601,"message":"'X.y' wasn't found"}})",
       Kind::kReply, 2, true, "'X.y' wasn't found (code -32601)", "", "",
       "null"},
      {R"({"id":2,"error":{"code":-1}})", Kind::kReply, 2, true, "code -1", "",
       "", "null"},
      {R"({"id":2,"error":"odd"})", Kind::kReply, 2, true,
       "an error without a message", "", "", "null"},
      {R"({"method":"Page.loadEventFired","sessionId":"S","params":{"t":1}})",
       Kind::kEvent, 0, false, "", "Page.loadEventFired", "S", R"({"t":1})"},
      {R"({"method":"Target.targetCrashed"})", Kind::kEvent, 0, false, "",
       "Target.targetCrashed", "", "{}"},
      {R"({"method":"A.b","params":[1]})", Kind::kEvent, 0, false, "", "A.b",
       "", "{}"},
      {R"({"id":"7","result":{}})", Kind::kOther, 0, false, "", "", "", "null"},
      {R"({"id":1.5})", Kind::kOther, 0, false, "", "", "", "null"},
      {R"({"method":5})", Kind::kOther, 0, false, "", "", "", "null"},
      {R"({"sessionId":7,"method":"A.b"})", Kind::kEvent, 0, false, "", "A.b",
       "", "{}"},
      {R"({})", Kind::kOther, 0, false, "", "", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto msg = ParseDevToolsMessage(c.frame);
    ASSERT_FALSE(msg.err) << msg.err.Text();
    EXPECT_EQ(msg.value.kind, c.kind);
    EXPECT_EQ(msg.value.id, c.id);
    EXPECT_EQ(msg.value.failed, c.failed);
    // An empty expected text is found at position 0 in any string, so this constrains just the
    // cases that name a text.
    EXPECT_NE(msg.value.error.find(c.error), std::string::npos)
        << msg.value.error;
    EXPECT_EQ(msg.value.method, c.method);
    EXPECT_EQ(msg.value.sessionId, c.session);
    EXPECT_EQ(msg.value.payload.dump(), c.payload);
  }
}

// Text that is no JSON object is an error, unlike an object of unknown shape, which the test above
// accepts as kOther.
TEST(DevToolsMessageTest, RefusesTextThatIsNotAJsonObject) {
  // Some of these are valid JSON of another type, such as "[]", "7" and "null". The others are cut
  // off, have text after the object or are not valid UTF-8.
  const std::string frames[] = {
      "",         "{",    "{\"id\":1",  "[]",       "7",
      "\"text\"", "null", "{\"a\":1}x", "\xff\xfe",
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    auto msg = ParseDevToolsMessage(frame);
    ASSERT_TRUE(msg.err);
    EXPECT_NE(msg.err.Text().find("DevTools pipe"), std::string::npos);
  }
}

}  // namespace
}  // namespace pagecast::browser
