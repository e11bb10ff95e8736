// pagecast-render: draw.io's export command line, rendered by draw.io's own
// export page (export3.html of its web application) in a headless
// Chromium, without Electron or an X server. See docs/pagecast-render.1.

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "cache/session.h"
#include "cli/end_by_signal.h"
#include "cli/version.h"
#include "cmd/pagecast-render/command.h"
#include "cmd/pagecast-render/render_cache.h"
#include "cmd/pagecast-render/render_client.h"
#include "cmd/pagecast-render/render_server.h"
#include "cmd/pagecast-render/tab_pool.h"
#include "render/editable_image.h"
#include "render/export_args.h"
#include "render/export_plan.h"
#include "render/file_io.h"
#include "render/page_limit.h"
#include "render/renderer.h"
#include "render/status.h"
#include "render/webapp.h"
#include "render/webapp_origin.h"
#include "render/webapp_version.h"

namespace pagecast::render {
namespace {

using cli::EndBySignal;

constexpr const char* kName = "pagecast-render";

constexpr const char* kUsage =
    "Usage: pagecast-render [OPTION]... --export FILE --output PATH\n"
    "       pagecast-render --batch FILE [POSITION OUTPUT]... -- [OPTION]...\n"
    "       pagecast-render --cache-stats | --cache-clear\n"
    "       pagecast-render --server-status | --server-stop\n"
    "       pagecast-render --help | --version\n"
    "\n"
    "Exports a page of a draw.io diagram file with draw.io's own export page\n"
    "(export3.html of its web application) in a headless Chromium. The\n"
    "command line is draw.io's export command line; --page-index counts\n"
    "from 0. Values follow \"=\" or come as the next argument.\n"
    "\n"
    "Options:\n"
    "  -x, --export [FILE]          export FILE (or the one operand); a "
    "folder\n"
    "                               has each of its files exported, dot files\n"
    "                               aside\n"
    "  -o, --output PATH            the output file, or an existing folder to\n"
    "                               put FILE-without-extension.FORMAT in\n"
    "                               (default: beside FILE); its folder must\n"
    "                               exist\n"
    "  -f, --format FORMAT          pdf, png, jpg, jpeg, svg, xml (vsdx is\n"
    "                               refused); the output's extension wins;\n"
    "                               default pdf\n"
    "  -q, --quality N              JPEG quality, 0 to 100 (default 90)\n"
    "  -t, --transparent            transparent PNG background\n"
    "  -e, --embed-diagram          embed the page's diagram (PNG, SVG, PDF;\n"
    "                               a PDF of several pages embeds the file)\n"
    "      --embed-svg-images       embed the images an SVG links to (the\n"
    "                               web application's own always are)\n"
    "  -b, --border N               border around the diagram, in pixels\n"
    "  -s, --scale N                scale (PNG, JPEG, PDF; SVG keeps 1 and no\n"
    "                               border, as the 14.x desktop does)\n"
    "      --width N, --height N    fit into this width or height, keeping\n"
    "                               the aspect ratio (height wins)\n"
    "      --crop                   crop a PDF to the diagram\n"
    "  -a, --all-pages              every page into one PDF\n"
    "  -p, --page-index N           the page, counted from 0 (default 0)\n"
    "  -g, --page-range FROM..TO    PDF pages FROM to TO, counted from 0\n"
    "  -l, --layers N[,N]...        show only these layers, by position\n"
    "  -u, --uncompressed           uncompressed XML (XML holds the page\n"
    "                               alone)\n"
    "      --svg-theme THEME        dark, light or auto (no effect with the\n"
    "                               14.x web application)\n"
    "      --svg-links-target T     auto, new-win or same-win\n"
    "      --strict                 fail a page that the export page cannot\n"
    "                               draw in full (unknown shapes, images that\n"
    "                               do not load) instead of warning of it\n"
    "      --enable-plugins, --disable-gpu, --headless, --no-sandbox\n"
    "                               accepted, no effect\n"
    "  -h, --help                   print this text\n"
    "  -V, --version                print the version, the web application\n"
    "                               and the Chromium in use\n"
    "      --cache-stats            print the export cache's hits, misses,\n"
    "                               entries, size and limit (alone)\n"
    "      --cache-clear            empty the export cache (alone)\n"
    "      --server-status          tell of the user's render servers (exit 1\n"
    "                               when none runs)\n"
    "      --server-stop            end them now, with their browsers\n"
    "\n"
    "A call hands its pages to the user's render server, started in the\n"
    "background by the first call, which keeps its browsers and loaded\n"
    "export pages between calls; the call writes the outputs itself.\n"
    "\n"
    "With --batch, one browser exports the pages of FILE at the given\n"
    "POSITIONs (from 0) to their OUTPUT paths; the options after \"--\" hold\n"
    "for every page and must not set --export, --output or --page-index.\n"
    "\n"
    "Environment:\n"
    "  PAGECAST_CHROMIUM=PROGRAM      the browser (default: the first of\n"
    "                                 chromium, chromium-browser,\n"
    "                                 google-chrome-stable, google-chrome on "
    "PATH)\n"
    "  PAGECAST_WEBAPP=PATH           a folder with export3.html, or an "
    "app.asar\n"
    "  PAGECAST_DRAWIO=PROGRAM        the draw.io desktop application whose\n"
    "                                 resources/app.asar is used (default:\n"
    "                                 drawio on PATH)\n"
    "  PAGECAST_RENDER_TIMEOUT=SECS   time limit of the run (default 300, 0:\n"
    "                                 none)\n"
    "  PAGECAST_RENDER_MAX_PAGE=SIZE  largest page, inflated (default 64M;\n"
    "                                 K, M, G)\n"
    "  PAGECAST_CACHE_DIR=DIR         keep and reuse exports in DIR: a page\n"
    "                                 whose key (the web application, the\n"
    "                                 Chromium, the options and the page's\n"
    "                                 content) was rendered before is copied\n"
    "                                 from there without a browser\n"
    "  PAGECAST_CACHE=off             do not use the cache even then\n"
    "  PAGECAST_CACHE_MAX_SIZE=SIZE   bound of DIR (default 1G; K, M, G)\n"
    "  PAGECAST_CACHE_SHARED=1        use DIR even when others may write it\n"
    "  PAGECAST_RENDER_STRICT=1       --strict for every call\n"
    "  PAGECAST_FONT_DIRS=DIR[:DIR]   the folders whose changes count as a\n"
    "                                 font change (default: fontconfig's\n"
    "                                 caches and the font folders)\n"
    "  PAGECAST_RENDER_SERVER=off     render in this process, no server\n"
    "  PAGECAST_RENDER_OFFLINE=1      fetch nothing but the web application\n"
    "                                 (a diagram's own images of the web\n"
    "                                 are not drawn); renders in this process\n"
    "  PAGECAST_RENDER_TABS=N         the server's pool of export pages\n"
    "                                 (default: one per CPU it may use,\n"
    "                                 within memory)\n"
    "  PAGECAST_RENDER_IDLE=SECS      the server ends after this long without\n"
    "                                 a call (default 60)\n"
    "  PAGECAST_RENDER_RECEIVE=SECS   the server drops a call that takes\n"
    "                                 longer to send its request (default 30)\n"
    "  PAGECAST_RENDER_FIRST_BYTE=SECS  or that sends nothing for this long\n"
    "                                 (default 5)\n"
    "  XDG_RUNTIME_DIR                the server's socket is in its pagecast\n"
    "                                 folder (default: $TMPDIR/pagecast-UID)\n"
    "\n"
    "A page with shapes the export page does not know (drawn as boxes) or\n"
    "images that did not load is written, with one warning line on standard\n"
    "error that names them.\n"
    "\n"
    "Exit status: 0 when every requested page was written; 1 when a page\n"
    "could not be rendered (with --strict, not in full); 2 for a bad command\n"
    "line; 124 when the time limit passed; 125 when there is no Chromium or\n"
    "no web application. INT, TERM and HUP end the browser and the run by\n"
    "the same signal.\n";

// The last signal OnSignal saw, 0 for none. Run and Version look at it after steps that may take
// long; it is atomic because the handler can store it at any moment.
std::atomic<int> caught{0};

// Does not end the process itself: it returns to the interrupted code, which finds `caught` set at
// its next check and ends through EndBySignal. New code that waits for a browser needs such a
// check after it.
void OnSignal(int sig) {
  // Stored before the browsers are killed, so code that notices its browser is gone already finds
  // the reason here.
  caught.store(sig);
  browser::Browser::KillAllNow();
  RemovePendingOutputs();
}

// Puts the program's name before each line of `text` and sends them all in one write. "a\nb" gives
// two prefixed lines; an empty text gives one line with the name alone, and a newline at the end
// of the text adds such a line too.
void Say(const std::string& text) {
  std::string line;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      nl = text.size();
    }
    line += std::string(kName) + ": " + text.substr(at, nl - at) + "\n";
    // After the last line this is size + 1, which ends the loop even for an empty text.
    at = nl + 1;
  }
  (void)!write(2, line.data(), line.size());
}

