#include "browser/browser.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "browser/connection.h"
#include "browser/errors.h"
#include "drawio/lookup.h"

namespace pagecast::browser {
namespace {

using drawio::Error;
using nlohmann::json;

// The names tried on PATH when PAGECAST_CHROMIUM is not set.
constexpr const char* kChromiumNames[] = {
    "chromium", "chromium-browser", "google-chrome-stable", "google-chrome"};

const char* const kChromiumHint =
    "install chromium, or set PAGECAST_CHROMIUM to the browser's path";

// A string member of a reply, or empty.
std::string StringField(const json& reply, const char* key) {
  // A missing key, a value of another type and a reply that is not an object all end up as an
  // empty string, which callers treat as a malformed answer.
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>()
                                              : std::string();
}

}  // namespace

drawio::Result<std::string> FindChromium() {
  const char* chosen = getenv("PAGECAST_CHROMIUM");
  if (chosen != nullptr && chosen[0] != '\0') {
    const drawio::Program program = drawio::LookupProgram(chosen);
    if (program.Err) {
      return {{},
              drawio::TextError("PAGECAST_CHROMIUM=" + std::string(chosen) +
                                ": " + program.Err.Text())};
    }
    struct stat st {};
    if (stat(program.Path.c_str(), &st) != 0) {
      return {
          {},
          drawio::PathError("PAGECAST_CHROMIUM: stat", program.Path, errno)};
    }
    if (!S_ISREG(st.st_mode) || access(program.Path.c_str(), X_OK) != 0) {
      return {{},
              drawio::TextError("PAGECAST_CHROMIUM=" + std::string(chosen) +
                                ": not an executable file")};
    }
    return {program.Path, {}};
  }
  for (const char* name : kChromiumNames) {
    const drawio::Program program = drawio::LookupProgram(name);
    if (!program.Err) {
      return {program.Path, {}};
    }
  }
  return {
      {},
      drawio::TextError(std::string("no Chromium found: ") + kChromiumHint)};
}

Browser::Browser() = default;

Browser::~Browser() {
  // The reader stops first, so that no event handler of a tab runs while
  // the tabs go.
  if (conn_) {
    (void)conn_->End();  // a destructor has no one to tell
  }
  const std::lock_guard lock(tabsMu_);
  tabs_.clear();
}

drawio::Result<std::unique_ptr<Browser>> Browser::Start(
    const std::string& program, Deadline deadline) {
  auto conn = Connection::Start(program, deadline);
  if (conn.err) {
    return {{}, conn.err};
  }
  // The constructor is private, so std::make_unique could not call it. Until the next line conn_
  // is null, which is the case the destructor tests for.
  std::unique_ptr<Browser> browser(new Browser());
  browser->conn_ = std::move(conn.value);
  return {std::move(browser), {}};
}

Error Browser::Close(Deadline deadline) {
  {
    const std::lock_guard lock(tabsMu_);
    tabs_.clear();
  }
  return conn_->Close(deadline);
}

bool Browser::Alive() const {
  return conn_->Usable();
}

const std::string& Browser::Product() const {
  return conn_->Product();
}

pid_t Browser::Pid() const {
  return conn_->Pid();
}

const std::string& Browser::ProfileDir() const {
  return conn_->Folder();
}

drawio::Result<Tab*> Browser::NewTab(Deadline deadline) {
  // A window of its own: a background tab gets no animation frames.
  auto created =
      conn_->Call("", "Target.createTarget",
                  {{"url", "about:blank"}, {"newWindow", true}}, deadline);
  if (created.err) {
    return {nullptr, created.err};
  }
  const std::string targetId = StringField(created.value, "targetId");
  if (targetId.empty()) {
    return {nullptr, drawio::TextError(
                         "Target.createTarget: the answer names no target")};
  }
  auto attached =
      conn_->Call("", "Target.attachToTarget",
                  {{"targetId", targetId}, {"flatten", true}}, deadline);
  std::string sessionId =
      attached.err ? std::string() : StringField(attached.value, "sessionId");
  if (sessionId.empty()) {
    // The target is closed again, as far as the time left allows.
    (void)conn_->Call("", "Target.closeTarget", {{"targetId", targetId}},
                      deadline);
    return {nullptr, attached.err
                         ? attached.err
                         : drawio::TextError("Target.attachToTarget: the "
                                             "answer names no session")};
  }
  conn_->AddSession(sessionId, targetId);
  std::unique_ptr<Tab> tab(new Tab(conn_.get(), targetId, sessionId));
  Tab* raw = tab.get();
  const std::lock_guard lock(tabsMu_);
  tabs_.emplace(sessionId, std::move(tab));
  return {raw, {}};
}

Error Browser::CloseTab(Tab* tab, Deadline deadline) {
  if (tab == nullptr) {
    return {};
  }
  std::unique_ptr<Tab> owned;
  {
    const std::lock_guard lock(tabsMu_);
    const auto it = tabs_.find(tab->SessionId());
    if (it == tabs_.end() || it->second.get() != tab) {
      return drawio::TextError("CloseTab: not a tab of this browser");
    }
    owned = std::move(it->second);
    tabs_.erase(it);
  }
  auto closed = conn_->Call("", "Target.closeTarget",
                            {{"targetId", owned->TargetId()}}, deadline);
  return closed.err;
}

Error Browser::CloseTabNow(const Tab& tab) {
  return conn_->Post("", "Target.closeTarget", {{"targetId", tab.TargetId()}});
}

drawio::Result<json> Browser::Call(std::string_view method, json params,
                                   Deadline deadline) {
  return conn_->Call("", method, std::move(params), deadline);
}

void Browser::KillNow() const noexcept {
  conn_->Group().KillNow();
}

void Browser::KillAllNow() noexcept {
  ProcessGroup::KillAllNow();
}

// The Connection is borrowed and has to outlive the Tab, whose destructor uses it.
Tab::Tab(Connection* conn, std::string targetId, std::string sessionId)
    : conn_(conn),
      targetId_(std::move(targetId)),
      sessionId_(std::move(sessionId)) {}

Tab::~Tab() {
  conn_->DropSession(sessionId_);
}

drawio::Result<json> Tab::Call(std::string_view method, json params,
                               Deadline deadline) {
  return conn_->Call(sessionId_, method, std::move(params), deadline);
}

drawio::Result<json> Tab::WaitEvent(std::string_view method,
                                    Deadline deadline) {
  return conn_->WaitEvent(sessionId_, method, deadline);
}

std::vector<json> Tab::TakeEvents(std::string_view method) {
  return conn_->TakeEvents(sessionId_, method);
}

void Tab::OnEvent(std::string method, EventHandler handler) {
  conn_->OnEvent(sessionId_, std::move(method), std::move(handler));
}

drawio::Error Tab::Post(std::string_view method, json params) {
  return conn_->Post(sessionId_, method, std::move(params));
}

}  // namespace pagecast::browser
