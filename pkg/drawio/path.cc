/*
 * Cleans, joins and splits slash-separated paths purely as text. CleanPath does the central work
 * in one pass, building its result element by element; both JoinPath forms and DirPath end in it,
 * so their results are never empty. LastElement and Extension instead return views into the
 * caller's text, which must outlive them.
 */
#include "drawio/path.h"

#include <vector>

namespace pagecast::drawio {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) {
    out += '/';
  }
  // `floor` is where ".." may no longer remove an element: past the root,
  // and past leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (out.size() > floor) {
        // Remove the last element and the slash before it.
        size_t cut = out.rfind('/');
        // For "a/.." there is no slash, so the cut falls to 0 and the result becomes "."; for
        // "/a/.." the slash at 0 lies below the floor of 1, which keeps the root.
        cut = (cut == std::string::npos || cut < floor) ? floor : cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        // Raising the floor protects this "..", so "../.." stays two steps up instead of
        // cancelling out.
        floor = out.size();
      }
      continue;
    }
    // A rooted result already starts with its slash; adding another would turn "/a" into "//a".
    if (out.size() > (rooted ? 1u : 0u)) {
      out += '/';
    }
    out += elem;
  }
  if (out.empty()) {
    out.push_back('.');
  }
  return out;
}

std::string JoinPath(std::span<const std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps a relative path relative: "" and "b" give "b", not "/b".
    if (e.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined += e;
  }
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  const std::string_view elems[] = {a, b};
  return JoinPath(elems);
}

std::string_view LastElement(std::string_view path) {
  // Stops at one character so that "///" shrinks to "/" and not to nothing.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return path;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view path) {
  const std::string_view last = LastElement(path);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash is kept so that "/x" yields "/"; without it the empty prefix would be cleaned to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace pagecast::drawio
