/*
 * Runs the folder and file helpers on a real temporary tree and checks both their results and
 * their exact error texts. The fixture enters a new temporary folder before each test and returns
 * afterwards, so calls can use short relative names and the expected messages hold no varying
 * prefix. The working directory belongs to the whole process, so these tests must not run in
 * parallel threads.
 */
#include "drawio/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::OpenDescriptors;
using testing::TempDir;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  }
  // Runs before `tmp_` is destroyed, so the process has left the folder by then.
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_), 0); }

  TempDir tmp_;
  char oldCwd_[4096] = {};
};

TEST_F(FileSystemTest, MakeDirsLikeMkdirP) {
  EXPECT_FALSE(MakeDirs(tmp_ / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "a/b/c"));
  EXPECT_FALSE(MakeDirs(tmp_ / "a/b"));
  EXPECT_FALSE(MakeDirs("rel/x"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "rel/x"));
  tmp_.Write("file", "");
  EXPECT_EQ(MakeDirs("file").Text(), "mkdir file: not a directory");
  // The error names the component that blocks the path, "file", not the whole path asked for.
  EXPECT_EQ(MakeDirs("file/sub/deeper").Text(), "mkdir file: not a directory");
}

TEST_F(FileSystemTest, NoDescriptorOutlivesACall) {
  tmp_.Write("d/a.drawio", "<mxfile/>");
  tmp_.Mkdir("d/sub");
  // Counted after the setup, so only descriptors left by the loop can change the total; failing
  // calls are included in each round.
  const int before = OpenDescriptors();
  for (int i = 0; i < 50; ++i) {
    auto [entries, err] = ReadOsDir("d");
    ASSERT_FALSE(err);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(ReadOsDir("d/a.drawio").err);  // not a folder
    auto [file, openErr] = OpenOsFile("d/a.drawio");
    ASSERT_FALSE(openErr);
    EXPECT_FALSE(file->Close());
    EXPECT_TRUE(OpenOsFile("d/missing").err);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileSystemTest, StatusFollowsLinksAndNamesTheFolder) {
  tmp_.Mkdir("out");
  std::filesystem::create_directory_symlink("out", tmp_ / "link");
  const auto [a, errA] = StatOsPath("out");
  // Another spelling of the same folder, through the link, so SameFile cannot pass by comparing
  // names.
  const auto [b, errB] = StatOsPath("./link/");
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  EXPECT_TRUE(a.IsDir && b.IsDir);
  EXPECT_TRUE(a.SameFile(b));
  EXPECT_EQ(StatOsPath("missing").err.Text(),
            "stat missing: no such file or directory");
}

TEST_F(FileSystemTest, APrivateFolderIsTheUsersOwnAndClosedToOthers) {
  // Missing: made, for the user alone.
  EXPECT_FALSE(PrivateFolder("mine"));
  struct stat st {};
  ASSERT_EQ(::lstat("mine", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(PrivateFolder("mine")) << "an existing one is taken";

  tmp_.Write("file", "");
  // The umask affects the mode given here, so chmod then fixes it at 0755.
  std::filesystem::create_directory("open");
  ::chmod("open", 0755);
  // The target was accepted above, so only the link itself can be the reason for refusal.
  std::filesystem::create_directory_symlink("mine", "link");
  const struct {
    const char* path;
    const char* text;
  } refused[] = {
      {"file", "use file: not a folder"},
      {"link", "use link: not a folder"},
      {"open", "use open: others may enter it"},
      {"missing/sub", "mkdir missing/sub: no such file or directory"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(PrivateFolder(c.path).Text(), c.text);
  }
  // Giving a folder to another user needs root; mode 0700 leaves ownership as the only objection.
  if (::geteuid() == 0) {
    std::filesystem::create_directory("theirs");
    ::chmod("theirs", 0700);
    ASSERT_EQ(::chown("theirs", 65534, 65534), 0);
    EXPECT_EQ(PrivateFolder("theirs").Text(),
              "use theirs: it belongs to another user");
  }
}

}  // namespace
}  // namespace pagecast::drawio
