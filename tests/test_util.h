#pragma once

// Helpers shared by the tests: temporary folders, in-memory streams and
// folders for the engine's hooks, and the records of the stand-in draw.io.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drawio/export.h"
#include "drawio/file_system.h"
#include "drawio/options.h"
#include "drawio/path.h"

namespace pagecast::testing {

// A fresh folder under $TMPDIR, removed afterwards unless the test failed.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/pagecast-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() {
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

  // Writes `content` to `rel`, creating the folders on the way.
  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Mkdir(const std::string& rel) const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// How many descriptors this process holds open.
inline int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    n += e->d_name[0] != '.';
  }
  ::closedir(d);
  return n - 1;  // the listing's own
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stream over a text, handing out at most `chunk` bytes per read, and
// failing with `failure` once the text is used up, if one is given.
class StringReader final : public drawio::Reader {
 public:
  explicit StringReader(std::string text, size_t chunk = SIZE_MAX,
                        drawio::Error failure = {})
      : text_(std::move(text)), chunk_(chunk), failure_(std::move(failure)) {}

  // Makes the first read hand out at most n bytes, so that the rest of the
  // text lies at that offset against the reader's buffer.
  void FirstRead(size_t n) { first_ = n; }

  drawio::ReadResult Read(std::span<char> buf) override {
    ++reads;
    maxRequest = std::max(maxRequest, buf.size());
    if (pos_ == text_.size()) {
      return {0, failure_};
    }
    const size_t limit = reads == 1 ? std::min(chunk_, first_) : chunk_;
    const size_t n = std::min({buf.size(), limit, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, drawio::Error()};
  }
  drawio::Error Close() override {
    closed = true;
    return drawio::Error();
  }

  size_t consumed() const { return pos_; }
  size_t reads = 0;
  size_t maxRequest = 0;
  bool closed = false;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t chunk_;
  size_t first_ = SIZE_MAX;
  drawio::Error failure_;
};

// An in-memory tree for the openFile and readDir hooks. Paths are the texts
// the exporter asks for; folders list their entries in the order given.
class MemFs {
 public:
  void File(const std::string& path, std::string content) {
    files_[path] = std::move(content);
  }
  void Dir(const std::string& path, std::vector<drawio::DirEntry> entries) {
    dirs_[path] = std::move(entries);
  }
  void FailOpen(const std::string& path, drawio::Error err) {
    openErrors_[path] = std::move(err);
  }
  void FailList(const std::string& path, drawio::Error err) {
    listErrors_[path] = std::move(err);
  }
  // Makes `path` another name of the folder `target`, as a link would.
  void Alias(const std::string& path, const std::string& target) {
    aliases_[path] = target;
  }

  // The status query over the same tree: paths are cleaned, aliases
  // followed, and each folder has an inode of its own.
  void InstallStat(drawio::Exporter& ex) {
    ex.statPath =
        [this](const std::string& path) -> drawio::Result<drawio::FileStatus> {
      statted.push_back(path);
      std::string p = drawio::CleanPath(path);
      if (auto it = aliases_.find(p); it != aliases_.end()) {
        p = it->second;
      }
      if (auto it = dirs_.find(p); it != dirs_.end()) {
        const auto ino =
            static_cast<ino_t>(1 + std::distance(dirs_.begin(), it));
        return {{true, 1, ino}, drawio::Error()};
      }
      if (files_.count(p) != 0) {
        return {{false, 2, 0}, drawio::Error()};
      }
      return {{}, drawio::PathError("stat", path, ENOENT)};
    };
  }

  void Install(drawio::Options& opts) {
    opts.openFile = [this](const std::string& path)
        -> drawio::Result<std::unique_ptr<drawio::Reader>> {
      opened.push_back(path);
      if (auto it = openErrors_.find(path); it != openErrors_.end()) {
        return {nullptr, it->second};
      }
      auto it = files_.find(path);
      if (it == files_.end()) {
        return {nullptr, drawio::PathError("open", path, ENOENT)};
      }
      ++open_;
      maxOpen = std::max(maxOpen, open_);
      return {std::make_unique<Tracked>(this, it->second), drawio::Error()};
    };
    opts.readDir = [this](const std::string& path)
        -> drawio::Result<std::vector<drawio::DirEntry>> {
      listed.push_back(path);
      if (auto it = listErrors_.find(path); it != listErrors_.end()) {
        return {{}, it->second};
      }
      auto it = dirs_.find(path);
      if (it == dirs_.end()) {
        return {{}, drawio::PathError("open", path, ENOENT)};
      }
      return {it->second, drawio::Error()};
    };
  }

  std::vector<std::string> opened;
  std::vector<std::string> listed;
  std::vector<std::string> statted;
  int maxOpen = 0;
  int open() const { return open_; }

 private:
  class Tracked final : public drawio::Reader {
   public:
    Tracked(MemFs* fs, std::string text) : fs_(fs), inner_(std::move(text)) {}
    ~Tracked() override {
      if (!closed_) {
        --fs_->open_;
      }
    }
    drawio::ReadResult Read(std::span<char> buf) override {
      return inner_.Read(buf);
    }
    drawio::Error Close() override {
      if (!closed_) {
        closed_ = true;
        --fs_->open_;
      }
      return drawio::Error();
    }

   private:
    MemFs* fs_;
    StringReader inner_;
    bool closed_ = false;
  };

  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<drawio::DirEntry>> dirs_;
  std::map<std::string, drawio::Error> openErrors_;
  std::map<std::string, drawio::Error> listErrors_;
  std::map<std::string, std::string> aliases_;
  int open_ = 0;
};

// A diagram file with one page of each name, in order.
inline std::string DiagramDoc(const std::vector<std::string>& pages) {
  std::string d = "<mxfile>";
  for (const std::string& p : pages) {
    d += "<diagram name=\"" + p + "\">x</diagram>";
  }
  return d + "</mxfile>";
}

// The argument vectors the stand-in draw.io recorded in `log`, in run order.
inline std::vector<std::vector<std::string>> ReadRecords(
    const std::string& log) {
  const std::string data = ReadFile(log);
  std::vector<std::vector<std::string>> records;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nul = data.find('\0', pos);
    const size_t count = std::stoul(data.substr(pos, nul - pos));
    pos = nul + 1;
    std::vector<std::string> argv;
    for (size_t i = 0; i < count; ++i) {
      const size_t end = data.find('\0', pos);
      argv.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    records.push_back(std::move(argv));
  }
  return records;
}

// An Electron .asar archive: the header around the index `json`, followed
// by `data`, the files' bytes.
inline std::string AsarBytes(std::string json, const std::string& data) {
  auto le32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) {
      b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return b;
  };
  const auto jsonSize = static_cast<uint32_t>(json.size());
  json.resize((json.size() + 3) / 4 * 4, '\0');
  const auto headerSize = static_cast<uint32_t>(8 + json.size());
  return le32(4) + le32(headerSize) + le32(headerSize - 4) + le32(jsonSize) +
         json + data;
}

// An Electron .asar archive holding one file, `name`, described by the
// header entry `entry` (JSON), followed by `data`.
inline std::string AsarArchive(const std::string& name,
                               const std::string& entry,
                               const std::string& data) {
  return AsarBytes(R"({"files":{")" + name + R"(":)" + entry + "}}", data);
}

// The app.asar of an installed draw.io, its package.json the text
// `package`.
inline std::string AsarWithPackage(const std::string& package) {
  return AsarArchive(
      "package.json",
      R"({"size":)" + std::to_string(package.size()) + R"(,"offset":"0"})",
      package);
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      old_ = old;
      hadOld_ = true;
    }
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace pagecast::testing
