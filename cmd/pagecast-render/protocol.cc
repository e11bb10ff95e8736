#include "cmd/pagecast-render/protocol.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace pagecast::render {
namespace {

using drawio::Error;
using drawio::Result;
using drawio::TextError;
using nlohmann::json;

// The keys, each named once.
constexpr const char* kOp = "op";
constexpr const char* kOpRender = "render";
constexpr const char* kOpStatus = "status";
constexpr const char* kOpStop = "stop";
constexpr const char* kArgv = "argv";
constexpr const char* kTimeout = "timeout";
constexpr const char* kFiles = "files";
constexpr const char* kFile = "file";
constexpr const char* kPositions = "positions";
constexpr const char* kStatus = "status";
constexpr const char* kLines = "lines";
constexpr const char* kOutputs = "outputs";
constexpr const char* kWarned = "warned";
constexpr const char* kPid = "pid";
constexpr const char* kStart = "start";

Message Op(const char* op) {
  Message m;
  m.header = {{kOp, op}};
  return m;
}

json Head(const Reply& reply) {
  return {{kStatus, reply.status}, {kLines, reply.lines}};
}

Error ReadHead(const json& h, Reply& out) {
  const auto s = h.find(kStatus);
  if (s == h.end() || !s->is_number_integer() ||
      s->get<int64_t>() < std::numeric_limits<int>::min() ||
      s->get<int64_t>() > std::numeric_limits<int>::max()) {
    return TextError("the render server's answer has no status");
  }
  out.status = s->get<int>();
  if (const auto l = h.find(kLines); l != h.end() && l->is_array()) {
    for (const json& line : *l) {
      if (line.is_string()) {
        out.lines.push_back(line.get<std::string>());
      }
    }
  }
  return {};
}

// The field `key` of `h` when it has the type of T, else `otherwise`.
template <class T>
T Field(const json& h, const char* key, T otherwise) {
  const auto it = h.find(key);
  if (it == h.end()) {
    return otherwise;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : otherwise;
  } else if constexpr (std::is_floating_point_v<T>) {
    return it->is_number() ? it->get<T>() : otherwise;
  } else {
    // Parsed, a count is unsigned; built in memory it may be signed.
    const bool count = it->is_number_unsigned() ||
                       (it->is_number_integer() && it->get<int64_t>() >= 0);
    return count && it->get<uint64_t>() <=
                        static_cast<uint64_t>(std::numeric_limits<T>::max())
               ? it->get<T>()
               : otherwise;
  }
}

Result<Request> DecodeRender(Message msg) {
  const json& h = msg.header;
  const auto argv = h.find(kArgv);
  const auto timeout = h.find(kTimeout);
  if (argv == h.end() || !argv->is_array() || timeout == h.end() ||
      !timeout->is_number()) {
    return {{}, TextError("a render needs argv and a timeout")};
  }
  RenderRequest r;
  for (const json& a : *argv) {
    if (!a.is_string()) {
      return {{}, TextError("argv holds something other than strings")};
    }
    r.argv.push_back(a.get<std::string>());
  }
  r.timeout = timeout->get<double>();
  if (!std::isfinite(r.timeout) || r.timeout < 0) {
    return {{}, TextError("the timeout is not a number of seconds")};
  }
  const auto files = h.find(kFiles);
  if (files == h.end() || !files->is_array() ||
      files->size() != msg.parts.size()) {
    return {{}, TextError("it names no files, or not one per part")};
  }
  for (size_t i = 0; i < files->size(); ++i) {
    const json& f = (*files)[i];
    const auto name = f.is_object() ? f.find(kFile) : f.end();
    const auto positions = f.is_object() ? f.find(kPositions) : f.end();
    if (name == f.end() || !name->is_string() || positions == f.end() ||
        !positions->is_array()) {
      return {{}, TextError("a file has no name or no positions")};
    }
    RenderRequest::File file{
        name->get<std::string>(), {}, std::move(msg.parts[i])};
    for (const json& p : *positions) {
      if (!p.is_number_unsigned()) {
        return {{}, TextError("a position is not a number")};
      }
      file.positions.push_back(p.get<size_t>());
    }
    r.files.push_back(std::move(file));
  }
  return {std::move(r), {}};
}

}  // namespace

Message Encode(const RenderRequest& request) {
  Message m = Op(kOpRender);
  json files = json::array();
  for (const RenderRequest::File& f : request.files) {
    files.push_back({{kFile, f.name}, {kPositions, f.positions}});
    m.parts.push_back(f.bytes);
  }
  m.header.update({{kArgv, request.argv},
                   {kTimeout, request.timeout},
                   {kFiles, std::move(files)}});
  return m;
}

Message Encode(const StatusRequest& /*request*/) {
  return Op(kOpStatus);
}
Message Encode(const StopRequest& /*request*/) {
  return Op(kOpStop);
}

Result<Request> DecodeRequest(Message msg) {
  const auto op = msg.header.find(kOp);
  if (op == msg.header.end() || !op->is_string()) {
    return {{}, TextError("it names no operation")};
  }
  if (*op == kOpRender) {
    return DecodeRender(std::move(msg));
  }
  if (*op == kOpStatus) {
    return {StatusRequest{}, {}};
  }
  if (*op == kOpStop) {
    return {StopRequest{}, {}};
  }
  return {{}, TextError("no such operation")};
}

