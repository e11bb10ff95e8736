// The export cache's store: hits and misses, damaged entries, a store that
// cannot be written, eviction, stats, and programs that share one store.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "cache/entry.h"
#include "cache/export_request.h"
#include "cache/folder_hash.h"
#include "cache/key.h"
#include "cache/sha256.h"
#include "cache/store.h"
#include "tests/test_util.h"

namespace pagecast::cache {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// The renderer and the arguments are fixed, so the document alone decides the key.
Key KeyOf(const std::string& document) {
  return ExportKey("renderer", ReadBatchRequest({}), document);
}

// Sets the modification time of `path` to `seconds` after the epoch.
void SetTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// No temporary name is left in `dir`.
void ExpectNoTemporaries(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // rfind with a start of 0 can match only at the front, so this tests for a prefix.
    EXPECT_NE(e.path().filename().string().rfind(".pagecast-", 0), 0u)
        << "left: " << e.path();
  }
}

// Gives a test a temporary folder with an output folder in it and a path for a store that is not
// made yet. Messages from the stores opened through Open gather in said_, where tests count them;
// an empty said_ means that nothing was reported.
class CacheStore : public ::testing::Test {
 protected:
  CacheStore() : store_(tmp_ / "store"), out_(tmp_.Mkdir("out")) {}

  // The store is opened at the current store_, which a test may change first. A maxSize of 0 does
  // not mean no room: such a store keeps a 100000-byte output below. Its callback holds this, so
  // the store must not outlive the fixture.
  Store Open(uint64_t maxSize = 0) {
    return Store(store_, maxSize,
                 [this](const std::string& m) { said_.push_back(m); });
  }
  // Puts `content` in the store under `key`, as a render's output.
  void Keep(Store& s, const Key& key, const std::string& content) {
    s.Put(key, tmp_.Write("rendered", content));
  }

  // Declared first because store_ and out_ are initialised from it, and members are initialised in
  // the order of declaration.
  TempDir tmp_;
  std::string store_;
  std::string out_;
  std::vector<std::string> said_;
};

TEST_F(CacheStore, HitsWriteTheKeptBytesFresh) {
  Store s = Open();
  const Key key = KeyOf("page");
  const std::string output = out_ + "/a.png";
  EXPECT_FALSE(s.Fetch(key, output));
  EXPECT_FALSE(fs::exists(output));
  const std::string content(100000, '\x7f');
  Keep(s, key, content);
  const std::string entry = s.EntryPath(key);
  const std::string hex = key.Hex();
  // The first two pairs of hex digits name two levels of folders, and the file carries the whole
  // key: one that starts with abcd lies under ab/cd.
  EXPECT_EQ(entry, store_ + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) +
                       "/" + hex);
  EXPECT_TRUE(fs::is_regular_file(entry));

  tmp_.Write("out/a.png", "an older output");
  // The old output gets a time far in the past, so a hit that kept this time would fail the check
  // below.
  SetTime(output, 1000);
  const time_t before = time(nullptr);
  EXPECT_TRUE(s.Fetch(key, output));
  EXPECT_EQ(ReadFile(output), content);
  struct stat st {};
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before) << "a fresh time, for ninja";
  EXPECT_FALSE(s.Fetch(KeyOf("other page"), out_ + "/b.png"));
  ExpectNoTemporaries(tmp_.path());
  EXPECT_TRUE(said_.empty());

  // Hits and misses are held in the Store until Flush, so it comes before ReadStats. The two
  // misses are the page fetched before it was kept and the other page.
  s.Flush();
  auto stats = s.ReadStats();
  ASSERT_FALSE(stats.err) << stats.err.Text();
  EXPECT_EQ(stats.value.hits, 1u);
  EXPECT_EQ(stats.value.misses, 2u);
  EXPECT_EQ(stats.value.entries, 1u);
  EXPECT_EQ(stats.value.size, kEntryHeader + content.size());
  EXPECT_EQ(stats.value.limit, 0u);
}

