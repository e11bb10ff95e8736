// stamp_outputs: writes, for each line of a pagecast-plan JSON Lines plan
// read from standard input, an SVG output of about 20 KB that records the
// source key of its page, as pagecast-render would have written it; the
// workload of the check figure, made without a browser.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "render/editable_image.h"
#include "render/export_args.h"
#include "render/file_io.h"
#include "render/source_stamp.h"

namespace {

int Run() {
  namespace render = pagecast::render;
  // A drawn page's size: a root element and paths.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\">";
  while (svg.size() < 20000) {
    svg += "<path d=\"M 10 10 L 190 10 L 190 70 L 10 70 Z\" fill=\"#fff\"/>";
  }
  svg += "</svg>\n";
  std::map<std::string, std::string> diagrams;
  std::string line;
  size_t written = 0;
  while (std::getline(std::cin, line)) {
    const auto plan = nlohmann::json::parse(line, nullptr, false);
    if (!plan.is_object() || !plan.contains("output")) {
      continue;
    }
    auto argv = plan.at("argv").get<std::vector<std::string>>();
    argv.erase(argv.begin());
    auto args = render::ReadExportArgs(argv);
    const std::string input = plan.at("input").get<std::string>();
    auto it = diagrams.find(input);
    if (it == diagrams.end()) {
      auto bytes = render::ReadWholeFile(input, size_t{1} << 30);
      if (!bytes.err) {
        bytes = render::DiagramOfInput(input, std::move(bytes.value));
      }
      if (bytes.err) {
        fprintf(stderr, "stamp_outputs: %s\n", bytes.err.Text().c_str());
        return 1;
      }
      it = diagrams.emplace(input, std::move(bytes.value)).first;
    }
    const size_t page = plan.at("page").get<size_t>();
    const std::string slash = input.substr(input.rfind('/') + 1);
    if (args.err) {
      fprintf(stderr, "stamp_outputs: %s\n", args.err.Text().c_str());
      return 1;
    }
    auto key = render::SourceKey(args.value, it->second, page, slash);
    if (key.err) {
      fprintf(stderr, "stamp_outputs: %s\n", key.err.Text().c_str());
      return 1;
    }
    auto out = render::WithSourceKey(render::Format::kSvg, svg, key.value);
    const std::filesystem::path path = plan.at("output").get<std::string>();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out.value;
    ++written;
  }
  printf("%zu\n", written);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {  // a plan line of another shape
    fprintf(stderr, "stamp_outputs: %s\n", e.what());
    return 1;
  }
}
