// Running a program to completion and capturing what it wrote.
#pragma once

#include <string>
#include <vector>

namespace velkit::testing {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number when killed
};

// Reads both pipes until each reaches end of file, appending what arrives to
// `out` and `err`; closes both descriptors.
void DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err);

// Runs `argv` (argv[0] is the program's path) in `working_directory` (or the
// current one when empty), with standard input from /dev/null, and waits.
RunResult Run(const std::vector<std::string>& argv, const std::string& working_directory = "");

}  // namespace velkit::testing