TEST_F(CacheStore, RemovesADamagedEntryAndRendersAgain) {
  struct Damage {
    const char* what;
    const char* told;
    void (*apply)(const std::string& entry);
  };
  const Damage damages[] = {
      {"truncated", "truncated",
       [](const std::string& e) { fs::resize_file(e, fs::file_size(e) - 7); }},
      {"cut to its header", "truncated",
       [](const std::string& e) { fs::resize_file(e, 20); }},
      {"a byte changed", "checksum",
       [](const std::string& e) {
         std::string b = ReadFile(e);
         b[b.size() - 3] ^= 1;
         std::ofstream(e, std::ios::binary) << b;
       }},
      {"another entry's bytes", "another key",
       [](const std::string& e) {
         std::ofstream(e, std::ios::binary) << EncodeEntry(KeyOf("x"), "x");
       }},
      {"empty", "truncated",
       [](const std::string& e) { fs::resize_file(e, 0); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    said_.clear();
    Store s = Open();
    const Key key = KeyOf(d.what);
    Keep(s, key, "the right bytes");
    d.apply(s.EntryPath(key));
    tmp_.Write("out/x.svg", "before");
    EXPECT_FALSE(s.Fetch(key, out_ + "/x.svg"));
    EXPECT_EQ(ReadFile(out_ + "/x.svg"), "before") << "nothing wrong written";
    EXPECT_FALSE(fs::exists(s.EntryPath(key))) << "removed";
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_NE(said_[0].find("cache entry " + s.EntryPath(key) + " is damaged"),
              std::string::npos)
        << said_[0];
    EXPECT_NE(said_[0].find(d.told), std::string::npos) << said_[0];
    // The render that follows stores a sound one.
    Keep(s, key, "the right bytes");
    EXPECT_TRUE(s.Fetch(key, out_ + "/x.svg"));
    EXPECT_EQ(ReadFile(out_ + "/x.svg"), "the right bytes");
  }
  // A planted name that is not a file is no entry either.
  Store s = Open();
  const Key key = KeyOf("planted");
  fs::create_directories(s.EntryPath(key) + "/inside");
  said_.clear();
  EXPECT_FALSE(s.Fetch(key, out_ + "/p.svg"));
  EXPECT_FALSE(fs::exists(out_ + "/p.svg"));
  // It cannot be removed, and is not said to be.
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("it cannot be removed"), std::string::npos)
      << said_[0];
  EXPECT_EQ(said_[0].find("removed, rendering again"), std::string::npos)
      << said_[0];
}

TEST_F(CacheStore, GoesOnWhenItCannotWrite) {
  // A store below a file cannot be made, not even by root.
  store_ = tmp_.Write("file", "") + "/store";
  {
    Store s = Open();
    for (const char* doc : {"a", "b", "c"}) {
      EXPECT_FALSE(s.Fetch(KeyOf(doc), out_ + "/x.png"));
      Keep(s, KeyOf(doc), "bytes");
      EXPECT_FALSE(s.Fetch(KeyOf(doc), out_ + "/x.png"));
    }
    EXPECT_TRUE(s.FileHash(tmp_ / "rendered").value.size() == 64);
  }
  ASSERT_EQ(said_.size(), 1u) << "told once";
  EXPECT_NE(said_[0].find("cache " + store_ + ": mkdir"), std::string::npos)
      << said_[0];
  EXPECT_NE(said_[0].find("exporting without storing"), std::string::npos);

  // An output that cannot be written is a miss, told.
  store_ = tmp_ / "store";
  said_.clear();
  Store s = Open();
  Keep(s, KeyOf("a"), "bytes");
  EXPECT_FALSE(s.Fetch(KeyOf("a"), tmp_ / "missing/x.png"));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("cannot write the output"), std::string::npos);

  // One whose rename fails (a folder stands there) is named, not its
  // temporary, and leaves no temporary behind.
  said_.clear();
  fs::create_directories(out_ + "/folder.png");
  EXPECT_FALSE(s.Fetch(KeyOf("a"), out_ + "/folder.png"));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("write " + out_ + "/folder.png: "), std::string::npos)
      << said_[0];
  EXPECT_EQ(said_[0].find(".tmp"), std::string::npos) << said_[0];
  ExpectNoTemporaries(out_);
}

