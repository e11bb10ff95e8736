#pragma once

// What the tests of pagecast-plan share: reading its JSON Lines back, and a
// working folder in which the built programs plan and real ninja builds,
// with the stand-in draw.io counting the pages it was asked for.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/process_util.h"

namespace pagecast::plan_testing {

namespace fs = std::filesystem;
using testing::ProcessResult;
using Strings = std::vector<std::string>;

// Reads a text value written by the plan's rule: a string, or the base64
// of bytes that are not UTF-8.
inline std::string Bytes(const nlohmann::json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  const std::string b64 = v.at("base64").get<std::string>();
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') {
      break;
    }
    acc = acc << 6 | static_cast<uint32_t>(kDigits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

struct PlanLine {
  std::string input, name, output, program;
  size_t page = 0;
  Strings argv;
};

// The planned commands, without the error records of what failed.
inline std::vector<PlanLine> ReadPlan(const std::string& text) {
  std::vector<PlanLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const auto j = nlohmann::json::parse(text.substr(at, nl - at));
    at = nl + 1;
    if (!j.contains("output")) {
      continue;
    }
    PlanLine l{Bytes(j.at("input")),       Bytes(j.at("name")),
               Bytes(j.at("output")),      Bytes(j.at("program")),
               j.at("page").get<size_t>(), {}};
    for (const auto& a : j.at("argv")) {
      l.argv.push_back(Bytes(a));
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// The error records of a plan, each as "input|page|name|error" (page and
// name empty when the record has none).
inline Strings ReadPlanErrors(const std::string& text) {
  Strings records;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const auto j = nlohmann::json::parse(text.substr(at, nl - at));
    at = nl + 1;
    if (j.contains("output")) {
      continue;
    }
    std::string r = Bytes(j.at("input")) + "|";
    if (j.contains("page")) {
      r += std::to_string(j.at("page").get<size_t>()) + "|" +
           Bytes(j.at("name"));
    } else {
      r += "|";
    }
    records.push_back(r + "|" + Bytes(j.at("error")));
  }
  return records;
}

class Plan : public testing::BinaryTest {
 protected:
  Plan() { InstallFake(); }

  ProcessResult RunPlan(const Strings& args, const Strings& env = {}) const {
    Strings argv = {PAGECAST_PLAN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, env);
  }

  // Has pagecast-plan write the manifest for `args` to `name`.
  void Manifest(const Strings& args,
                const std::string& name = "build.ninja") const {
    Strings all = {"--manifest", name};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = RunPlan(all);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "");
  }

  ProcessResult Ninja(const Strings& args = {}, const Strings& env = {}) const {
    Strings argv = {"/usr/bin/ninja"};
    argv.insert(argv.end(), args.begin(), args.end());
    Strings e = {"FAKE_DRAWIO_WRITE=1"};
    e.insert(e.end(), env.begin(), env.end());
    return RunIn(argv, e);
  }

  // The outputs the stand-in was asked to write since the last call.
  std::multiset<std::string> Ran() const {
    std::multiset<std::string> outs;
    for (const Strings& r : Records()) {
      const auto o = std::find(r.begin(), r.end(), "--output");
      if (o != r.end() && o + 1 != r.end()) {
        outs.insert(*(o + 1));
      }
    }
    fs::remove(log_);
    return outs;
  }

  void SetUp() override {
    if (!fs::exists("/usr/bin/ninja")) {
      GTEST_SKIP() << "ninja is not installed (Debian package ninja-build)";
    }
  }
};

}  // namespace pagecast::plan_testing
