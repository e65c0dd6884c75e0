/*
 * Runs libyaml's event parser over the text and discards the events, keeping only the first error.
 */
#include "common/config/yaml_grammar.h"

#include <fmt/format.h>
#include <yaml.h>

#include <string>

namespace tevla {

std::optional<Error> yaml_grammar_error(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Error("cannot start the YAML reader", ErrorKind::InvalidData);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::optional<Error> error;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      // Copied into a string of our own, since the parser is deleted before the error is returned.
      std::string problem = parser.problem != nullptr ? parser.problem : "not valid YAML";
      if (parser.context != nullptr) problem = fmt::format("{}, {}", parser.context, problem);
      // libyaml counts lines and columns from 0, people from 1.
      error = Error(fmt::format("{} at line {} column {}", problem, parser.problem_mark.line + 1,
                                parser.problem_mark.column + 1),
                    ErrorKind::InvalidData);
      break;
    }
    // Read before the event is deleted, which clears it.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return error;
}

}  // namespace tevla