TEST_F(CacheStore, AStoreOthersMayWriteIsNotUsedUnlessShared) {
  const Key key = KeyOf("page");
  {
    Store s = Open();
    Keep(s, key, "kept bytes");
    ASSERT_TRUE(s.Fetch(key, out_ + "/a.svg"));
  }
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // -1: this user
    const char* told;
  };
  const bool root = geteuid() == 0;
  std::vector<Case> cases = {
      {"writable by all", 0777, static_cast<uid_t>(-1), "others may write it"},
      {"writable by another group", 0775, static_cast<uid_t>(-1),
       "others may write it"},
  };
  if (root) {
    cases.push_back({"another user's", 0755, 65534, "belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(store_.c_str(), c.mode), 0);
    const gid_t group = c.mode == 0775 ? 65534 : getegid();
    if (root) {
      ASSERT_EQ(chown(store_.c_str(), c.owner, group), 0);
    } else if (c.mode == 0775) {
      continue;  // only root can give the folder to another group
    }
    said_.clear();
    {
      Store s = Open();
      EXPECT_FALSE(s.Fetch(key, out_ + "/b.svg"));
      EXPECT_FALSE(fs::exists(out_ + "/b.svg")) << "nothing of it written";
      Keep(s, KeyOf("other"), "more");
      EXPECT_FALSE(fs::exists(s.EntryPath(KeyOf("other"))));
      EXPECT_FALSE(s.Fetch(key, out_ + "/b.svg"));
    }
    ASSERT_EQ(said_.size(), 1u) << "told once";
    EXPECT_NE(said_[0].find("cache " + store_ + " is not used"),
              std::string::npos)
        << said_[0];
    EXPECT_NE(said_[0].find(c.told), std::string::npos) << said_[0];
    EXPECT_NE(said_[0].find("PAGECAST_CACHE_SHARED=1"), std::string::npos);

    // Said to be shared, it is used.
    said_.clear();
    Store shared(
        store_, 0, [this](const std::string& m) { said_.push_back(m); }, true);
    EXPECT_TRUE(shared.Fetch(key, out_ + "/c.svg"));
    EXPECT_EQ(ReadFile(out_ + "/c.svg"), "kept bytes");
    EXPECT_TRUE(said_.empty()) << said_[0];
    if (root) {
      ASSERT_EQ(chown(store_.c_str(), 0, 0), 0);
    }
  }
}

TEST_F(CacheStore, AnEntryOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give an entry to another user";
  }
  Store s = Open();
  const Key key = KeyOf("page");
  Keep(s, key, "kept bytes");
  ASSERT_EQ(chown(s.EntryPath(key).c_str(), 65534, 65534), 0);
  EXPECT_FALSE(s.Fetch(key, out_ + "/a.svg"));
  EXPECT_FALSE(fs::exists(out_ + "/a.svg"));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("belongs to another user"), std::string::npos)
      << said_[0];
}

TEST_F(CacheStore, LinksInTheStoreAreNeverFollowed) {
  const Key key = KeyOf("page");
  const std::string hex = key.Hex();
  const std::string elsewhere = tmp_.Mkdir("elsewhere");
  // A sound entry for the key, kept outside the store.
  const std::string planted = EncodeEntry(key, "planted bytes");
  {
    Store s = Open();
    Keep(s, KeyOf("first"), "x");  // the store exists, with its counts
  }
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link for the first fan-out folder",
       [&] {
         fs::create_directories(elsewhere + "/" + hex.substr(2, 2));
         tmp_.Write("elsewhere/" + hex.substr(2, 2) + "/" + hex, planted);
         fs::create_symlink(elsewhere, store_ + "/" + hex.substr(0, 2));
       }},
      {"a link for the second fan-out folder",
       [&] {
         fs::create_directories(store_ + "/" + hex.substr(0, 2));
         tmp_.Write("elsewhere/" + hex, planted);
         fs::create_symlink(elsewhere, store_ + "/" + hex.substr(0, 2) + "/" +
                                           hex.substr(2, 2));
       }},
      {"a link for the entry",
       [&] {
         fs::create_directories(store_ + "/" + hex.substr(0, 2) + "/" +
                                hex.substr(2, 2));
         tmp_.Write("elsewhere/entry", planted);
         fs::create_symlink(elsewhere + "/entry",
                            store_ + "/" + hex.substr(0, 2) + "/" +
                                hex.substr(2, 2) + "/" + hex);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store_ + "/" + hex.substr(0, 2));
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.plant();
    std::vector<std::string> inside;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
      inside.push_back(e.path());
    }
    said_.clear();
    Store s = Open();
    // The planted entry is not read...
    EXPECT_FALSE(s.Fetch(key, out_ + "/a.svg"));
    EXPECT_FALSE(fs::exists(out_ + "/a.svg"));
    // ...and nothing is made through the link.
    Keep(s, key, "rendered bytes");
    std::vector<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
      after.push_back(e.path());
    }
    EXPECT_EQ(after, inside);
    EXPECT_FALSE(said_.empty());
  }
}

