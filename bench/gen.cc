// Generates the benchmark workloads.
//
//   gen scan FILE MB            one page of MB megabytes: long base64-like
//                               text and many nested elements
//   gen files DIR N PAGES       N diagram files of PAGES pages each
//   gen tree DIR FOLDERS FILES  FOLDERS folders of FILES `<mxfile/>` files
//   gen copies FILE MB SOURCE   MB megabytes of copies of the first page of
//                               the diagram file SOURCE, inside its mxfile
//                               start tag: a document as draw.io saves it
//                               uncompressed, almost all markup
//   gen drawn DIR N PAGES [EXPORT_PAGE HTML_DIR]
//                               N diagram files of PAGES small pages that
//                               draw.io can draw; with the web application's
//                               export3.html, also one HTML page per page in
//                               HTML_DIR (file000000-0.html, ...): the export
//                               page with a script that renders that page of
//                               that file as PNG as soon as it loads

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/workloads.h"
#include "drawio/file_system.h"
#include "drawio/pages.h"

namespace {

int Usage() {
  fprintf(
      stderr,
      "usage: gen scan FILE MB | files DIR N PAGES | tree DIR FOLDERS FILES "
      "| copies FILE MB SOURCE | drawn DIR N PAGES [EXPORT_PAGE HTML_DIR]\n");
  return 2;
}

void Scan(const std::string& path, long megabytes) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\"?>\n<mxfile host=\"bench\"><diagram "
         "name=\"Page-1\" id=\"p\">";
  static const char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(64 * 1024, 'A');
  unsigned seed = 12345;
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = kB64[(seed >> 16) & 63];
  }
  std::string nested;
  for (int i = 0; i < 64; ++i) {
    nested += "<mxCell id=\"c" + std::to_string(i) +
              "\" style=\"rounded=1;html=1;\" vertex=\"1\">";
  }
  nested +=
      "<mxGeometry x=\"10\" y=\"20\" width=\"30\" height=\"40\" "
      "as=\"geometry\"/>";
  for (int i = 0; i < 64; ++i) {
    nested += "</mxCell>";
  }
  const long target = megabytes * 1024 * 1024;
  long written = 0;
  while (written < target) {
    out << text << nested;
    written += static_cast<long>(text.size() + nested.size());
  }
  out << "</diagram></mxfile>\n";
}

void Files(const std::string& dir, long n, long pages) {
  std::filesystem::create_directories(dir);
  const std::string doc = pagecast::bench::PagesDocument(pages);
  char name[32];
  for (long i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "/file%06ld.drawio", i);
    std::ofstream(dir + name, std::ios::binary) << doc;
  }
}

void Tree(const std::string& dir, long folders, long files) {
  char name[64];
  for (long d = 0; d < folders; ++d) {
    snprintf(name, sizeof name, "/dir%04ld", d);
    const std::string sub = dir + name;
    std::filesystem::create_directories(sub);
    for (long f = 0; f < files; ++f) {
      snprintf(name, sizeof name, "/f%04ld.drawio", f);
      std::ofstream(sub + name, std::ios::binary) << "<mxfile/>";
    }
  }
}

// The HTML pages load the export page's own scripts (their paths are
// relative, so HTML_DIR must hold the web application's files or links to
// them) and call its render() at the end of the body, before the load
// event, on which a headless screenshot is taken.
int Drawn(const std::string& dir, long n, long pages,
          const std::string& exportPage, const std::string& htmlDir) {
  std::filesystem::create_directories(dir);
  std::string head;
  if (!exportPage.empty()) {
    std::stringstream text;
    text << std::ifstream(exportPage, std::ios::binary).rdbuf();
    head = text.str();
    if (head.find("</body>") == std::string::npos) {
      fprintf(stderr, "gen: %s has no </body>\n", exportPage.c_str());
      return 1;
    }
    std::filesystem::create_directories(htmlDir);
  }
  char name[64];
  for (long i = 0; i < n; ++i) {
    const std::string doc = pagecast::bench::DrawnDocument(i, pages);
    snprintf(name, sizeof name, "/file%06ld.drawio", i);
    std::ofstream(dir + name, std::ios::binary) << doc;
    if (head.empty()) {
      continue;
    }
    // A JSON string is a JavaScript string; "</" is escaped so that no
    // label can end the script element.
    std::string xml = nlohmann::json(doc).dump();
    for (size_t at = 0; (at = xml.find("</", at)) != std::string::npos;) {
      xml.replace(at, 2, "<\\/");
    }
    for (long p = 0; p < pages; ++p) {
      const std::string call = "<script>render({xml: " + xml +
                               ", format: 'png', from: " + std::to_string(p) +
                               ", border: 0, scale: 1, bg: '#ffffff'});" +
                               "</script>\n</body>";
      std::string page = head;
      page.replace(page.find("</body>"), 7, call);
      snprintf(name, sizeof name, "/file%06ld-%ld.html", i, p);
      std::ofstream(htmlDir + name, std::ios::binary) << page;
    }
  }
  return 0;
}

// The page is cut out with the engine's own extents, so the copies are
// exactly the bytes draw.io wrote.
int Copies(const std::string& path, long megabytes, const std::string& source) {
  std::error_code ec;
  std::string file(std::filesystem::file_size(source, ec), '\0');
  std::ifstream(source, std::ios::binary)
      .read(file.data(), static_cast<std::streamsize>(file.size()));
  auto [stream, openErr] = pagecast::drawio::OpenOsFile(source);
  if (openErr) {
    fprintf(stderr, "gen: %s\n", openErr.Text().c_str());
    return 1;
  }
  auto [pages, err] = pagecast::drawio::DiagramExtents(*stream);
  (void)stream->Close();
  if (err || pages.empty()) {
    fprintf(stderr, "gen: %s: no page to copy\n", source.c_str());
    return 1;
  }
  const auto& page = pages.front();
  const std::string_view element(file.data() + page.begin,
                                 page.end - page.begin);
  std::ofstream out(path, std::ios::binary);
  out.write(file.data() + page.mxfileBegin,
            static_cast<std::streamsize>(page.mxfileEnd - page.mxfileBegin));
  const long target = megabytes * 1024 * 1024;
  for (long written = 0; written < target;
       written += static_cast<long>(element.size())) {
    out << "\n  " << element;
  }
  out << "\n</mxfile>\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return Usage();
  }
  const std::string what = argv[1];
  if (what == "scan") {
    Scan(argv[2], atol(argv[3]));
  } else if (what == "files" && argc == 5) {
    Files(argv[2], atol(argv[3]), atol(argv[4]));
  } else if (what == "copies" && argc == 5) {
    return Copies(argv[2], atol(argv[3]), argv[4]);
  } else if (what == "drawn" && (argc == 5 || argc == 7)) {
    return Drawn(argv[2], atol(argv[3]), atol(argv[4]),
                 argc == 7 ? argv[5] : "", argc == 7 ? argv[6] : "");
  } else if (what == "tree" && argc == 5) {
    Tree(argv[2], atol(argv[3]), atol(argv[4]));
  } else {
    return Usage();
  }
  return 0;
}
