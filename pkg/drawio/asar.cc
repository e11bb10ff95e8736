#include "drawio/asar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

namespace pagecast::drawio {
namespace {

// The header's fixed part: the word 4, the header block's size, the block's
// payload size and the index's length.
constexpr size_t kFixedHeader = 16;

// JSON nesting allowed: two levels per folder ("files", then the entry),
// and some room for what an entry carries besides (integrity records).
constexpr int kMaxJsonDepth = 2 * kAsarMaxDepth + 8;

// The longest name a Linux file system takes.
constexpr size_t kMaxName = 255;

uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

Error NotAnArchive(const std::string& why) {
  return TextError("not an asar archive: " + why);
}

// Where the index and the files' bytes lie, once the fixed part has been
// checked against the file's size.
struct Layout {
  uint64_t indexSize = 0;  // JSON bytes from kFixedHeader on
  uint64_t dataStart = 0;  // where offset 0 of an entry lies
};

Result<Layout> CheckHeader(std::string_view head, uint64_t fileSize) {
  if (head.size() < kFixedHeader || fileSize < kFixedHeader) {
    return {{}, NotAnArchive("shorter than its 16-byte header")};
  }
  if (Le32(head, 0) != 4) {
    return {{},
            NotAnArchive("its first word is " + std::to_string(Le32(head, 0)) +
                         ", not 4")};
  }
  // Every sum below is taken in 64 bits from 32-bit words: none can wrap.
  const uint64_t headerSize = Le32(head, 4);
  const uint64_t payloadSize = Le32(head, 8);
  const uint64_t indexSize = Le32(head, 12);
  if (headerSize > kAsarMaxHeader) {
    return {{},
            NotAnArchive("a header of " + std::to_string(headerSize) +
                         " bytes is larger than 64 MiB")};
  }
  if (8 + headerSize > fileSize) {
    return {{},
            NotAnArchive("a header of " + std::to_string(headerSize) +
                         " bytes runs past the end of the " +
                         std::to_string(fileSize) + "-byte file")};
  }
  if (payloadSize + 4 > headerSize || indexSize + 4 > payloadSize) {
    return {{},
            NotAnArchive("an index of " + std::to_string(indexSize) +
                         " bytes does not fit a header of " +
                         std::to_string(headerSize) + " bytes")};
  }
  return {{indexSize, 8 + headerSize}, {}};
}

// Why `name` cannot be one step of a path below the archive's root, or
// empty when it can.
std::string BadName(const std::string& name) {
  if (name.empty()) {
    return "an empty name";
  }
  if (name == "." || name == "..") {
    return "the name \"" + name + "\"";
  }
  if (name.find('/') != std::string::npos) {
    return "a name with a slash";
  }
  if (name.find('\0') != std::string::npos) {
    return "a name with a NUL byte";
  }
  if (name.size() > kMaxName) {
    return "a name longer than 255 bytes";
  }
  return "";
}

// Reads the index as a stream of JSON events, so that no document is built
// and nothing is allocated beyond the entries themselves:
//   {"files": {NAME: ENTRY, ...}, ...}
//   ENTRY = {"files": {...}}                          a folder
//         | {"offset": "N", "size": N, ...}           a file
//         | {"size": N, "unpacked": true, ...}        a file kept outside
//         | {"link": "..."}                           a link, not listed
// Keys an entry may carry besides ("executable", "integrity") are passed
// over.
class IndexReader {
 public:
  using json = nlohmann::json;

  // `dataStart`: where the files' bytes begin; `dataSize`: how many follow.
  IndexReader(uint64_t dataStart, uint64_t dataSize)
      : dataStart_(dataStart), dataSize_(dataSize) {}

