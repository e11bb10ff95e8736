/*
 * Makes the two typed browser errors and tells them apart again. The kind travels as a BrowserErr
 * record in an error's leaves, so a joined error answers to each kind found in it.
 */
#include "browser/errors.h"

#include <vector>

#include "browser/browser.h"

namespace pagecast::browser {
namespace {

bool HasKind(const drawio::Error& err, BrowserErr::Kind kind) {
  bool found = false;
  err.ForEachLeaf([&](const drawio::Error& leaf) {
    const auto* rec = leaf.Record<BrowserErr>();
    found = found || (rec != nullptr && rec->kind == kind);
  });
  return found;
}

}  // namespace

drawio::Error TimeoutError(std::string text) {
  return drawio::Error::Of(
      BrowserErr{BrowserErr::Kind::kTimeout, std::move(text)});
}

drawio::Error GoneError(std::string text) {
  return drawio::Error::Of(
      BrowserErr{BrowserErr::Kind::kGone, std::move(text)});
}

// Rebuilds each leaf with the prefix, so nested calls stack outward, as in "start <program>:
// Browser.getVersion: ...". An empty error stays empty.
drawio::Error Prefixed(const drawio::Error& err, const std::string& prefix) {
  if (!err) {
    return err;
  }
  std::vector<drawio::Error> out;
  err.ForEachLeaf([&](const drawio::Error& leaf) {
    const std::string text = prefix + ": " + leaf.Text();
    // The kind must be carried over: as plain text, a browser that left during Browser.close would
    // be reported by Connection::Close as a failure.
    if (const auto* rec = leaf.Record<BrowserErr>()) {
      out.push_back(drawio::Error::Of(BrowserErr{rec->kind, text}));
    } else {
      out.push_back(drawio::TextError(text));
    }
  });
  return out.size() == 1 ? out.front() : drawio::JoinErrors(std::move(out));
}

bool IsTimeout(const drawio::Error& err) {
  return HasKind(err, BrowserErr::Kind::kTimeout);
}

bool IsBrowserGone(const drawio::Error& err) {
  return HasKind(err, BrowserErr::Kind::kGone);
}

}  // namespace pagecast::browser
