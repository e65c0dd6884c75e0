// libFuzzer target for decode_message. Beyond "no crash, no sanitizer report" it traps when a
// failure is not placed (" at line L column C"), when a decoded message does not survive
// serialize_message and a second decode unchanged, or when the RequestLog shortcut takes bytes
// that are not exactly what the writer writes for what it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol/message.h"
#include "common/protocol/request_log_fast.h"

namespace {

bool ends_with_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(message).substr(at + 9);
  const std::size_t column = rest.find(" column ");
  if (column == std::string_view::npos || column == 0 || rest[0] == '0') return false;
  const std::string_view line_digits = rest.substr(0, column);
  const std::string_view column_digits = rest.substr(column + 8);
  if (column_digits.empty()) return false;
  for (std::string_view digits : {line_digits, column_digits}) {
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto fast = tevla::protocol::read_written_request_log(bytes)) {
    if (tevla::protocol::serialize_message(*fast) != bytes) __builtin_trap();
  }
  auto decoded = tevla::protocol::decode_message(bytes);
  if (!decoded.ok()) {
    if (!ends_with_position(decoded.error().message())) __builtin_trap();
    return 0;
  }
  const std::string text = tevla::protocol::serialize_message(*decoded);
  auto again = tevla::protocol::decode_message(text);
  if (!again.ok() || !(*again == *decoded)) __builtin_trap();
  return 0;
}