  bool null() { return Scalar(); }
  bool boolean(bool v) {
    if (Frame* f = EntryKey("unpacked")) {
      f->unpacked = v;
      return true;
    }
    return Scalar();
  }
  bool number_integer(json::number_integer_t /*v*/) {
    if (EntryKey("size") != nullptr) {
      return Fail("its size is negative");
    }
    return Scalar();
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (Frame* f = EntryKey("size")) {
      f->hasSize = true;
      f->size = v;
      return true;
    }
    return Scalar();
  }
  bool number_float(json::number_float_t /*v*/, const json::string_t& /*s*/) {
    if (EntryKey("size") != nullptr) {
      return Fail("its size is not a whole number");
    }
    return Scalar();
  }
  bool string(json::string_t& v) {
    if (Frame* f = EntryKey("offset")) {
      f->hasOffset = true;
      return ParseOffset(v, &f->offset);
    }
    if (Frame* f = EntryKey("link")) {
      f->link = true;
      return true;
    }
    return Scalar();
  }
  bool binary(json::binary_t& /*v*/) { return Scalar(); }

  bool start_object(size_t /*n*/) { return Open(true); }
  bool start_array(size_t /*n*/) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    f.key = k;
    if (f.kind == Kind::kNames && !f.names.insert(k).second) {
      return Fail("the name \"" + k + "\" is given twice in one folder");
    }
    return true;
  }

  bool parse_error(size_t at, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*e*/) {
    if (why_.empty()) {
      why_ = "the index is not valid JSON (at byte " + std::to_string(at) + ")";
    }
    return false;
  }

  Result<std::vector<AsarEntry>> Finish(bool parsed) {
    if (!parsed || !why_.empty()) {
      return {{},
              TextError("damaged asar index: " +
                        (why_.empty() ? "unreadable" : why_))};
    }
    if (!sawFiles_) {
      return {{}, TextError("damaged asar index: no \"files\" at its top")};
    }
    return {std::move(files_), {}};
  }

 private:
  enum class Kind {
    kTop,    // the index object
    kNames,  // a folder's "files": names to entries
    kEntry,  // one file, folder or link
    kSkip,   // a value passed over
  };
  struct Frame {
    Kind kind = Kind::kTop;
    std::string path;  // kNames: the folder's path with a slash, or ""; kEntry:
                       // its path
    int folders = 0;   // how many folders deep
    std::string key;   // the key whose value comes next
    std::unordered_set<std::string> names;  // kNames: the names seen
    bool isFolder = false;
    bool hasOffset = false;
    bool hasSize = false;
    bool unpacked = false;
    bool link = false;
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  bool Fail(const std::string& why) {
    if (why_.empty()) {
      why_ = stack_.empty() || stack_.back().kind != Kind::kEntry
                 ? why
                 : "entry \"" + stack_.back().path + "\": " + why;
    }
    return false;
  }

  // The entry frame on top when the value that comes is its `key`, or null.
  Frame* EntryKey(const char* key) {
    if (stack_.empty() || stack_.back().kind != Kind::kEntry ||
        stack_.back().key != key) {
      return nullptr;
    }
    return &stack_.back();
  }

  // A value no rule asks for: fine beside an entry or at the top, wrong as
  // the whole index, as a folder's entry or as a folder's "files".
  bool Scalar() {
    if (stack_.empty()) {
      return Fail("the index is not a JSON object");
    }
    const Frame& f = stack_.back();
    if (f.kind == Kind::kNames) {
      return Fail("entry \"" + f.path + f.key + "\" is not an object");
    }
    if (f.kind == Kind::kEntry && (f.key == "files" || f.key == "offset" ||
                                   f.key == "size" || f.key == "link")) {
      return Fail("its \"" + f.key + "\" has the wrong type");
    }
    if (f.kind == Kind::kTop && f.key == "files") {
      return Fail("\"files\" at its top is not an object");
    }
    return true;
  }