Message Encode(const Reply& reply) {
  Message m;
  m.header = Head(reply);
  return m;
}

Message Encode(RenderReply reply) {
  Message m = Encode(static_cast<const Reply&>(reply));
  json outputs = json::array();
  for (RenderReply::Output& o : reply.outputs) {
    outputs.push_back({o.file, o.job});
    m.parts.push_back(std::move(o.bytes));
  }
  m.header[kOutputs] = std::move(outputs);
  json warned = json::array();
  for (const RenderReply::Page& w : reply.warned) {
    warned.push_back({w.file, w.job});
  }
  m.header[kWarned] = std::move(warned);
  return m;
}

Message Encode(const StatusReply& reply) {
  Message m = Encode(static_cast<const Reply&>(reply));
  m.header.update({
      {kPid, reply.pid},
      {"tabs", reply.tabs},
      {"started", reply.started},
      {"busy", reply.busy},
      {"browserStarts", reply.browserStarts},
      {"requests", reply.requests},
      {"pages", reply.pages},
      {"rendering", reply.rendering},
      {"idle", reply.idle},
      {"idleLimit", reply.idleLimit},
      {"uptime", reply.uptime},
      {"program", reply.program},
      {"chromium", reply.chromium},
      {"webapp", reply.webapp},
      {"webappVersion", reply.webappVersion},
  });
  return m;
}

Message Encode(const StopReply& reply) {
  Message m = Encode(static_cast<const Reply&>(reply));
  m.header.update({{kPid, reply.pid}, {kStart, reply.startTicks}});
  return m;
}

Result<RenderReply> DecodeRenderReply(Message msg,
                                      const RenderRequest& request) {
  RenderReply r;
  if (Error err = ReadHead(msg.header, r)) {
    return {{}, err};
  }
  const auto outputs = msg.header.find(kOutputs);
  if (outputs == msg.header.end()) {
    if (!msg.parts.empty()) {
      return {{},
              TextError("the render server's answer does not match its "
                        "outputs")};
    }
    return {std::move(r), {}};  // a bare reply
  }
  if (!outputs->is_array() || outputs->size() != msg.parts.size()) {
    return {{},
            TextError("the render server's answer does not match its outputs")};
  }
  // Whether `o` is a [file, job] pair of what the request asked for.
  const auto known = [&](const json& o) {
    return o.is_array() && o.size() == 2 && o[0].is_number_unsigned() &&
           o[1].is_number_unsigned() &&
           o[0].get<uint64_t>() < request.files.size() &&
           o[1].get<uint64_t>() <
               request.files[o[0].get<size_t>()].positions.size();
  };
  for (size_t i = 0; i < msg.parts.size(); ++i) {
    const json& o = (*outputs)[i];
    if (!known(o)) {
      return {{}, TextError("the render server named an output not asked for")};
    }
    r.outputs.push_back(
        {o[0].get<size_t>(), o[1].get<size_t>(), std::move(msg.parts[i])});
  }
  if (const auto warned = msg.header.find(kWarned);
      warned != msg.header.end()) {
    if (!warned->is_array()) {
      return {{}, TextError("the render server's answer is malformed")};
    }
    for (const json& w : *warned) {
      if (!known(w)) {
        return {{}, TextError("the render server named a page not asked for")};
      }
      r.warned.push_back({w[0].get<size_t>(), w[1].get<size_t>()});
    }
  }
  return {std::move(r), {}};
}

Result<StatusReply> DecodeStatusReply(const Message& msg) {
  StatusReply r;
  if (Error err = ReadHead(msg.header, r)) {
    return {{}, err};
  }
  const json& h = msg.header;
  r.pid = Field<pid_t>(h, kPid, 0);
  r.tabs = Field<size_t>(h, "tabs", 0);
  r.started = Field<size_t>(h, "started", 0);
  r.busy = Field<size_t>(h, "busy", 0);
  r.browserStarts = Field<size_t>(h, "browserStarts", 0);
  r.requests = Field<unsigned long long>(h, "requests", 0);
  r.pages = Field<unsigned long long>(h, "pages", 0);
  r.rendering = Field<size_t>(h, "rendering", 0);
  r.idle = Field<double>(h, "idle", 0);
  r.idleLimit = Field<double>(h, "idleLimit", 0);
  r.uptime = Field<double>(h, "uptime", 0);
  r.program = Field<std::string>(h, "program", "");
  r.chromium = Field<std::string>(h, "chromium", "");
  r.webapp = Field<std::string>(h, "webapp", "");
  r.webappVersion = Field<std::string>(h, "webappVersion", "");
  return {std::move(r), {}};
}

Result<StopReply> DecodeStopReply(const Message& msg) {
  StopReply r;
  if (Error err = ReadHead(msg.header, r)) {
    return {{}, err};
  }
  r.pid = Field<pid_t>(msg.header, kPid, 0);
  r.startTicks = Field<unsigned long long>(msg.header, kStart, 0);
  return {std::move(r), {}};
}

}  // namespace pagecast::render
