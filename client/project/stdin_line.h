// One line from standard input for the prompts (project picker), read without holding up the
// runtime: the blocking read runs on a thread of its own and the awaiting coroutine resumes on
// its executor when the line is in. Reads byte by byte so that nothing past the line is taken
// from standard input. Only one read should be pending at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tevla {

// What one read gave: the line without its line feed (a final line without one counts too), or
// none at the end of input or on a failure: a read error, or a line that is not valid UTF-8 (no
// text), which callers that tell the two apart see in `failed`.
struct StdinLine {
  std::optional<std::string> line;
  bool failed = false;
};
boost::asio::awaitable<StdinLine> read_stdin_line();

// Whether standard input is a terminal.
bool stdin_is_terminal();

}  // namespace tevla
