#include "cmd/velkit/cleanpath.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace velkit {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer back up: just after the root, or after leading
  // ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/' || (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/'))) {
      ++i;  // a separator, or a "." element: neither leaves a trace
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > floor) {
        // Back up to the previous separator (or the floor).
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ResolvePath(std::string_view path, const std::optional<std::string>& working_directory) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  if (!working_directory) return std::string(path);
  std::string joined = *working_directory;
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

std::optional<std::string> WorkingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> directory(::getcwd(nullptr, 0), &std::free);
  if (!directory) return std::nullopt;
  return std::string(directory.get());
}

}  // namespace velkit
