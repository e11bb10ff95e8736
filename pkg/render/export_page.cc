#include "render/export_page.h"

#include <algorithm>
#include <cmath>

#include "render/base64.h"
#include "render/bridge.h"
#include "render/diagram_background.h"
#include "render/page_report.h"
#include "render/style_defaults.h"
#include "render/webapp_origin.h"
#include "render/webapp_version.h"

namespace pagecast::render {

using browser::Deadline;
using drawio::Error;
using drawio::Result;
using drawio::TextError;
using nlohmann::json;

namespace {

// Events of domains the page enables for what they do, not for their news.
constexpr const char* kUnread[] = {
    "Network.requestWillBeSent",
    "Network.requestWillBeSentExtraInfo",
    "Network.responseReceived",
    "Network.responseReceivedExtraInfo",
    "Network.dataReceived",
    "Network.loadingFinished",
    "Network.loadingFailed",
    "Network.requestServedFromCache",
    "Network.resourceChangedPriority",
    "Network.policyUpdated",
    "Runtime.consoleAPICalled",
    "Runtime.executionContextCreated",
    "Runtime.executionContextDestroyed",
    "Runtime.executionContextsCleared",
    "Runtime.exceptionThrown",
    "Page.frameStartedLoading",
    "Page.frameStoppedLoading",
    "Page.frameNavigated",
    "Page.frameStartedNavigating",
    "Page.frameRequestedNavigation",
    "Page.frameResized",
    "Page.domContentEventFired",
    "Page.lifecycleEvent",
    "Page.navigatedWithinDocument",
    "Page.documentOpened",
};

// The user agent of draw.io desktop: export.js takes the page for the
// desktop's when it holds " electron/", newer releases also " draw.io/".
std::string UserAgent(const std::string& product, const std::string& version) {
  std::string chrome = product;
  // Only the name before the slash is replaced: "HeadlessChrome/120.0" becomes "Chrome/120.0". A
  // product without a slash goes in as it is.
  const size_t slash = chrome.find('/');
  if (slash != std::string::npos) {
    chrome = "Chrome" + chrome.substr(slash);
  }
  return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
         "Gecko) draw.io/" +
         version + " " + chrome + " Electron/13.6.9 Safari/537.36";
}

// A page opened from file://, as in draw.io desktop, counts as local and
// loads a diagram's images from this machine's or the local network's
// servers. The served page counts as public although its host is
// localhost: Chromium places a document by the address its response came
// from, and the renderer's answers come from none. Chromium then asks for
// a permission first that a headless browser never gets: it is granted to
// the served origin alone. A Chromium that predates the permission does
// not know its name, and has nothing to grant.
Error AllowLocalNetwork(browser::Browser& browser, Deadline deadline) {
  for (const char* name :
       {"local-network-access", "local-network", "loopback-network"}) {
    auto r = browser.Call("Browser.setPermission",
                          {{"permission", {{"name", name}}},
                           {"setting", "granted"},
                           {"origin", std::string(kWebappOrigin)}},
                          deadline);
    if (r.err && (browser::IsTimeout(r.err) || browser::IsBrowserGone(r.err))) {
      return r.err;
    }
  }
  return {};
}

// Takes the thrown value's description if it has one, otherwise the general text of the details,
// and appends its first line to `what`. With neither, the message is `what` alone.
Error PageError(const std::string& what, const json& details) {
  std::string text;
  if (const auto e = details.find("exception");
      e != details.end() && e->is_object()) {
    if (const auto d = e->find("description");
        d != e->end() && d->is_string()) {
      text = d->get<std::string>();
    }
  }
  if (text.empty()) {
    if (const auto t = details.find("text");
        t != details.end() && t->is_string()) {
      text = t->get<std::string>();
    }
  }
  // The first line names the fault; the stack below it is the page's.
  text = text.substr(0, text.find('\n'));
  return TextError(what + (text.empty() ? "" : ": " + text));
}

// Whether `key` of the object `j` is true; false for anything else.
bool IsTrue(const json& j, const char* key) {
  if (!j.is_object()) {
    return false;
  }
  const auto v = j.find(key);
  return v != j.end() && v->is_boolean() && v->get<bool>();
}

// `out` may already be written when the answer is false, so a caller has to drop the whole result
// then, as Render does.
bool Number(const json& j, const char* key, double& out) {
  const auto v = j.find(key);
  if (v == j.end() || !v->is_number()) {
    return false;
  }
  out = v->get<double>();
  return std::isfinite(out);
}

// Takes the reply together with its error, so that a Call can be passed straight in and its
// failure comes out unchanged. A good reply carries the file as base64 text in "data".
Result<std::string> Bytes(const Result<json>& reply, const char* what) {
  if (reply.err) {
    return {{}, reply.err};
  }
  const auto data = reply.value.find("data");
  if (data == reply.value.end() || !data->is_string()) {
    return {{}, TextError(std::string(what) + ": no data in the reply")};
  }
  auto bytes = DecodeBase64(data->get_ref<const std::string&>());
  if (!bytes) {
    return {{}, TextError(std::string(what) + ": the reply is not base64")};
  }
  return {std::move(*bytes), {}};
}

// The bytes of `url` loaded by the network of `tab`'s main frame, at most
// `maxSize`; `refused` when the frame would not load it at all (its CSP).
Result<std::string> LoadIn(browser::Tab& tab, const std::string& url,
                           size_t maxSize, Deadline deadline, bool& refused) {
  refused = false;
  auto tree = tab.Call("Page.getFrameTree", json::object(), deadline);
  if (tree.err) {
    return {{}, tree.err};
  }
  const json* frameId = nullptr;
  if (const auto t = tree.value.find("frameTree");
      t != tree.value.end() && t->is_object()) {
    if (const auto f = t->find("frame"); f != t->end() && f->is_object()) {
      if (const auto id = f->find("id"); id != f->end() && id->is_string()) {
        frameId = &*id;
      }
    }
  }
  if (frameId == nullptr) {
    return {{}, TextError("the export page has no frame")};
  }
  auto loaded = tab.Call(
      "Network.loadNetworkResource",
      {{"frameId", *frameId},
       {"url", url},
       {"options", {{"disableCache", false}, {"includeCredentials", false}}}},
      deadline);
  if (loaded.err &&
      (browser::IsTimeout(loaded.err) || browser::IsBrowserGone(loaded.err))) {
    return {{}, loaded.err};
  }
  if (loaded.err) {
    refused = true;
    return {{}, loaded.err};
  }
  const auto resource = loaded.value.find("resource");
  if (resource == loaded.value.end() || !resource->is_object() ||
      !IsTrue(*resource, "success")) {
    return {{}, TextError("cannot load " + url)};
  }
  const auto stream = resource->find("stream");
  if (stream == resource->end() || !stream->is_string()) {
    return {{}, TextError("cannot load " + url + ": no content")};
  }
  std::string bytes;
  Error err;
  for (;;) {
    auto chunk =
        tab.Call("IO.read", {{"handle", *stream}, {"size", 1 << 20}}, deadline);
    if (chunk.err) {
      err = chunk.err;
      break;
    }
    const auto data = chunk.value.find("data");
    if (data == chunk.value.end() || !data->is_string()) {
      err = TextError("cannot load " + url + ": a bad read");
      break;
    }
    if (IsTrue(chunk.value, "base64Encoded")) {
      auto decoded = DecodeBase64(data->get_ref<const std::string&>());
      if (!decoded) {
        err = TextError("cannot load " + url + ": a bad read");
        break;
      }
      bytes += *decoded;
    } else {
      bytes += data->get_ref<const std::string&>();
    }
    if (bytes.size() > maxSize) {
      err = TextError("cannot load " + url + ": larger than " +
                      std::to_string(maxSize >> 20) + " MiB");
      break;
    }
    if (IsTrue(chunk.value, "eof")) {
      break;
    }
  }
  if (auto closed = tab.Call("IO.close", {{"handle", *stream}}, deadline);
      closed.err && !err) {
    err = closed.err;
  }
  if (err) {
    return {{}, err};
  }
  return {std::move(bytes), {}};
}

// The largest viewport side kept for the pages after the one that needed
// it; a larger surface costs memory and time on every capture.
constexpr int kMaxKeptViewport = 4096;

}  // namespace

Result<std::unique_ptr<ExportPage>> ExportPage::Open(browser::Browser& browser,
                                                     const Webapp& webapp,
                                                     Deadline deadline) {
  auto tab = browser.NewTab(deadline);
  if (tab.err) {
    return {{}, tab.err};
  }
  std::unique_ptr<ExportPage> page(new ExportPage(&browser, tab.value, webapp));
  if (Error err = page->Setup(deadline)) {
    return {{}, err};
  }
  if (Error err = AllowLocalNetwork(browser, deadline)) {
    return {{}, err};
  }
  const std::string ua = UserAgent(browser.Product(), WebappVersion(webapp));
  if (auto r = page->tab_->Call("Emulation.setUserAgentOverride",
                                {{"userAgent", ua},
                                 {"acceptLanguage", "en-US"},
                                 {"platform", "Linux"}},
                                deadline);
      r.err) {
    return {{}, r.err};
  }
  if (Error err = page->Load(deadline)) {
    return {{}, err};
  }
  return {std::move(page), {}};
}

Error ExportPage::Setup(Deadline deadline) {
  // The web application comes from the renderer itself; no file of the
  // machine is read by the page.
  if (Error err = ServeWebapp(*tab_, webapp_, offline_, deadline)) {
    return err;
  }
  const std::pair<const char*, json> steps[] = {
      {"Page.enable", json::object()},
      {"Runtime.enable", json::object()},
      {"Network.enable", json::object()},
      {"Network.setBlockedURLs",
       {{"urlPatterns",
         json::array({{{"urlPattern", "file://*"}, {"block", true}}})}}},
      {"Emulation.setLocaleOverride", {{"locale", "en-US"}}},
      {"Emulation.setEmulatedMedia",
       {{"media", ""},
        {"features", json::array({{{"name", "prefers-color-scheme"},
                                   {"value", "light"}}})}}},
      {"Runtime.addBinding", {{"name", kBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", BridgeScript()}}},
      {"Page.addScriptToEvaluateOnNewDocument",
       {{"source", PageReportScript()}}},
  };
  for (const auto& [method, params] : steps) {
    if (auto r = tab_->Call(method, params, deadline); r.err) {
      return r.err;
    }
  }
  return {};
}

Error ExportPage::Load(Deadline deadline) {
  tab_->TakeEvents("Page.loadEventFired");
  viewport_.set = false;  // a new document lays itself out afresh
  const std::string url = std::string(kWebappOrigin) + "/export3.html";
  auto nav = tab_->Call("Page.navigate", {{"url", url}}, deadline);
  if (nav.err) {
    return nav.err;
  }
  if (const auto e = nav.value.find("errorText");
      e != nav.value.end() && e->is_string() &&
      !e->get_ref<const std::string&>().empty()) {
    return TextError("cannot load " + url + ": " + e->get<std::string>());
  }
  if (auto loaded = tab_->WaitEvent("Page.loadEventFired", deadline);
      loaded.err) {
    return loaded.err;
  }
  auto ready = Evaluate(
      "typeof render === 'function' && mxIsElectron === true && "
      "typeof window.__pagecast === 'object'",
      false, deadline);
  if (ready.err) {
    return ready.err;
  }
  if (ready.value != true) {
    return TextError(url + " did not load as draw.io's export page");
  }
  if (auto r = Evaluate("__pagecast.reset()", false, deadline); r.err) {
    return r.err;
  }
  // Steps of newer releases the page may lack, and what tells of the
  // shapes it cannot draw: into the page's own classes, once per load.
  for (const char* script :
       {StyleDefaultsScript(), DiagramBackgroundHooks(), PageReportHooks()}) {
    if (auto r = Evaluate(script, false, deadline); r.err) {
      return r.err;
    }
  }
  dirty_ = false;
  renders_ = 0;
  DropEvents();
  if (!diagram_.empty()) {
    std::string keep = std::move(diagram_);
    Error err = SetDiagram(keep, deadline);
    diagram_ = std::move(keep);
    return err;
  }
  return {};
}

Error ExportPage::Reload(Deadline deadline) {
  return Load(deadline);
}

Error ExportPage::Refresh(Deadline deadline) {
  if (renders_ < kRendersPerLoad) {
    return {};
  }
  diagram_.clear();
  return Load(deadline);
}

void ExportPage::DropEvents() {
  for (const char* method : kUnread) {
    tab_->TakeEvents(method);
  }
}

// Evaluates a constant, so it changes nothing in the page and does not disturb a finished render.
Error ExportPage::Ping(Deadline deadline) {
  return Evaluate("1", false, deadline).err;
}

// There are two ways to fail: the call itself, or a script that threw, which is reported as
// exceptionDetails inside a successful reply. The result is returned by value, as JSON rather than
// a handle. With awaitPromise the reply comes once the promise settles, and a rejection counts as
// a throw.
Result<json> ExportPage::Evaluate(const std::string& expression,
                                  bool awaitPromise, Deadline deadline) {
  auto r = tab_->Call("Runtime.evaluate",
                      {{"expression", expression},
                       {"returnByValue", true},
                       {"awaitPromise", awaitPromise}},
                      deadline);
  if (r.err) {
    return {{}, r.err};
  }
  if (const auto d = r.value.find("exceptionDetails"); d != r.value.end()) {
    return {{}, PageError("the export page failed", *d)};
  }
  const auto result = r.value.find("result");
  if (result == r.value.end() || !result->is_object()) {
    return {json(), {}};
  }
  // An undefined result has no "value" member; callers see it as null.
  const auto value = result->find("value");
  return {value == result->end() ? json() : *value, {}};
}

Error ExportPage::SetDiagram(std::string_view xml, Deadline deadline) {
  diagram_.assign(xml);
  // The diagram travels once per file, as a JSON string.
  const std::string text =
      json(diagram_).dump(-1, ' ', false, json::error_handler_t::replace);
  // The closing ", true" makes the expression's value a small boolean; without it the whole
  // diagram would be sent back as the result. Bytes that are not UTF-8 were replaced in `text`, as
  // dump would otherwise throw on them.
  auto r = Evaluate("__pagecast.diagram = " + text + ", true", false, deadline);
  return r.err;
}

Result<json> ExportPage::Message(
    std::initializer_list<std::string_view> channels, std::string& channel,
    Deadline deadline) {
  // Only a wanted message or an error from WaitEvent ends the loop. Calls from other bindings,
  // malformed payloads and unlisted channels are used up on the way, so a later Message cannot
  // find them.
  for (;;) {
    auto event = tab_->WaitEvent("Runtime.bindingCalled", deadline);
    if (event.err) {
      return {{}, event.err};
    }
    const json& p = event.value;
    const auto name = p.find("name");
    const auto payload = p.find("payload");
    if (name == p.end() || *name != kBinding || payload == p.end() ||
        !payload->is_string()) {
      continue;
    }
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object
    // and is skipped below.
    json message =
        json::parse(payload->get_ref<const std::string&>(), nullptr, false);
    if (!message.is_object()) {
      continue;
    }
    const auto c = message.find("channel");
    if (c == message.end() || !c->is_string()) {
      continue;
    }
    for (std::string_view want : channels) {
      if (*c == want) {
        channel = c->get<std::string>();
        // A message without "arg" is returned as null, which Render takes as a sign of an
        // unreadable diagram.
        const auto arg = message.find("arg");
        return {arg == message.end() ? json() : std::move(*arg), {}};
      }
    }
  }
}

Error ExportPage::StartRender(const json& args, Deadline deadline) {
  if (dirty_) {
    if (Error err = Reload(deadline)) {
      return err;
    }
  }
  tab_->TakeEvents("Runtime.bindingCalled");
  // A failed render leaves work of its own behind: the next loads afresh.
  dirty_ = true;
  ++renders_;
  const std::string call =
      "__pagecast.reset(); __pagecastReport.reset(); (function (a) { "
      "a.xml = __pagecast.diagram; render(a); return true; })(" +
      args.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  return Evaluate(call, false, deadline).err;
}

Result<RenderInfo> ExportPage::Render(const json& args, Deadline deadline) {
  if (Error err = StartRender(args, deadline)) {
    return {{}, err};
  }
  std::string channel;
  auto finished =
      Message({"render-finished", "export-error"}, channel, deadline);
  // Done before the error check, so that the unread events of a failed render are cleared as well.
  DropEvents();
  if (finished.err) {
    return {{}, finished.err};
  }
  if (channel == "export-error") {
    return {{},
            TextError(finished.value.is_string()
                          ? finished.value.get<std::string>()
                          : "the export page reported an error")};
  }
  if (finished.value.is_null()) {
    return {{}, TextError("not a diagram that draw.io can read")};
  }
  RenderInfo info;
  const json& f = finished.value;
  const auto bounds = f.find("bounds");
  // The bounds are JSON text inside the JSON message and need a second parse: the string
  // {"x":0,"y":0,"width":120,"height":60} fills info with an area of 120 by 60. A missing or
  // unparsable string gives a value that is not an object and fails below.
  json b =
      bounds != f.end() && bounds->is_string()
          ? json::parse(bounds->get_ref<const std::string&>(), nullptr, false)
          : json();
  if (!b.is_object() || !Number(b, "x", info.x) || !Number(b, "y", info.y) ||
      !Number(b, "width", info.width) || !Number(b, "height", info.height)) {
    return {{}, TextError("the export page reported no drawn area")};
  }
  // Without an integer here, pageCount keeps its default of 1.
  const auto count = f.find("pageCount");
  if (count != f.end() && count->is_number_integer()) {
    info.pageCount = count->get<int>();
  }
  // Reached only with a complete report; each earlier return leaves dirty_ set, and the next
  // StartRender then reloads the page.
  dirty_ = false;
  return {info, {}};
}

Result<std::string> ExportPage::RenderXml(const json& args, Deadline deadline) {
  if (Error err = StartRender(args, deadline)) {
    return {{}, err};
  }
  std::string channel;
  // "render-finished" is listed although it carries no XML: if it comes first, the call fails at
  // once instead of waiting for the deadline.
  auto data = Message({"xml-data", "xml-data-error", "render-finished"},
                      channel, deadline);
  DropEvents();
  if (data.err) {
    return {{}, data.err};
  }
  if (channel != "xml-data" || !data.value.is_string()) {
    return {{}, TextError("not a diagram that draw.io can read")};
  }
  dirty_ = false;
  return {data.value.get<std::string>(), {}};
}

Result<PageReport> ExportPage::Report(Deadline deadline) {
  auto answer = Evaluate("__pagecastReport.take()", false, deadline);
  if (answer.err) {
    return {{}, answer.err};
  }
  return {ReadPageReport(answer.value), {}};
}

Error ExportPage::SetViewport(int width, int height, bool transparent,
                              Deadline deadline) {
  if (viewport_.set && viewport_.width == width && viewport_.height == height &&
      viewport_.transparent == transparent) {
    return {};  // laid out at this size already
  }
  viewport_.set = false;  // unknown until both calls and the frames are done
  if (auto r = tab_->Call("Emulation.setDeviceMetricsOverride",
                          {{"width", width},
                           {"height", height},
                           {"deviceScaleFactor", 1},
                           {"mobile", false}},
                          deadline);
      r.err) {
    return r.err;
  }
  json color = json::object();
  if (transparent) {
    color = {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
  }
  if (auto r = tab_->Call("Emulation.setDefaultBackgroundColorOverride", color,
                          deadline);
      r.err) {
    return r.err;
  }
  // Two animation frames: the page has laid itself out at the new size.
  auto frames = Evaluate(
      "new Promise(function (done) { requestAnimationFrame(function () { "
      "requestAnimationFrame(function () { done(true); }); }); })",
      true, deadline);
  if (frames.err) {
    return frames.err;
  }
  viewport_ = {true, width, height, transparent};
  return {};
}

Result<std::string> ExportPage::Screenshot(int width, int height, double scale,
                                           const Capture& how,
                                           Deadline deadline) {
  // The page draws from the top left corner whatever the viewport's size,
  // and the capture is clipped to the drawn area: a viewport at least as
  // large as the page serves, and only a larger page needs a resize and
  // the frames it takes to lay out. One far larger than usual is not kept
  // for the pages after it.
  const auto grown = [](int current, int need) {
    return current > kMaxKeptViewport ? need : std::max(current, need);
  };
  const int viewWidth = viewport_.set ? grown(viewport_.width, width) : width;
  const int viewHeight =
      viewport_.set ? grown(viewport_.height, height) : height;
  if (Error err =
          SetViewport(viewWidth, viewHeight, how.transparent, deadline)) {
    return {{}, err};
  }
  json params = {{"format", how.format},
                 {"fromSurface", true},
                 {"captureBeyondViewport", false},
                 {"clip",
                  {{"x", 0},
                   {"y", 0},
                   {"width", width},
                   {"height", height},
                   {"scale", scale}}}};
  if (how.format == "jpeg") {
    params["quality"] = how.quality;
  }
  return Bytes(tab_->Call("Page.captureScreenshot", params, deadline),
               "Page.captureScreenshot");
}

Result<std::string> ExportPage::PrintPdf(int width, int height,
                                         Deadline deadline) {
  if (Error err = SetViewport(width, height, false, deadline)) {
    return {{}, err};
  }
  if (auto r = Evaluate("__pagecast.fixPrint(), true", false, deadline);
      r.err) {
    return {{}, r.err};
  }
  // The sheet is given in inches, and CSS defines 96 pixels to the inch: 960 by 480 pixels make a
  // sheet of 10 by 5 inches.
  constexpr double kPixelsPerInch = 96;
  // preferCSSPageSize is off so that a page size in the document's styles cannot override the
  // paper size. ReturnAsBase64 puts the PDF into "data", where Bytes looks for it, rather than
  // into a stream.
  return Bytes(tab_->Call("Page.printToPDF",
                          {{"printBackground", true},
                           {"paperWidth", width / kPixelsPerInch},
                           {"paperHeight", height / kPixelsPerInch},
                           {"marginTop", 0},
                           {"marginBottom", 0},
                           {"marginLeft", 0},
                           {"marginRight", 0},
                           {"preferCSSPageSize", false},
                           {"transferMode", "ReturnAsBase64"}},
                          deadline),
               "Page.printToPDF");
}

Result<std::string> ExportPage::Svg(const std::string& linkTarget,
                                    Deadline deadline) {
  // Draws nothing itself, so a successful Render must come first. Old messages are dropped so that
  // the "svg-data" read below belongs to this request.
  tab_->TakeEvents("Runtime.bindingCalled");
  // The page's own export, with the link target put in where its call to
  // getSvg leaves it out.
  const std::string call =
      "(function (target) { var getSvg = Graph.prototype.getSvg;"
      " Graph.prototype.getSvg = function () {"
      "  var a = Array.prototype.slice.call(arguments);"
      "  if (target) { a[8] = target; }"
      "  return getSvg.apply(this, a); };"
      " try { return __pagecast.emit('get-svg-data'); }"
      " finally { Graph.prototype.getSvg = getSvg; } })(" +
      json(linkTarget).dump() + ")";
  // getSvg is replaced only while emit runs, and the finally block restores it even after a throw,
  // so later exports do not inherit the target. Index 8 is the ninth argument; if fewer were
  // passed, the gap reaches getSvg as undefined.
  auto emitted = Evaluate(call, false, deadline);
  if (emitted.err) {
    return {{}, emitted.err};
  }
  // Any other answer ends here, rather than in a wait for a message until the deadline.
  if (emitted.value != 1) {
    return {{}, TextError("the export page has no SVG of this render")};
  }
  std::string channel;
  auto svg = Message({"svg-data"}, channel, deadline);
  if (svg.err) {
    return {{}, svg.err};
  }
  if (!svg.value.is_string()) {
    return {{}, TextError("the export page sent no SVG")};
  }
  return {svg.value.get<std::string>(), {}};
}

Result<std::string> ExportPage::LoadResource(const std::string& url,
                                             size_t maxSize,
                                             Deadline deadline) {
  // The DevTools' own loads pass by the page's request interception.
  if (offline_) {
    return {{},
            TextError("cannot load " + url +
                      ": PAGECAST_RENDER_OFFLINE=1 keeps the page offline")};
  }
  bool refused = false;
  auto loaded = LoadIn(*tab_, url, maxSize, deadline, refused);
  if (!refused) {
    return loaded;
  }
  // A current page's CSP names only draw.io's hosts in connect-src, and a
  // load in its frame is held to it ("CSP violation"). A blank tab of the
  // same browser has no such policy and no more reach than the page's
  // images have.
  auto blank = browser_->NewTab(deadline);
  if (blank.err) {
    return {{}, blank.err};
  }
  loaded = LoadIn(*blank.value, url, maxSize, deadline, refused);
  Error closed = browser_->CloseTab(blank.value, deadline);
  if (closed && !loaded.err) {
    return {{}, closed};
  }
  return loaded;
}

}  // namespace pagecast::render
