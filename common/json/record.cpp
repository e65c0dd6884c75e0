/*
 * Formats the expected-size phrase for read_record_elements' invalid length error; zero takes the
 * plural.
 */
#include "common/json/record.h"

#include <fmt/format.h>

namespace tevla::json {

std::string size_text(std::string_view expecting, std::size_t field_count) {
  return fmt::format("{} with {} element{}", expecting, field_count, field_count == 1 ? "" : "s");
}

}  // namespace tevla::json
