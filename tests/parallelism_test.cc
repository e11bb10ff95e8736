// How many jobs run at once: the CPUs of the affinity mask, lowered by the
// cgroup's CPU limit (v2 along the whole path, v1 where it is mounted) and
// by the memory left; read from fake /proc and /sys/fs/cgroup trees, and
// end to end under taskset through pagecast-plan's manifest.

#include "cli/parallelism.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

class ParallelismTest : public testing::BinaryTest {
 protected:
  // A fake tree of `files` (paths below it: proc/..., cgroup/...), read as
  // a process of `cpus` in its affinity mask.
  cli::SystemFiles Tree(const Files& files, size_t cpus = 8) const {
    const std::string root = tmp_.Mkdir("sys" + std::to_string(++trees_));
    for (const auto& [path, content] : files) {
      const fs::path file = fs::path(root) / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }
    fs::create_directories(root + "/proc/self");
    fs::create_directories(root + "/cgroup");
    return {root + "/proc", root + "/cgroup", cpus};
  }
  mutable int trees_ = 0;
};

TEST_F(ParallelismTest, TheCgroupsCpuLimitLowersTheAffinityCount) {
  struct Case {
    const char* what;
    Files files;
    size_t cpus;
  };
  const std::vector<Case> cases = {
      {"no cgroup at all", {}, 8},
      {"v2, no limit",
       {{"proc/self/cgroup", "0::/a\n"}, {"cgroup/a/cpu.max", "max 100000\n"}},
       8},
      {"v2, 1.5 CPUs rounds up",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"cgroup/a/b/cpu.max", "150000 100000\n"}},
       2},
      {"v2, a parent's limit holds for its children",
       {{"proc/self/cgroup", "0::/a/b/\n"},
        {"cgroup/a/b/cpu.max", "max 100000\n"},
        {"cgroup/a/cpu.max", "300000 100000\n"},
        {"cgroup/cpu.max", "500000 100000\n"}},
       3},
      {"v2 in a container: the namespace's root",
       {{"proc/self/cgroup", "0::/\n"}, {"cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a limit above the affinity count",
       {{"proc/self/cgroup", "0::/a\n"},
        {"cgroup/a/cpu.max", "1600000 100000\n"}},
       8},
      {"v2, a file that is not a limit",
       {{"proc/self/cgroup", "0::/a\n"}, {"cgroup/a/cpu.max", "junk\n"}},
       8},
      {"v2, a path that leaves the mount reads the root",
       {{"proc/self/cgroup", "0::/../x\n"},
        {"cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v1, cpu and cpuacct together",
       {{"proc/self/cgroup",
         "5:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n0::/\n"},
        {"cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "50000\n"},
        {"cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, the container's own mount",
       {{"proc/self/cgroup", "4:cpu:/docker/x\n"},
        {"cgroup/cpu/cpu.cfs_quota_us", "400000\n"},
        {"cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1, no quota (-1)",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::UsableCpus(Tree(c.files)), c.cpus) << c.what;
  }
}

TEST_F(ParallelismTest, JobsAreBoundedByTheMemoryLeft) {
  const Files machine = {{"proc/meminfo",
                          "MemTotal:       16777216 kB\n"
                          "MemAvailable:    8388608 kB\n"}};
  // 8 GiB available: 8 CPUs of 512 MiB each fit, 1 GiB each: 8; 2 GiB: 4.
  EXPECT_EQ(cli::ParallelJobs(512ULL << 20, Tree(machine)), 8u);
  EXPECT_EQ(cli::ParallelJobs(2ULL << 30, Tree(machine)), 4u);
  // The cgroup leaves 1 GiB of its 3 GiB.
  Files limited = machine;
  limited.insert(limited.end(), {{"proc/self/cgroup", "0::/a\n"},
                                 {"cgroup/a/memory.max", "3221225472\n"},
                                 {"cgroup/a/memory.current", "2147483648\n"}});
  EXPECT_EQ(cli::AvailableMemory(Tree(limited)), 1ULL << 30);
  EXPECT_EQ(cli::ParallelJobs(512ULL << 20, Tree(limited)), 2u);
  // Used past its limit, or nothing known: still one job.
  limited.push_back({"cgroup/a/memory.current", "4294967296\n"});
  EXPECT_EQ(cli::ParallelJobs(512ULL << 20, Tree(limited)), 1u);
  EXPECT_EQ(cli::ParallelJobs(512ULL << 20, Tree({}, 3)), 3u);
}

TEST_F(ParallelismTest, TheManifestsPoolFollowsTaskset) {
  if (!fs::exists("/usr/bin/taskset")) {
    GTEST_SKIP() << "taskset is not installed (Debian package util-linux)";
  }
  Write("a.drawio", Doc({"P"}));
  auto depth = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                {PAGECAST_PLAN, "-manifest", "build.ninja", "a.drawio"});
    const testing::ProcessResult r = RunIn(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string manifest = testing::ReadFile(work_ + "/build.ninja");
    const size_t at = manifest.find("pool drawio\n  depth = ");
    return at == std::string::npos
               ? std::string("no pool")
               : manifest.substr(at + 22,
                                 manifest.find('\n', at + 22) - at - 22);
  };
  EXPECT_EQ(depth({"/usr/bin/taskset", "-c", "0"}), "1");
  if (cli::UsableCpus() >= 2 && cli::AvailableMemory() >= (2ULL << 30)) {
    EXPECT_EQ(depth({"/usr/bin/taskset", "-c", "0,1"}), "2");
  }
}

}  // namespace
}  // namespace pagecast
