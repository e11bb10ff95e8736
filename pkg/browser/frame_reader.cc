/*
 * Splits the pipe's bytes at each NUL, keeping an unfinished tail in partial_ for the next Feed.
 * Frames completed before an overlong one stay in `frames` beside the error.
 */
#include "browser/frame_reader.h"

#include <cstring>

namespace pagecast::browser {

drawio::Error FrameReader::Feed(std::string_view data,
                                std::vector<std::string>& frames) {
  if (failed_) {
    return failed_;
  }
  while (!data.empty()) {
    const void* nul = std::memchr(data.data(), '\0', data.size());
    const size_t take =
        nul == nullptr
            ? data.size()
            : static_cast<size_t>(static_cast<const char*>(nul) - data.data());
    // Checked before appending, so partial_ never outgrows max_. With max_ 10 and 6 bytes held, 4
    // more pass and 5 fail.
    if (partial_.size() + take > max_) {
      partial_.clear();
      partial_.shrink_to_fit();
      failed_ = drawio::TextError(
          "DevTools pipe: a message from the browser is longer than " +
          std::to_string(max_) + " bytes");
      return failed_;
    }
    if (nul == nullptr) {
      partial_.append(data);
      return {};
    }
    if (partial_.empty()) {
      frames.emplace_back(data.substr(0, take));
    } else {
      partial_.append(data.substr(0, take));
      frames.push_back(std::move(partial_));
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      partial_.clear();
    }
    data.remove_prefix(take + 1);
  }
  return {};
}

}  // namespace pagecast::browser
