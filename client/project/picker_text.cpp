/*
 * Formats the picker's list and reads the number typed in reply. Lines count from 1 while
 * positions count from 0, so picker_lines adds one and parse_pick_answer takes it off again.
 */
#include "client/project/picker_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "client/project/project_address.h"
#include "client/ui/terminal_text.h"
#include "common/utf8.h"

namespace tevla {

std::size_t default_position(const std::vector<std::string>& slugs, std::string_view default_slug) {
  const auto it = std::find(slugs.begin(), slugs.end(), default_slug);
  return it == slugs.end() ? 0 : static_cast<std::size_t>(it - slugs.begin());
}

std::vector<std::string> picker_lines(const std::vector<std::string>& slugs, std::string_view default_slug) {
  std::vector<std::string> addresses;
  std::size_t slug_width = 0;
  std::size_t address_width = 0;
  // Both widths must be known before the first line is built. They count Unicode scalars, not
  // bytes, so non-ASCII slugs still line up.
  for (const auto& slug : slugs) {
    addresses.push_back(project_address(slug));
    slug_width = std::max(slug_width, utf8::count_scalars(slug));
    address_width = std::max(address_width, utf8::count_scalars(addresses.back()));
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    std::string line = fmt::format("{}) {}  {}", i + 1, ui::pad_right(slugs[i], slug_width),
                                   ui::pad_right(addresses[i], address_width));
    if (slugs[i] == default_slug) {
      line += "  (default)";
    } else {
      line.erase(line.find_last_not_of(' ') + 1);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// With a count of 3, "+2" gives 1, while "0", "4", "-1" and a lone "+" give nullopt.
std::optional<std::size_t> parse_pick_answer(std::string_view answer, std::size_t count, std::size_t default_index) {
  answer = utf8::trim(answer);
  if (answer.empty()) return default_index;
  if (answer.front() == '+') answer.remove_prefix(1);
  // Checked again for emptiness because the '+' may have been the whole answer; all_of would
  // accept an empty rest.
  if (answer.empty() || !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
  if (ec != std::errc() || end != answer.data() + answer.size()) return std::nullopt;  // overflow
  // Ruling out 0 here also keeps the subtraction below from wrapping around.
  if (number < 1 || number > count) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

}  // namespace tevla
