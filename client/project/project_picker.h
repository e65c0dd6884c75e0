// The interactive project picker: the list on standard error, the question "Choose 1-N [d]: "
// and at most two answers read from standard input. Runs inside the main coroutine; the read is
// awaited (read_stdin_line), so the runtime's other tasks go on while the user types.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/records.h"

namespace tevla {

// The 0-based position the user chose (the default position on an empty answer; for an empty
// list that position lies outside it), or nullopt after two unusable answers, at the end of
// input or on a read error.
boost::asio::awaitable<std::optional<std::size_t>> pick_project(std::vector<protocol::ProjectSummary> projects,
                                                               std::string default_slug);

}  // namespace tevla
