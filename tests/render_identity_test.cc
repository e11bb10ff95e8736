// What the export cache knows pagecast-render's renderer by: each part of
// the identity changes it, paths do not, and what is remembered spares the
// browser start. Chromium's product is put in the store beforehand, as a
// run that asked it would have left it, so no browser is started here.

#include "cmd/pagecast-render/render_identity.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "cache/store.h"
#include "cmd/pagecast-render/font_stamps.h"
#include "tests/test_util.h"

namespace pagecast::render {
namespace {

using testing::TempDir;

class RenderIdentityTest : public ::testing::Test {
 protected:
  RenderIdentityTest()
      : store_(tmp_ / "store", 0,
               [this](const std::string& m) { said_.push_back(m); }) {}

  // A Chromium program file whose product the store already knows.
  std::string Chromium(const std::string& name, const std::string& product) {
    std::string path = tmp_.Write(name, "#!/bin/sh\nexit 1\n" + name);
    // Remembered under the real path, which the identity looks up.
    auto seeded = store_.Remember(std::filesystem::canonical(path).string(),
                                  "chromium product",
                                  [&]() -> drawio::Result<std::string> {
                                    return {product, {}};
                                  });
    EXPECT_EQ(seeded.value, product);
    return path;
  }

  std::string Id(const Webapp& webapp, const std::string& chromium) {
    auto id =
        RenderIdentity(webapp, chromium, store_, browser::DeadlineAfter(1));
    EXPECT_FALSE(id.err) << id.err.Text();
    return id.value;
  }

  TempDir tmp_;
  cache::Store store_;
  std::vector<std::string> said_;
};

TEST_F(RenderIdentityTest, EachPartChangesItAndPathsDoNot) {
  const std::string chromium = Chromium("chromium", "HeadlessChrome/156.0.1");
  const std::string other = Chromium("chromium-2", "HeadlessChrome/157.0.1");
  const std::string same = Chromium("chromium-3", "HeadlessChrome/156.0.1");
  const Webapp archive{tmp_ / "x", "test",
                       tmp_.Write("a/app.asar", "archive bytes")};
  const Webapp moved{tmp_ / "y", "test",
                     tmp_.Write("b/c/app.asar", "archive bytes")};
  const Webapp changed{tmp_ / "x", "test",
                       tmp_.Write("d/app.asar", "archive bytez")};
  // The folders an archive was extracted to, whose script names the
  // version.
  tmp_.Write("x/js/app.min.js", "EditorUi.VERSION=\"14.6.12\"");
  tmp_.Write("y/js/app.min.js", "EditorUi.VERSION=\"14.6.12\"");
  tmp_.Write("z/js/app.min.js", "EditorUi.VERSION=\"14.6.13\"");
  const Webapp newer{tmp_ / "z", "test", archive.archive};
  tmp_.Write("f1/export3.html", "archive bytes");
  tmp_.Write("f2/export3.html", "archive bytes");
  tmp_.Write("f3/export3.html", "archive bytes");
  tmp_.Write("f3/js/extra.js", "");
  const Webapp folder{tmp_ / "f1", "test", ""};
  const Webapp folderCopy{tmp_ / "f2", "test", ""};
  const Webapp folderMore{tmp_ / "f3", "test", ""};

  const std::string base = Id(archive, chromium);
  EXPECT_EQ(Id(moved, chromium), base) << "the same archive elsewhere";
  EXPECT_EQ(Id(archive, same), base) << "the same Chromium product";
  EXPECT_EQ(Id(folderCopy, chromium), Id(folder, chromium))
      << "the same folder content elsewhere";
  struct Case {
    const char* what;
    std::string id;
  };
  const std::vector<Case> differ = {
      {"the archive's bytes", Id(changed, chromium)},
      {"the web application's version", Id(newer, chromium)},
      {"another Chromium", Id(archive, other)},
      {"a folder, not the archive", Id(folder, chromium)},
      {"a file more in the folder", Id(folderMore, chromium)},
  };
  for (const Case& c : differ) {
    EXPECT_NE(c.id, base) << c.what;
  }
  EXPECT_NE(Id(folderMore, chromium), Id(folder, chromium));
  // The remembered version follows its script.
  tmp_.Write("x/js/app.min.js", "EditorUi.VERSION=\"14.6.14\"");
  const std::string rewritten = Id(archive, chromium);
  EXPECT_NE(rewritten, base);
  EXPECT_NE(rewritten.find("14.6.14"), std::string::npos) << rewritten;
  EXPECT_TRUE(said_.empty());
}

TEST_F(RenderIdentityTest, ConcurrentFirstCallsStartOneBrowser) {
  // A stand-in that notes each start, answers Browser.getVersion late, so
  // that the calls overlap, and ends a moment later.
  const std::string starts = tmp_ / "starts";
  const std::string program = tmp_.Write(
      "slow-chromium",
      "#!/bin/sh\necho start >> '" + starts +
          "'\nsleep 0.5\n"
          "printf '{\"id\":1,\"result\":{\"product\":\"Stand/2\"}}\\0' >&4\n"
          "exec sleep 1\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const Webapp archive{tmp_ / "x", "test",
                       tmp_.Write("app.asar", "archive bytes")};
  constexpr size_t kCalls = 6;
  std::vector<std::string> ids(kCalls);
  std::vector<std::string> errors(kCalls);
  std::vector<std::thread> calls;
  for (size_t i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      // A store of its own, as another process would have.
      cache::Store store(tmp_ / "store", 0, [](const std::string&) {});
      auto id =
          RenderIdentity(archive, program, store, browser::DeadlineAfter(60));
      ids[i] = id.value;
      errors[i] = id.err.Text();
    });
  }
  for (std::thread& t : calls) {
    t.join();
  }
  for (size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_NE(ids[i].find("chromium Stand/2"), std::string::npos) << ids[i];
  }
  EXPECT_EQ(testing::ReadFile(starts), "start\n") << "one browser start";
}