// Writes straight to the descriptor, past any stdio buffer, so nothing is left to flush when a
// signal ends the process.
void Print(const std::string& text) {
  (void)!write(1, text.data(), text.size());
}

// Tells the reason first, then the whole usage text, and returns the status for the caller to pass
// on.
int BadUsage(const std::string& why) {
  Say(why);
  (void)!write(2, kUsage, std::char_traits<char>::length(kUsage));
  return kBadUsage;
}

// Run calls this at its start, and again after a server attempt to replace OnClientSignal. The
// flags stay 0, without SA_RESTART, so a blocking system call that a signal interrupts can return
// instead of starting over.
void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
  }
}

// The limit in seconds: 300 when the variable is unset or empty, no value when it is malformed.
// Zero is passed on as a valid number. "5s" is refused because strtod stops at the "s", "inf"
// because it is not finite, and "-1" because it is negative.
std::optional<double> TimeLimit() {
  const char* t = getenv("PAGECAST_RENDER_TIMEOUT");
  if (t == nullptr || *t == '\0') {
    return 300;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double v = strtod(t, &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  return v;
}

int Version() {
  Print(std::string(kName) + " " + kVersion + "\n");
  auto webapp = FindWebapp();
  if (webapp.err) {
    Print("web application: none (" + webapp.err.Text() + ")\n");
  } else {
    Print("web application: draw.io " + WebappVersion(webapp.value) + " in " +
          WebappLocation(webapp.value) + " (" + webapp.value.origin + ")\n");
  }
  auto chromium = browser::FindChromium();
  if (chromium.err) {
    Print("Chromium: none (" + chromium.err.Text() + ")\n");
    return 0;
  }
  auto started =
      browser::Browser::Start(chromium.value, browser::DeadlineAfter(30));
  if (const int sig = caught.load()) {
    started.value.reset();
    EndBySignal(sig);
  }
  if (started.err) {
    Print("Chromium: " + chromium.value +
          " (does not start: " + started.err.Text() + ")\n");
    return 0;
  }
  Print("Chromium: " + chromium.value + " (" + started.value->Product() +
        ")\n");
  (void)started.value->Close(browser::DeadlineAfter(5));
  return 0;
}

// A client ends at once on INT, TERM or HUP, leaving no temporary behind;
// its server goes on serving the others.
void OnClientSignal(int sig) {
  // Must come before the raise: with the default action back, the raised signal ends the process,
  // and its parent sees a death by that signal.
  RemovePendingOutputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Sends the outcome's text to standard output unchanged and its lines to standard error under the
// program's name, then hands back the status.
int Reported(const Outcome& outcome) {
  Print(outcome.out);
  for (const std::string& line : outcome.lines) {
    Say(line);
  }
  return outcome.status;
}

// The render server's own command line, as RenderThroughServer starts it:
// --server-run SOCKET LOCK PROGRAM CHROMIUM WEBAPP.
int Serve(const std::vector<std::string>& argv) {
  auto tabs = PoolSize();
  auto idle = IdleSeconds();
  auto receive = ReceiveSeconds();
  auto firstByte = FirstByteSeconds();
  for (const drawio::Error& err :
       {tabs.err, idle.err, receive.err, firstByte.err}) {
    if (err) {
      Say(err.Text());
      return kBadUsage;
    }
  }
  ServerSettings settings;
  settings.address = {argv[1], argv[2]};
  settings.id = {argv[3], argv[4], argv[5]};
  settings.tabs = tabs.value;
  settings.idleSeconds = idle.value;
  settings.receiveSeconds = receive.value;
  settings.firstByteSeconds = std::min(firstByte.value, receive.value);
  return RunServer(settings);
}

// `argv` with --strict: before the options of an export, whose operands
// may follow "--", and after the common options of a batch.
std::vector<std::string> WithStrict(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  if (!argv.empty() && argv[0] == "--batch") {
    out = argv;
    out.emplace_back("--strict");
  } else {
    out.emplace_back("--strict");
    out.insert(out.end(), argv.begin(), argv.end());
  }
  return out;
}

int Run(const std::vector<std::string>& given) {
  CatchSignals();
  if (given.size() == 1 && (given[0] == "--help" || given[0] == "-h")) {
    Print(kUsage);
    return 0;
  }
  if (given.size() == 1 && (given[0] == "--version" || given[0] == "-V")) {
    return Version();
  }
  if (auto code = cache::AnswerCacheOption(given, Say)) {
    return *code;
  }
  if (given.size() == 1 && given[0] == "--server-stop") {
    return Reported(StopServers());
  }
  if (given.size() == 1 && given[0] == "--server-status") {
    return Reported(ServerStatus());
  }
  if (given.size() == 6 && given[0] == "--server-run") {
    return Serve(given);
  }
  const char* strictSetting = getenv("PAGECAST_RENDER_STRICT");
  const std::string_view strictValue =
      strictSetting == nullptr ? "" : strictSetting;
  if (strictValue != "" && strictValue != "0" && strictValue != "1") {
    return BadUsage("PAGECAST_RENDER_STRICT must be 1 or 0");
  }
  // The setting travels in the command line, which the render server and
  // the export cache read as this process does.
  const std::vector<std::string> argv =
      strictValue == "1" ? WithStrict(given) : given;
  auto command = ReadCommand(argv);
  if (command.err) {
    return BadUsage(command.err.Text());
  }
  const ExportArgs& args = command.value.args;
  std::vector<FileJobs>& plan = command.value.plan;
  const std::optional<double> limit = TimeLimit();
  if (!limit) {
    return BadUsage(
        "PAGECAST_RENDER_TIMEOUT must be a number of seconds, 0 for no limit");
  }
  if (args.format == Format::kVsdx) {
    Say(args.input +
        ": VSDX cannot be exported: draw.io's web application "
        "has no export page for it, and current desktop releases export none "
        "either");
    return kPageFailed;
  }
  if (plan.empty()) {
    auto planned = PlanExports(args);
    if (planned.err) {
      Say(planned.err.Text());
      return StatusOf(planned.err);
    }
    plan = std::move(planned.value);
  }
  // An output that would replace its own input (an editable image exported
  // to its own format under its own name) stops the run before anything,
  // the export cache included, writes a file.
  bool ownInput = false;
  for (const FileJobs& file : plan) {
    for (const PageJob& job : file.jobs) {
      if (const drawio::Error err = OwnInputRefused(file.file, job.output)) {
        Say(err.Text());
        ownInput = true;
      }
    }
  }
  if (ownInput) {
    return kPageFailed;
  }
  if (plan.empty() || (plan.size() == 1 && plan[0].jobs.empty())) {
    return 0;  // nothing asked for, nothing to start
  }
  // A file with a page past the bound fails here, before a browser is
  // started or a server contacted (the server checks again).
  const auto maxPage = MaxPageSize();
  if (maxPage.err) {
    return BadUsage(maxPage.err.Text());
  }
  std::vector<drawio::Error> tooLarge;
  std::erase_if(plan, [&](const FileJobs& file) {
    drawio::Error err = CheckFilePageSizes(file.file, file.jobs, maxPage.value);
    const bool refused = static_cast<bool>(err);
    tooLarge.push_back(std::move(err));
    return refused;
  });
  const drawio::Error refused = drawio::JoinErrors(std::move(tooLarge));
  // The status of a run that ends before the render in this process, with
  // the refused files said.
  const auto withRefused = [&](int status) {
    for (const std::string& line : FailureLines(refused, *limit)) {
      Say(line);
    }
    return status != 0 || !refused ? status : StatusOf(refused);
  };
  if (plan.empty()) {
    return withRefused(0);
  }
  auto webapp = FindWebapp();
  if (webapp.err) {
    Say(webapp.err.Text());
    return StatusOf(webapp.err);
  }
  auto chromium = browser::FindChromium();
  if (chromium.err) {
    Say(chromium.err.Text());
    return kNotInstalled;
  }
  const browser::Deadline deadline = browser::DeadlineAfter(*limit);

  // The pages the export cache holds are written from it here, before
  // a browser is started or a server contacted; only the others are rendered,
  // and what they put in place is kept when `stored` ends.
  auto stored = RenderCache::Open(argv, args, webapp.value, chromium.value,
                                  deadline, Say);
  if (const int sig = caught.load()) {
    EndBySignal(sig);
  }
  if (stored) {
    stored->TakeHits(plan);
    if (const int sig = caught.load()) {
      EndBySignal(sig);
    }
    if (plan.empty()) {
      return withRefused(0);  // every page from the cache: no browser
    }
  }

  // The server's pages keep to the network settings it started with; an
  // offline call renders here, on a page of its own.
  if (ServerWanted() && !OfflineFromEnvironment()) {
    for (const drawio::Error& err :
         {PoolSize().err, IdleSeconds().err, ReceiveSeconds().err,
          FirstByteSeconds().err}) {
      if (err) {
        return BadUsage(err.Text());
      }
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      signal(sig, OnClientSignal);
    }
    const RendererIdentity id =
        IdentityOf(chromium.value, WebappLocation(webapp.value));
    const Outcome through = RenderThroughServer(argv, plan, id, *limit);
    if (through.status != kRenderInProcess) {
      if (stored) {
        stored->Forget(through.warned);
      }
      return withRefused(Reported(through));
    }
    CatchSignals();
  }

  auto renderer = Renderer::Start(chromium.value, webapp.value, deadline);
  if (const int sig = caught.load()) {
    renderer.value.reset();
    EndBySignal(sig);
  }
  if (renderer.err) {
    const StartFailure failed =
        StartFailed(renderer.err, chromium.value, *limit);
    Say(failed.line);
    return failed.status;
  }
  std::vector<drawio::Error> errs;
  std::vector<std::string> warned;
  const Renderer::WarningSink warn = [&](const PageJob& job,
                                         const std::string& line) {
    Say(line);
    warned.push_back(job.output);
  };
  for (const FileJobs& file : plan) {
    ExportArgs one = args;
    one.input = file.file;
    errs.push_back(renderer.value->ExportFile(one, file.jobs, deadline, warn));
    if (caught.load() != 0 || StatusOf(errs.back()) == kTimedOut) {
      break;
    }
  }
  errs.push_back(refused);
  const drawio::Error err = drawio::JoinErrors(std::move(errs));
  if (const int sig = caught.load()) {
    renderer.value.reset();
    EndBySignal(sig);
  }
  if (stored) {
    stored->Forget(warned);
    stored->KeepWritten();
  }
  const int status = StatusOf(err);
  for (const std::string& line : FailureLines(err, *limit)) {
    Say(line);
  }
  if (status == kTimedOut) {
    renderer.value.reset();  // the whole tree, at once
  } else {
    // Every output is in place by now; a browser that does not close in
    // order is ended all the same, which is all that matters here.
    (void)renderer.value->Close(browser::DeadlineAfter(5));
  }
  return status;
}

}  // namespace
}  // namespace pagecast::render

int main(int argc, char** argv) {
  // Drops the program's name, so argv[0] in Run and the functions it calls is the first argument.
  return pagecast::render::Run(std::vector<std::string>(argv + 1, argv + argc));
}
