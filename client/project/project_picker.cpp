/*
 * Prints the numbered list once, then repeats prompt, read and parse until an answer yields a
 * position or the tries run out. The result indexes the vector as it was passed in, so a caller
 * must look it up in that same order.
 */
#include "client/project/project_picker.h"

#include <fmt/format.h>

#include "client/project/picker_text.h"
#include "client/project/stdin_line.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"

namespace tevla {

namespace {
constexpr int kMaxTries = 2;
}

boost::asio::awaitable<std::optional<std::size_t>> pick_project(std::vector<protocol::ProjectSummary> projects,
                                                               std::string default_slug) {
  std::vector<std::string> slugs;
  for (const auto& project : projects) slugs.push_back(project.slug);
  // Both the prompt and the parser use this index, so the bracketed number is the one an empty
  // answer selects: index 2 shows as [3].
  const std::size_t default_index = default_position(slugs, default_slug);

  std::string list = "\n  Which project should this tunnel use?\n";
  for (const auto& line : picker_lines(slugs, default_slug)) list += "    " + line + "\n";
  ui::write_stderr(list);

  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    ui::write_stderr(fmt::format("  Choose 1-{} [{}]: ", slugs.size(), default_index + 1));
    const std::optional<std::string> answer = (co_await read_stdin_line()).line;  // a failure ends it too
    if (!answer) {
      // No Enter was echoed in this case, so the line feed ends the prompt's line.
      ui::write_stderr("\n");
      co_return std::nullopt;
    }
    if (auto position = parse_pick_answer(*answer, slugs.size(), default_index)) co_return position;
    print_warning(fmt::format("Enter a number from 1 to {}.", slugs.size()));
  }
  co_return std::nullopt;
}

}  // namespace tevla