TEST_F(CacheStore, EvictsTheLeastRecentlyUsed) {
  const std::string content(1000, 'c');
  const uint64_t entrySize = kEntryHeader + content.size();
  // Four entries exceed this limit by 100 bytes. Eviction then aims at nine tenths of it, about
  // 3.6 entries, so dropping one is enough and three remain.
  Store s = Open(4 * entrySize - 100);  // room for three
  std::vector<Key> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(KeyOf("page " + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    Keep(s, keys[static_cast<size_t>(i)], content);
    // Set times replace the real ones, which could be equal for entries written in quick
    // succession and leave the order open.
    SetTime(s.EntryPath(keys[static_cast<size_t>(i)]), 1000 + i);
  }
  // Page 0, the oldest, is used again and so becomes the newest.
  EXPECT_TRUE(s.Fetch(keys[0], out_ + "/0.png"));
  // The order from oldest to newest is now 1, 2, 0, so page 1 must go when page 3 arrives.
  Keep(s, keys[3], content);
  EXPECT_TRUE(fs::exists(s.EntryPath(keys[0])));
  EXPECT_FALSE(fs::exists(s.EntryPath(keys[1]))) << "least recently used";
  EXPECT_TRUE(fs::exists(s.EntryPath(keys[2])));
  EXPECT_TRUE(fs::exists(s.EntryPath(keys[3]))) << "the new one stays";
  auto stats = s.ReadStats();
  EXPECT_EQ(stats.value.entries, 3u);
  EXPECT_EQ(stats.value.size, 3 * entrySize);
  EXPECT_EQ(stats.value.limit, 4 * entrySize - 100);

  // Down to nine tenths of the limit: more go when that takes more.
  Store small = Open(2 * entrySize);
  // With the new one there are four entries under a limit of two. The target is 1.8 entries, so
  // two would still be too many and a single one stays.
  Keep(small, KeyOf("page 9"), content);
  EXPECT_EQ(small.ReadStats().value.entries, 1u);
  // An output larger than the whole store is not kept.
  Store tiny = Open(100);
  Keep(tiny, KeyOf("big"), content);
  EXPECT_FALSE(fs::exists(tiny.EntryPath(KeyOf("big"))));
  EXPECT_TRUE(said_.empty());
}

TEST_F(CacheStore, ClearsWhatIsItsOwn) {
  Store s = Open();
  Keep(s, KeyOf("a"), "bytes");
  EXPECT_TRUE(s.Fetch(KeyOf("a"), out_ + "/a.png"));
  ASSERT_EQ(s.FileHash(tmp_ / "rendered").value.size(), 64u);
  s.Flush();
  tmp_.Write("store/README", "a file of the user's own");
  EXPECT_FALSE(s.Clear());
  EXPECT_FALSE(s.Fetch(KeyOf("a"), out_ + "/a.png"));
  EXPECT_EQ(ReadFile(store_ + "/README"), "a file of the user's own");
  EXPECT_EQ(fs::directory_iterator(store_)->path().filename(), "README");
  // The miss above is still held in s, as no Flush followed, so it does not show in these counts.
  // The values are unsigned, so a sum of 0 stands for four zeros.
  const Stats stats = s.ReadStats().value;
  EXPECT_EQ(stats.entries + stats.size + stats.hits + stats.misses, 0u);
}

TEST_F(CacheStore, RemembersAFilesHashBySizeAndTime) {
  const std::string program = tmp_.Write("drawio", "program one");
  SetTime(program, 5000);
  Store s = Open();
  auto h = s.FileHash(program);
  ASSERT_FALSE(h.err) << h.err.Text();
  EXPECT_EQ(h.value, HexOf(Sha256Of("program one")));
  // The same size and time: the remembered answer, without a read.
  tmp_.Write("drawio", "program two");
  // Both texts are 11 bytes long, so with the time put back nothing that FileHash compares has
  // changed and it gives the old hash. A time one second later makes it read the file again.
  SetTime(program, 5000);
  EXPECT_EQ(s.FileHash(program).value, HexOf(Sha256Of("program one")));
  SetTime(program, 5001);
  EXPECT_EQ(s.FileHash(program).value, HexOf(Sha256Of("program two")));
  EXPECT_TRUE(s.FileHash(tmp_ / "none").err);

  // Other facts are kept apart from the hash, and a failure is not kept.
  int asked = 0;
  auto release = [&]() -> drawio::Result<std::string> {
    return {"27.0." + std::to_string(++asked), {}};
  };
  auto failing = [&]() -> drawio::Result<std::string> {
    ++asked;
    return {{}, drawio::TextError("interrupted")};
  };
  // Both failures run the function, which shows that the first was not remembered; asked is then
  // 2. The release makes it 3 and gives "27.0.3", its repeat is answered from memory, and the name
  // "other" asks a fourth time.
  EXPECT_TRUE(s.Remember(program, "release", failing).err);
  EXPECT_TRUE(s.Remember(program, "release", failing).err);
  EXPECT_EQ(s.Remember(program, "release", release).value, "27.0.3");
  EXPECT_EQ(s.Remember(program, "release", release).value, "27.0.3");
  EXPECT_EQ(s.Remember(program, "other", release).value, "27.0.4");
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(s.FileHash(program).value, HexOf(Sha256Of("program two")));
  EXPECT_TRUE(said_.empty());
}

// A small web application: a page, a script and a nested image.
void WriteFolder(const TempDir& tmp, const std::string& rel) {
  tmp.Write(rel + "/export3.html", "<html>page</html>");
  tmp.Write(rel + "/js/app.min.js", "EditorUi.VERSION=\"14.6.12\"");
  tmp.Write(rel + "/img/a/b.png", "png bytes");
}

TEST_F(CacheStore, HashesAFolderByItsFilesPathsAndBytes) {
  WriteFolder(tmp_, "base");
  auto base = FolderContentHash(tmp_ / "base");
  ASSERT_FALSE(base.err) << base.err.Text();

  // The same files elsewhere, written later: the same hash.
  WriteFolder(tmp_, "copy");
  SetTime(tmp_ / "copy/js/app.min.js", 7000);
  EXPECT_EQ(FolderContentHash(tmp_ / "copy").value, base.value);

  struct Edit {
    const char* what;
    std::function<void(const std::string&)> apply;  // to the folder's name
  };
  // The last two edits are the hardest to notice. An empty file adds no bytes, so only its path
  // can show. In the last, the page and the script joined together still read the same, and only
  // the boundary between them has moved.
  const std::vector<Edit> edits = {
      {"one byte of a nested file",
       [&](const std::string& d) {
         tmp_.Write(d + "/img/a/b.png", "png bytez");
       }},
      {"a file renamed",
       [&](const std::string& d) {
         fs::rename(tmp_ / (d + "/export3.html"), tmp_ / (d + "/export4.html"));
       }},
      {"a file moved into another folder",
       [&](const std::string& d) {
         fs::rename(tmp_ / (d + "/img/a/b.png"), tmp_ / (d + "/img/b.png"));
       }},
      {"an empty file added",
       [&](const std::string& d) { tmp_.Write(d + "/js/empty.js", ""); }},
      {"bytes moved from one file to the next",
       [&](const std::string& d) {
         tmp_.Write(d + "/export3.html", "<html>page</html>EditorUi");
         tmp_.Write(d + "/js/app.min.js", ".VERSION=\"14.6.12\"");
       }},
  };
  int n = 0;
  for (const Edit& e : edits) {
    const std::string rel = "edit" + std::to_string(n++);
    WriteFolder(tmp_, rel);
    e.apply(rel);
    auto h = FolderContentHash(tmp_ / rel);
    ASSERT_FALSE(h.err) << e.what << ": " << h.err.Text();
    EXPECT_NE(h.value, base.value) << e.what;
  }
  EXPECT_TRUE(FolderContentHash(tmp_ / "none").err);
}

TEST_F(CacheStore, FollowsLinksAsTheBrowserDoesAndStopsAtLoops) {
  // The web application's scripts are a link to a folder elsewhere, and a
  // link inside leads back to the top.
  tmp_.Write("webapp/export3.html", "<html>page</html>");
  tmp_.Write("shared/js/app.min.js", "one");
  // The target comes first and the link second. webapp/js leads to shared/js, whose up leads back
  // to webapp, so a walk that followed links without noting where it had been would go round
  // through webapp/js/up/js/up.
  fs::create_directory_symlink(tmp_ / "shared/js", tmp_ / "webapp/js");
  fs::create_directory_symlink(tmp_ / "webapp", tmp_ / "shared/js/up");
  const std::string dir = tmp_ / "webapp";
  auto before = FolderContentHash(dir);
  ASSERT_FALSE(before.err) << before.err.Text();
  auto stamp = FolderStamp(dir);
  ASSERT_FALSE(stamp.err) << stamp.err.Text();
  tmp_.Write("shared/js/app.min.js", "two");
  EXPECT_NE(FolderContentHash(dir).value, before.value);
  EXPECT_NE(FolderStamp(dir).value, stamp.value);
}

TEST_F(CacheStore, TheFolderStampSeesEveryNameAndTheFilesAPageLoads) {
  struct Edit {
    const char* what;
    std::function<void(const std::string&)> apply;
    bool seen;
  };
  const std::vector<Edit> edits = {
      {"the page rewritten in place",
       [&](const std::string& d) {
         tmp_.Write(d + "/export3.html", "<html>PAGE</html>");
       },
       true},
      {"a script rewritten in place",
       [&](const std::string& d) {
         tmp_.Write(d + "/js/app.min.js", "EditorUi.VERSION=\"14.6.13\"");
       },
       true},
      {"a deep file added",
       [&](const std::string& d) { tmp_.Write(d + "/img/a/c.png", "c"); },
       true},
      {"a deep file removed",
       [&](const std::string& d) { fs::remove(tmp_ / (d + "/img/a/b.png")); },
       true},
      {"a deep file renamed",
       [&](const std::string& d) {
         fs::rename(tmp_ / (d + "/img/a/b.png"), tmp_ / (d + "/img/a/d.png"));
       },
       true},
      // The price of a stat per folder, not per file: an image rewritten
      // under its own name keeps the stamp.
      {"a deep file rewritten in place",
       [&](const std::string& d) {
         tmp_.Write(d + "/img/a/b.png", "PNG bytes");
       },
       false},
  };
  int n = 0;
  for (const Edit& e : edits) {
    const std::string rel = "stamp" + std::to_string(n++);
    WriteFolder(tmp_, rel);
    auto before = FolderStamp(tmp_ / rel);
    ASSERT_FALSE(before.err) << e.what << ": " << before.err.Text();
    // The stamp from the listed entries' stats alone sees the same.
    auto listed = ListStampedEntries(tmp_ / rel);
    ASSERT_FALSE(listed.err) << e.what << ": " << listed.err.Text();
    EXPECT_EQ(EntryStatuses(tmp_ / rel, listed.value.paths),
              listed.value.statuses)
        << e.what << ": nothing changed yet";
    EXPECT_EQ(PathsOfStatuses(listed.value.statuses), listed.value.paths);
    e.apply(rel);
    auto after = FolderStamp(tmp_ / rel);
    ASSERT_FALSE(after.err) << e.what << ": " << after.err.Text();
    EXPECT_EQ(after.value != before.value, e.seen) << e.what;
    EXPECT_EQ(
        EntryStatuses(tmp_ / rel, listed.value.paths) != listed.value.statuses,
        e.seen)
        << e.what << " (from the listed entries)";
  }
}

TEST_F(CacheStore, TheListedEntriesAreEveryFolderLinkAndFileAPageLoads) {
  WriteFolder(tmp_, "webapp");
  tmp_.Write("shared/lib/x.js", "x");
  fs::create_directory_symlink(tmp_ / "shared", tmp_ / "webapp/img/shared");
  auto listed = ListStampedEntries(tmp_ / "webapp");
  ASSERT_FALSE(listed.err) << listed.err.Text();
  // Deep files (img/a/b.png, img/shared/lib/x.js) count by their folders.
  EXPECT_EQ(
      listed.value.paths,
      (std::vector<std::string>{"export3.html", "img", "img/a", "img/shared",
                                "img/shared/lib", "js", "js/app.min.js"}));
  // A folder behind a link is the link's target: a file added there
  // changes the stamp.
  tmp_.Write("shared/lib/y.js", "y");
  EXPECT_NE(EntryStatuses(tmp_ / "webapp", listed.value.paths),
            listed.value.statuses);
  // The folder gone: statuses all the same, other ones.
  fs::remove_all(tmp_ / "webapp");
  const std::string gone = EntryStatuses(tmp_ / "webapp", listed.value.paths);
  EXPECT_NE(gone, listed.value.statuses);
  EXPECT_TRUE(ListStampedEntries(tmp_ / "webapp").err);
  // What is not in the form a walk gives has no paths.
  using namespace std::string_literals;
  for (const std::string& bad :
       {""s, "js\0s"s, "\0s"s + std::string(64, 'x') + "../x\0g12345678"s,
        "\0s"s + std::string(64, 'x') + "/etc\0g12345678"s, "\0g1234567"s}) {
    EXPECT_FALSE(PathsOfStatuses(bad)) << bad;
  }
}

TEST_F(CacheStore, RemembersAFolderHashUntilAFileChanges) {
  WriteFolder(tmp_, "webapp");
  const std::string dir = tmp_ / "webapp";
  Store s = Open();
  auto first = s.FolderHash(dir);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value, FolderContentHash(dir).value);
  auto stamp = FolderStamp(dir);
  ASSERT_FALSE(stamp.err);
  EXPECT_EQ(FolderStamp(dir).value, stamp.value) << "nothing changed";
  EXPECT_EQ(s.FolderHash(dir).value, first.value);

  // Rewritten in place with the same size and its old modification time,
  // as an unpacker that sets fixed times does: the status change time
  // still tells, and the hash follows the new bytes.
  struct stat before {};
  ASSERT_EQ(stat((dir + "/js/app.min.js").c_str(), &before), 0);
  tmp_.Write("webapp/js/app.min.js", "EditorUi.VERSION=\"14.6.13\"");
  // utimensat takes the access time first. It can set these two but not the status change time,
  // which the system moves on at the write and at this call.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/js/app.min.js").c_str(), times, 0), 0);
  EXPECT_NE(FolderStamp(dir).value, stamp.value);
  auto second = s.FolderHash(dir);
  ASSERT_FALSE(second.err);
  EXPECT_NE(second.value, first.value);
  EXPECT_EQ(second.value, FolderContentHash(dir).value);
  EXPECT_TRUE(s.FolderHash(tmp_ / "none").err);
  EXPECT_TRUE(said_.empty());
}

