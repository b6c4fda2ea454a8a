// Lexical path cleaning and making a database path absolute.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkit {

// The shortest path equal to `path` by lexical rules alone: separators
// collapsed, "." elements removed, each ".." removed with the element before
// it, ".." at the root dropped, no trailing separator. "" becomes ".".
std::string CleanPath(std::string_view path);

// An absolute `path` unchanged; otherwise `working_directory` + "/" + `path`,
// cleaned. Without a working directory the path stays as it is.
std::string ResolvePath(std::string_view path, const std::optional<std::string>& working_directory);

// The process's current working directory, if it can be determined.
std::optional<std::string> WorkingDirectory();

}  // namespace velkit
