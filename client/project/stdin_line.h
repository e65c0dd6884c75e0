// One line from standard input for the prompts (project picker), read without holding up the
// runtime: the blocking read runs on a thread of its own and the awaiting coroutine resumes on
// its executor when the line is in. Reads byte by byte so that nothing past the line is taken
// from standard input. Only one read should be pending at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tevla {

// The line without its line feed (a final line without one counts too); nullopt at the end of
// input, on a read error, or when the line is not valid UTF-8.
boost::asio::awaitable<std::optional<std::string>> read_stdin_line();

// Whether standard input is a terminal.
bool stdin_is_terminal();

}  // namespace tevla