TEST_F(CacheStore, AFolderHashSeesChangesInFoldersMadeAfterItWasKept) {
  WriteFolder(tmp_, "webapp");
  const std::string dir = tmp_ / "webapp";
  Store s = Open();
  auto first = s.FolderHash(dir);
  ASSERT_FALSE(first.err) << first.err.Text();
  // A folder added deep down, then a file added in it: the second change
  // is seen only if the first one listed the new folder.
  tmp_.Write("webapp/img/new/c.png", "c");
  auto second = s.FolderHash(dir);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_NE(second.value, first.value);
  tmp_.Write("webapp/img/new/d.png", "d");
  auto third = s.FolderHash(dir);
  ASSERT_FALSE(third.err) << third.err.Text();
  EXPECT_NE(third.value, second.value);
  EXPECT_EQ(third.value, FolderContentHash(dir).value);
  EXPECT_EQ(s.FolderHash(dir).value, third.value) << "nothing changed";
  EXPECT_TRUE(said_.empty());
}

TEST_F(CacheStore, AFolderHashWalksAgainPastADamagedListOfEntries) {
  WriteFolder(tmp_, "webapp");
  const std::string dir = tmp_ / "webapp";
  Store s = Open();
  auto first = s.FolderHash(dir);
  ASSERT_FALSE(first.err) << first.err.Text();
  // The kept entries, found by their head, cut short, naming a path out
  // of the folder, or with a stamp that is not one: none is trusted, and
  // a file added in img/a is still seen.
  std::string memo;
  const std::string head = "folder stamped\n" + dir + "\n";
  for (const auto& e : fs::directory_iterator(fs::path(store_) / "identity")) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.rfind(head, 0) == 0) {
      memo = e.path();
    }
  }
  ASSERT_FALSE(memo.empty()) << "no entries kept";
  const std::vector<std::function<void(std::string&)>> damages = {
      [](std::string& t) { t.resize(t.size() - 3); },
      [](std::string& t) { t.replace(t.find("img/a"), 5, "../.."); },
      [&](std::string& t) { t.replace(head.size(), 4, "zzzz"); },
  };
  int n = 0;
  for (const auto& damage : damages) {
    std::ifstream in(memo, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    damage(text);
    std::ofstream(memo, std::ios::binary | std::ios::trunc) << text;
    tmp_.Write("webapp/img/a/n" + std::to_string(n) + ".png", "n");
    auto now = s.FolderHash(dir);
    ASSERT_FALSE(now.err) << now.err.Text();
    EXPECT_EQ(now.value, FolderContentHash(dir).value) << "damage " << n;
    ++n;
  }
  EXPECT_TRUE(said_.empty());
}

