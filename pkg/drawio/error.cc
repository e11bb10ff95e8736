/*
 * Builds errors, joins them and renders their text. Error forwards to its shared node, and a
 * join's node calls back into Error for each member, so nested joins are printed and searched
 * recursively.
 */
#include "drawio/error.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace pagecast::drawio {

namespace {

struct JoinNode final : detail::Node {
  explicit JoinNode(std::vector<Error> m) : members(std::move(m)) {}
  void AppendText(std::string& out) const override {
    bool first = true;
    for (const Error& e : members) {
      if (!first) {
        out += '\n';
      }
      first = false;
      e.AppendText(out);
    }
  }
  bool Is(const Error& target) const override {
    // Goes through Error::Is, so a member matches by identity as well as by its kind.
    return std::any_of(members.begin(), members.end(),
                       [&](const Error& e) { return e.Is(target); });
  }
  std::span<const Error> Members() const override { return members; }
  std::vector<Error> members;
};

}  // namespace

std::string Error::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void Error::AppendText(std::string& out) const {
  if (node_) {
    node_->AppendText(out);
  }
}

bool Error::Is(const Error& target) const {
  // Without this test two empty errors would compare equal below, and success would match success.
  if (!node_ || !target.node_) {
    return false;
  }
  // Identity is that of the node, not the text: two errors made separately with the same words do
  // not match here.
  return node_ == target.node_ || node_->Is(target);
}

Error JoinErrors(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) {
    return Error();
  }
  // A single remaining error is wrapped too, so Record() on the result is null and the error is
  // reached through Members().
  return Error(std::make_shared<JoinNode>(std::move(errs)));
}

Error TextError(std::string text) {
  return Error::Of(TextErr{std::move(text)});
}

std::string PathErr::Error() const {
  return op + " " + path + ": " + reason;
}

Error PathError(std::string op, std::string path, int errnum) {
  return Error::Of(
      PathErr{std::move(op), std::move(path), ErrnoText(errnum), errnum});
}

Error PathError(std::string op, std::string path, std::string reason) {
  return Error::Of(PathErr{std::move(op), std::move(path), std::move(reason)});
}

std::string ErrnoText(int errnum) {
  // strerrordesc_np gives the untranslated description, whatever the locale.
  const char* desc = errnum > 0 ? strerrordesc_np(errnum) : nullptr;
  if (desc == nullptr) {
    return "errno " + std::to_string(errnum);
  }
  std::string text(desc);
  // A one-word description has no space, and the minimum turns npos into its length.
  const auto wordEnd = std::min(text.find(' '), text.size());
  // The first letter is left out of the test, since it is a capital in ordinary descriptions too:
  // "No such file" has only "o" to check and is lowered, while "RFS" has "FS" and stays.
  const bool abbreviation = std::any_of(
      text.begin() + 1, text.begin() + static_cast<long>(wordEnd),
      [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (!abbreviation) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace pagecast::drawio
