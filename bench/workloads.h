#pragma once

// Documents shared by the kit's generator and its in-memory benchmarks.

#include <string>

namespace pagecast::bench {

// A diagram file of `pages` pages named Page-1, Page-2, ..., each holding a
// short run of compressed-looking text, as the "files" workload writes it.
inline std::string PagesDocument(long pages) {
  std::string doc = "<mxfile>";
  for (long p = 0; p < pages; ++p) {
    doc +=
        "<diagram name=\"Page-" + std::to_string(p + 1) + "\" id=\"d" +
        std::to_string(p) +
        "\">"
        "7VhNb9s4EP01hLYHF5L8kfRoK3H30AILpNg9UtbIIkKJWoqJ7f76DiVKluU4cYC0LpoEME"
        "A+kkPyzbzhEIT6m7KL+TLMqUjUWYO6Y9ROMkXCYYiV0A5zIRZTmzvATzrc1</diagram>";
  }
  doc += "</mxfile>\n";
  return doc;
}

}  // namespace pagecast::bench