TEST_F(CacheStore, ProgramsShareOneStore) {
  // Eight processes look up and fill the same twelve keys at once; each
  // checks every hit's bytes. No hit is wrong, no count is lost.
  constexpr int kProcesses = 8;
  constexpr int kRounds = 60;
  // The twelve contents run from 2000 to 7500 bytes, 57000 in all, against a limit of 40000, so
  // entries are evicted while other processes look them up. Length and letter both depend on k,
  // which makes a mixed-up hit visible.
  auto contentOf = [](int k) {
    return std::string(static_cast<size_t>(2000 + 500 * k),
                       static_cast<char>('a' + k));
  };
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Wrong hits and messages both count, and the exit status carries the verdict, since a
      // failed EXPECT in a child would not reach the parent.
      int bad = 0;
      {
        // The block around the store ends its life before _exit, which runs no destructors. The
        // counts it still holds would otherwise be lost.
        Store s(store_, 40000, [&](const std::string&) { ++bad; });
        const std::string mine = out_ + "/p" + std::to_string(p);
        for (int i = 0; i < kRounds; ++i) {
          // 7 and 12 share no factor, so twelve rounds visit all twelve keys and sixty visit them
          // five times over. p shifts the start: process 0 takes 0, 7, 2 and process 1 takes 1, 8,
          // 3.
          const int k = (i * 7 + p) % 12;
          const Key key = KeyOf("page " + std::to_string(k));
          if (s.Fetch(key, mine)) {
            bad += ReadFile(mine) != contentOf(k);
          } else {
            const std::string rendered = mine + ".rendered";
            std::ofstream(rendered, std::ios::binary) << contentOf(k);
            s.Put(key, rendered);
          }
        }
      }
      _exit(bad == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a wrong hit or a message in " << pid;
  }
  Store s = Open(40000);
  const Stats stats = s.ReadStats().value;
  // A round makes one lookup, so 8 times 60 gives 480. A smaller sum would mean that one process
  // overwrote another's counts.
  EXPECT_EQ(stats.hits + stats.misses,
            static_cast<uint64_t>(kProcesses * kRounds));
  EXPECT_GT(stats.hits, 0u);
  EXPECT_LE(stats.size, 40000u);
  ExpectNoTemporaries(store_);
}

}  // namespace
}  // namespace pagecast::cache
