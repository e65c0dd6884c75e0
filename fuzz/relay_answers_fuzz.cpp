// libFuzzer target for what the client makes of the relay's answers beyond decode_message: the
// project listing, the banner built from AuthSuccess (account notices, update advice, the
// project and address lines) and the request lines of RequestLog notices.
//
// The input is one answer as the relay would send it on a stream. Beyond "no crash, no sanitizer
// report" it traps when
//   - decode_project_listing disagrees with decode_message: Projects must list exactly its
//     projects with its default, an AuthError that is not retryable must be refused with its
//     reason, and everything else must be unavailable;
//   - a notice already shown is shown again, or an update offer is offered twice in a run;
//   - a request line is not one line ending in a line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "client/project/project_listing.h"
#include "client/tunnel/banner.h"
#include "client/ui/request_line.h"
#include "common/protocol/message.h"

namespace {

void check_listing(std::string_view bytes, const tevla::Result<tevla::protocol::Message>& message) {
  const tevla::ProjectListing listing = tevla::decode_project_listing(bytes);
  const auto* projects = message.ok() ? message->get_if<tevla::protocol::Projects>() : nullptr;
  const auto* refusal = message.ok() ? message->get_if<tevla::protocol::AuthError>() : nullptr;
  if (projects) {
    const auto* listed = std::get_if<tevla::ListedProjects>(&listing);
    if (!listed || listed->projects != projects->projects || listed->default_slug != projects->default_project) {
      __builtin_trap();
    }
  } else if (refusal && !refusal->retryable) {
    const auto* refused = std::get_if<tevla::RefusedListing>(&listing);
    if (!refused || refused->reason != refusal->reason) __builtin_trap();
    if (tevla::auth_failure_text(refused->reason).find(refused->reason) == std::string::npos) __builtin_trap();
  } else if (!std::holds_alternative<tevla::UnavailableListing>(listing)) {
    __builtin_trap();
  }
}

void check_banner(const tevla::protocol::AuthSuccess& success) {
  std::set<tevla::NoticeKey> seen;
  const auto shown = tevla::new_notices(success.notices, seen);
  if (shown.size() > success.notices.size()) __builtin_trap();
  if (!tevla::new_notices(success.notices, seen).empty()) __builtin_trap();

  std::optional<std::string> last_offer;
  if (success.client_update) {
    const bool offered = tevla::note_update_offer(last_offer, *success.client_update);
    if (offered && tevla::note_update_offer(last_offer, *success.client_update)) __builtin_trap();
  }

  tevla::TunnelOptions options;
  options.port = 3000;
  for (bool ai : {false, true}) {
    options.ai = ai;
    options.ai_token = ai ? std::optional<std::string>("tok_fuzz") : std::nullopt;
    for (bool colour : {false, true}) {
      const std::string lines = tevla::format_banner_lines(success, success.project, false, options,
                                                           std::string("http://127.0.0.1:4040"), colour);
      if (lines.empty() || lines.back() != '\n') __builtin_trap();
    }
  }
}

void check_request_line(const tevla::protocol::RequestLog& log) {
  for (std::optional<unsigned> columns : {std::optional<unsigned>(), std::optional<unsigned>(80u), std::optional<unsigned>(20u)}) {
    const std::string line = tevla::ui::format_request_line("12:00:00", log.method, log.path, log.status_code,
                                                            log.latency_ms, columns, false);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = tevla::protocol::decode_message(bytes);
  check_listing(bytes, message);
  if (!message.ok()) return 0;
  if (const auto* success = message->get_if<tevla::protocol::AuthSuccess>()) check_banner(*success);
  if (const auto* log = message->get_if<tevla::protocol::RequestLog>()) check_request_line(*log);
  return 0;
}
