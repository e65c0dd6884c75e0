// The session banner printed once a session is online: labelled status lines, the AI block, the
// QR code, the account notices this run has not shown yet, the offer of a newer release when it
// is new to the run, and either the refusal of a release that must be updated or the line that
// tells how to stop the tunnel. All output goes to standard error. Main strand only: it reads and
// extends the run's `seen_notices` and `last_update_offer`.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/tunnel/options.h"
#include "client/update/update_hint.h"
#include "common/protocol/message.h"

namespace tevla {

inline constexpr std::size_t kBannerLabelWidth = 15;

// "  " + label padded to 15 in dim + " " + value + "\n".
std::string banner_line(std::string_view label, std::string_view value, bool colour);
// "  " + 15 unstyled spaces + " " + value + "\n" (continuation lines without a label).
std::string banner_continuation(std::string_view value);

// "Ollama" for 11434, "LM Studio" for 1234, "local model" otherwise.
std::string_view ai_model_name(std::uint16_t port);

NoticeKey notice_key(const protocol::Notice& notice);
// The notices whose keys are not yet in `seen`, in order; their keys are added.
std::vector<protocol::Notice> new_notices(const std::vector<protocol::Notice>& notices, std::set<NoticeKey>& seen);
// True when `update` is an offer (available or required) of a version not offered before in
// this run; remembers it.
bool note_update_offer(std::optional<std::string>& last_update_offer, const protocol::ClientUpdate& update);

struct BannerOutcome {
  bool refused = false;  // a required update that is not skipped
  UpdateHint hint;
};

// The labelled lines and AI block (everything before the QR code), as text.
std::string format_banner_lines(const protocol::AuthSuccess& auth, const std::optional<std::string>& shown_project,
                                bool was_online_before, const TunnelOptions& options,
                                const std::optional<std::string>& inspector_url, bool colour);

BannerOutcome print_session_banner(const protocol::AuthSuccess& auth, const std::optional<std::string>& shown_project,
                                   bool was_online_before, const TunnelOptions& options, RunState& state);

}  // namespace tevla
