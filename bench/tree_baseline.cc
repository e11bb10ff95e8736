// The physical limit of the tree figure: a plain walk that lists each
// folder, sorts its names, and opens, reads and closes every file.
//
//   tree_baseline DIR

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

long Walk(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return 0;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      entries.emplace_back(name, e->d_type == DT_DIR);
    }
  }
  closedir(d);
  std::sort(entries.begin(), entries.end());
  long bytes = 0;
  char buf[4096];
  for (const auto& [name, isDir] : entries) {
    const std::string path = dir + "/" + name;
    if (isDir) {
      bytes += Walk(path);
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      bytes += n;
    }
    close(fd);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tree_baseline DIR\n");
    return 2;
  }
  return Walk(argv[1]) >= 0 ? 0 : 1;
}
