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

// A diagram file of `pages` small pages that draw.io can draw, named
// Page-1, Page-2, ...: two labelled boxes joined by an arrow, saved
// uncompressed, each page's labels naming its file and page. The shapes
// lie within kDiagramWidth x kDiagramHeight pixels.
inline constexpr int kDiagramWidth = 360;
inline constexpr int kDiagramHeight = 100;
inline std::string DrawnDocument(long file, long pages) {
  std::string doc = "<mxfile host=\"bench\">\n";
  for (long p = 0; p < pages; ++p) {
    const std::string tag =
        "file " + std::to_string(file) + " page " + std::to_string(p + 1);
    doc += "<diagram id=\"d" + std::to_string(p) + "\" name=\"Page-" +
           std::to_string(p + 1) +
           "\"><mxGraphModel><root><mxCell id=\"0\"/>"
           "<mxCell id=\"1\" parent=\"0\"/>"
           "<mxCell id=\"a\" value=\"" +
           tag +
           " A\" style=\"rounded=1;whiteSpace=wrap;html=1;\" vertex=\"1\" "
           "parent=\"1\"><mxGeometry x=\"20\" y=\"20\" width=\"120\" "
           "height=\"60\" as=\"geometry\"/></mxCell>"
           "<mxCell id=\"b\" value=\"" +
           tag +
           " B\" style=\"ellipse;whiteSpace=wrap;html=1;\" vertex=\"1\" "
           "parent=\"1\"><mxGeometry x=\"220\" y=\"20\" width=\"120\" "
           "height=\"60\" as=\"geometry\"/></mxCell>"
           "<mxCell id=\"e\" style=\"endArrow=classic;html=1;\" edge=\"1\" "
           "parent=\"1\" source=\"a\" target=\"b\"><mxGeometry "
           "relative=\"1\" as=\"geometry\"/></mxCell>"
           "</root></mxGraphModel></diagram>\n";
  }
  doc += "</mxfile>\n";
  return doc;
}

}  // namespace pagecast::bench