TEST_F(RenderIdentityTest, WhatCannotBeToldIsAnError) {
  const std::string chromium = Chromium("chromium", "HeadlessChrome/156.0.1");
  const Webapp gone{tmp_ / "x", "test", tmp_ / "none.asar"};
  EXPECT_TRUE(
      RenderIdentity(gone, chromium, store_, browser::DeadlineAfter(1)).err);
  const Webapp noFolder{tmp_ / "none", "test", ""};
  EXPECT_TRUE(
      RenderIdentity(noFolder, chromium, store_, browser::DeadlineAfter(1))
          .err);
  // A program that is no browser, whose product was never remembered.
  const Webapp archive{tmp_ / "x", "test",
                       tmp_.Write("app.asar", "archive bytes")};
  const std::string fake = tmp_.Write("not-a-browser", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(tmp_ / "not-a-browser",
                               std::filesystem::perms::owner_all);
  EXPECT_TRUE(
      RenderIdentity(archive, fake, store_, browser::DeadlineAfter(10)).err);
}

TEST_F(RenderIdentityTest, InstalledFontsChangeItAndTheServersStamps) {
  // A fontconfig cache folder of the test's own, and a font folder that
  // does not exist yet.
  const std::string cache = tmp_.Mkdir("fontconfig");
  const std::string fonts = tmp_ / "fonts";
  tmp_.Write("fontconfig/abc-le64.cache-9", "cache of the old fonts");
  const std::string list = cache + ":" + fonts;
  const testing::ScopedEnv dirs("PAGECAST_FONT_DIRS", list.c_str());
  EXPECT_EQ(FontFolders(), (std::vector<std::string>{cache, fonts}));

  const std::string chromium = Chromium("chromium", "HeadlessChrome/156.0.1");
  const Webapp webapp{tmp_ / "x", "test",
                      tmp_.Write("a/app.asar", "archive bytes")};
  const std::string before = Id(webapp, chromium);
  const std::vector<FileStamp> stamps = FontStamps(FontFolders());
  EXPECT_EQ(Id(webapp, chromium), before) << "nothing changed";
  EXPECT_EQ(FontStamps(FontFolders()), stamps);

  // fc-cache after a font was installed: a cache file more.
  tmp_.Write("fontconfig/def-le64.cache-9", "cache of the new font");
  const std::string added = Id(webapp, chromium);
  EXPECT_NE(added, before);
  EXPECT_NE(FontStamps(FontFolders()), stamps);
  // A user's font folder that appears.
  std::filesystem::create_directory(fonts);
  EXPECT_NE(Id(webapp, chromium), added);
}

}  // namespace
}  // namespace pagecast::render
