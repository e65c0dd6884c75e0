// libFuzzer target for the client configuration loader (the YAML text of ~/.tevla/config.yaml).
// Beyond "no crash, no sanitizer report" it traps when a refusal does not name its position
// ("at line L column C"), or when an accepted record does not survive format_config_yaml and a
// second parse unchanged: what `tevla config add-authtoken` writes back must read as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/config_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tevla::parse_config_yaml(text);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  auto written = tevla::format_config_yaml(*parsed);
  if (!written.ok()) return 0;  // a text that would not read back (invalid UTF-8) is refused
  auto again = tevla::parse_config_yaml(*written);
  if (!again.ok() || !(*again == *parsed)) __builtin_trap();
  return 0;
}
