/*
 * Attaches exit statuses to errors and reduces a combined error to one status. The highest status
 * among its leaves wins, starting from kPageFailed.
 */
#include "render/status.h"

#include "browser/browser.h"

namespace pagecast::render {

drawio::Error StatusError(int status, std::string text) {
  return drawio::Error::Of(StatusErr{status, std::move(text)});
}

int StatusOf(const drawio::Error& err) {
  if (!err) {
    return 0;
  }
  int status = kPageFailed;
  bool timedOut = false;
  err.ForEachLeaf([&](const drawio::Error& leaf) {
    if (const StatusErr* s = leaf.Record<StatusErr>()) {
      status = std::max(status, s->status);
    } else if (browser::IsTimeout(leaf)) {
      timedOut = true;
    }
  });
  // A bare timeout raises 1 or 2 to 124 but leaves 125 standing.
  return timedOut && status < kTimedOut ? kTimedOut : status;
}

}  // namespace pagecast::render
