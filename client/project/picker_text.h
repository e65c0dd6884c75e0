// The text side of the project picker: its list lines and the reading of one answer. Pure;
// thread-safe. The picker itself (pick_project) talks to the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevla {

// 0-based position of the first slug equal to `default_slug`; 0 when none is.
std::size_t default_position(const std::vector<std::string>& slugs, std::string_view default_slug);

// One line per project without the four leading spaces and line feed: "N) SLUG  ADDRESS", the
// slug and address padded to the longest of each; the default project's line ends with
// "  (default)", every other line has its trailing spaces removed.
std::vector<std::string> picker_lines(const std::vector<std::string>& slugs, std::string_view default_slug);

// One trimmed answer: empty picks `default_index`; an unsigned decimal (one leading '+'
// allowed, no overflow) from 1 to `count` picks that project (0-based result); anything else
// is nullopt, to be asked again.
std::optional<std::size_t> parse_pick_answer(std::string_view answer, std::size_t count, std::size_t default_index);

}  // namespace tevla
