// Running a program to completion with a time limit: standard input from /dev/null, standard
// output and standard error captured whole. The child runs in a process group of its own, and
// that group is killed when the limit expires (and once the child has ended, so nothing it left
// running outlives the call). Awaited on the caller's executor; owns every descriptor it opens.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace tevla {

struct ChildRun {
  enum class End { Exited, TimedOut };
  End end = End::Exited;
  bool success = false;  // ended by itself with exit code 0
  std::string out;       // bytes as written
  std::string err;
};

// The error is the operating system's when the program could not be started or waited for.
boost::asio::awaitable<Result<ChildRun>> run_with_time_limit(std::filesystem::path program,
                                                             std::vector<std::string> args,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace tevla
