// libFuzzer target for the relay configuration loader (the YAML text of relay.yaml, read at start
// and on every SIGHUP). Beyond "no crash, no sanitizer report" it traps when a refusal has no
// message, or when an accepted configuration does not survive render_relay_config: the rendered
// text must parse, and render to the same text again (what the relay saves is what it loads).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tevla::relay::parse_relay_config(text);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  const std::string rendered = tevla::relay::render_relay_config(*parsed);
  auto again = tevla::relay::parse_relay_config(rendered);
  if (!again.ok()) __builtin_trap();
  if (tevla::relay::render_relay_config(*again) != rendered) __builtin_trap();
  return 0;
}
