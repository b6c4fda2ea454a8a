// A fresh temporary directory per test, removed with everything in it.
#pragma once

#include <string>

namespace velkit::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `contents` to `path`, replacing the file.
void WriteFile(const std::string& path, const std::string& contents);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace velkit::testing