  bool Open(bool object) {
    if (++depth_ > kMaxJsonDepth) {
      return Fail("nested deeper than " + std::to_string(kMaxJsonDepth) +
                  " levels");
    }
    if (stack_.empty()) {
      if (!object) {
        return Fail("the index is not a JSON object");
      }
      stack_.push_back({});
      return true;
    }
    Frame& f = stack_.back();
    Frame next;
    if (f.kind == Kind::kSkip) {
      ++skipDepth_;
      return true;
    }
    if (f.kind == Kind::kTop && f.key == "files") {
      if (!object) {
        return Fail("\"files\" at its top is not an object");
      }
      sawFiles_ = true;
      next.kind = Kind::kNames;
    } else if (f.kind == Kind::kNames) {
      if (!object) {
        return Fail("entry \"" + f.path + f.key + "\" is not an object");
      }
      if (const std::string bad = BadName(f.key); !bad.empty()) {
        return Fail("the folder \"" + f.path + "\" holds " + bad);
      }
      if (++entries_ > kAsarMaxEntries) {
        return Fail("more than " + std::to_string(kAsarMaxEntries) +
                    " entries");
      }
      next.kind = Kind::kEntry;
      next.path = f.path + f.key;
      next.folders = f.folders;
    } else if (f.kind == Kind::kEntry && f.key == "files") {
      if (!object) {
        return Fail("its \"files\" is not an object");
      }
      if (f.folders + 1 > kAsarMaxDepth) {
        return Fail("folders nested deeper than " +
                    std::to_string(kAsarMaxDepth));
      }
      f.isFolder = true;
      next.kind = Kind::kNames;
      next.path = f.path + "/";
      next.folders = f.folders + 1;
    } else if (f.kind == Kind::kEntry &&
               (f.key == "offset" || f.key == "size" || f.key == "link" ||
                f.key == "unpacked")) {
      return Fail("its \"" + f.key + "\" has the wrong type");
    } else {
      next.kind = Kind::kSkip;
      skipDepth_ = 1;
    }
    stack_.push_back(std::move(next));
    return true;
  }

  bool Close() {
    --depth_;
    Frame& f = stack_.back();
    if (f.kind == Kind::kSkip && --skipDepth_ > 0) {
      return true;
    }
    if (f.kind == Kind::kEntry && !f.isFolder && !f.link) {
      if (!AddFile(f)) {
        return false;
      }
    }
    stack_.pop_back();
    return true;
  }

  bool AddFile(const Frame& f) {
    if (f.unpacked) {
      // Its bytes are in a file of their own, read and bounded there.
      files_.push_back({f.path, 0, f.size, true});
      return true;
    }
    if (!f.hasOffset || !f.hasSize) {
      return Fail(f.hasSize ? "it has no offset" : "it has no size");
    }
    if (f.offset > dataSize_ || f.size > dataSize_ - f.offset) {
      return Fail(std::to_string(f.size) + " bytes at offset " +
                  std::to_string(f.offset) + " lie outside the archive's " +
                  std::to_string(dataSize_) + " bytes of files");
    }
    files_.push_back({f.path, dataStart_ + f.offset, f.size, false});
    return true;
  }

  // "offset" is a decimal string, as JavaScript numbers cannot hold every
  // 64-bit value.
  bool ParseOffset(const std::string& text, uint64_t* out) {
    if (text.empty()) {
      return Fail("its offset is empty");
    }
    uint64_t v = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return Fail("its offset \"" + text + "\" is not a decimal number");
      }
      const auto d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) {
        return Fail("its offset " + text + " is too large");
      }
      v = v * 10 + d;
    }
    *out = v;
    return true;
  }

  uint64_t dataStart_;
  uint64_t dataSize_;
  std::vector<Frame> stack_;
  std::vector<AsarEntry> files_;
  std::string why_;
  int depth_ = 0;
  int skipDepth_ = 0;
  size_t entries_ = 0;
  bool sawFiles_ = false;
};

Error ReadAt(int fd, uint64_t offset, size_t size, std::string* out,
             const std::string& path) {
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out->data() + done, size - done,
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return PathError("read", path, errno);
    }
    if (n == 0) {
      return PathError("read", path, "unexpected end of file");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A regular file opened for reading, and its size.
struct SizedFile {
  UniqueFd fd;
  uint64_t size = 0;
};

Result<SizedFile> OpenRegular(const std::string& path, int flags) {
  SizedFile f{UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)), 0};
  if (!f.fd) {
    return {{}, PathError("open", path, errno)};
  }
  struct stat st {};
  if (fstat(f.fd.Get(), &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {{}, PathError("open", path, "not a regular file")};
  }
  f.size = static_cast<uint64_t>(st.st_size);
  return {std::move(f), {}};
}

Error TooLarge(const std::string& path, uint64_t size, uint64_t maxSize) {
  return PathError("read", path,
                   std::to_string(size) + " bytes is more than the " +
                       std::to_string(maxSize) + " allowed");
}

}  // namespace

Result<std::vector<AsarEntry>> ParseAsarIndex(std::string_view head,
                                              uint64_t fileSize) {
  auto [layout, err] = CheckHeader(head, fileSize);
  if (err) {
    return {{}, err};
  }
  if (head.size() - kFixedHeader < layout.indexSize) {
    return {{}, NotAnArchive("its index is cut short")};
  }
  IndexReader reader(layout.dataStart, fileSize - layout.dataStart);
  const std::string_view text =
      head.substr(kFixedHeader, static_cast<size_t>(layout.indexSize));
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  return reader.Finish(parsed);
}

Result<AsarArchive> AsarArchive::Open(const std::string& path) {
  auto [file, openErr] = OpenRegular(path, 0);
  if (openErr) {
    return {{}, openErr};
  }
  auto fail = [&path](const Error& e) -> Result<AsarArchive> {
    return {{}, TextError(path + ": " + e.Text())};
  };
  std::string head;
  if (Error err = ReadAt(
          file.fd.Get(), 0,
          static_cast<size_t>(std::min<uint64_t>(file.size, kFixedHeader)),
          &head, path)) {
    return {{}, err};
  }
  const auto layout = CheckHeader(head, file.size);
  if (layout.err) {
    return fail(layout.err);
  }
  std::string rest;
  if (Error err =
          ReadAt(file.fd.Get(), kFixedHeader,
                 static_cast<size_t>(layout.value.indexSize), &rest, path)) {
    return {{}, err};
  }
  head += rest;
  auto index = ParseAsarIndex(head, file.size);
  if (index.err) {
    return fail(index.err);
  }
  AsarArchive a;
  a.path_ = path;
  a.fd_ = std::move(file.fd);
  a.files_ = std::move(index.value);
  a.byPath_.resize(a.files_.size());
  for (size_t i = 0; i < a.byPath_.size(); ++i) {
    a.byPath_[i] = i;
  }
  std::sort(a.byPath_.begin(), a.byPath_.end(), [&a](size_t x, size_t y) {
    return a.files_[x].path < a.files_[y].path;
  });
  return {std::move(a), {}};
}

const AsarEntry* AsarArchive::Find(std::string_view path) const {
  const auto it = std::lower_bound(
      byPath_.begin(), byPath_.end(), path,
      [this](size_t i, std::string_view p) { return files_[i].path < p; });
  if (it == byPath_.end() || files_[*it].path != path) {
    return nullptr;
  }
  return &files_[*it];
}

Result<std::string> AsarArchive::Read(const AsarEntry& entry,
                                      uint64_t maxSize) const {
  std::string bytes;
  if (entry.unpacked) {
    // The names were checked when the index was read, so the path stays
    // below the .unpacked folder; a link as the last step is not followed.
    const std::string outside = path_ + ".unpacked/" + entry.path;
    auto [file, err] = OpenRegular(outside, O_NOFOLLOW);
    if (err) {
      return {{}, err};
    }
    if (file.size > maxSize) {
      return {{}, TooLarge(outside, file.size, maxSize)};
    }
    if (Error readErr = ReadAt(file.fd.Get(), 0, static_cast<size_t>(file.size),
                               &bytes, outside)) {
      return {{}, readErr};
    }
    return {std::move(bytes), {}};
  }
  if (!fd_) {
    return {{}, PathError("read", path_, "the archive is not open")};
  }
  if (entry.size > maxSize) {
    return {{}, TooLarge(path_ + ": " + entry.path, entry.size, maxSize)};
  }
  if (Error err = ReadAt(fd_.Get(), entry.offset,
                         static_cast<size_t>(entry.size), &bytes, path_)) {
    return {{}, err};
  }
  return {std::move(bytes), {}};
}

}  // namespace pagecast::drawio
