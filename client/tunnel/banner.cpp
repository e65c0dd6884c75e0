/*
 * Builds the text shown when a session comes online and prints it, along with what the relay's
 * sign-in answer has to say. Formatting is kept apart from printing: the line helpers and the
 * formatter return strings, and the printing function writes them and then decides on notices and
 * updates. Those two decisions rest on the run's state, which is changed as they are made, so a
 * reconnect with the same state does not repeat what was already shown.
 */
#include "client/tunnel/banner.h"

#include <fmt/format.h>

#include "client/cli.h"
#include "client/ui/message_lines.h"
#include "client/ui/qr_code.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "client/ui/terminal_text.h"
#include "tevla/build_settings.h"

namespace tevla {

using ui::styled;

// The label is padded before it is styled, so styling cannot upset the column count. The value
// goes in as given: callers style it themselves.
std::string banner_line(std::string_view label, std::string_view value, bool colour) {
  std::string line = "  ";
  line += styled(ui::pad_right(label, kBannerLabelWidth), ui::kDim, colour);
  line += ' ';
  line += value;
  line += '\n';
  return line;
}

// The value starts after 2 + 15 + 1 = 18 columns, directly under the value of a labelled line
// whose label fits the width.
std::string banner_continuation(std::string_view value) {
  return fmt::format("  {} {}\n", std::string(kBannerLabelWidth, ' '), value);
}

std::string_view ai_model_name(std::uint16_t port) {
  switch (port) {
    case 11434: return "Ollama";
    case 1234: return "LM Studio";
    default: return "local model";
  }
}

NoticeKey notice_key(const protocol::Notice& notice) {
  using protocol::NoticeKind;
  // These two kinds are told apart by their text, so a new wording is shown again. Any other kind
  // is keyed by kind alone: once one has been shown, a later one with different text is held back.
  if (notice.kind == NoticeKind::Operator || notice.kind == NoticeKind::AddressExpired) {
    return {notice.kind, notice.text};
  }
  return {notice.kind, std::nullopt};
}

std::vector<protocol::Notice> new_notices(const std::vector<protocol::Notice>& notices, std::set<NoticeKey>& seen) {
  std::vector<protocol::Notice> fresh;
  for (const auto& notice : notices) {
    // The insert reports success only for a key not yet in the set, so a duplicate within the same
    // list is dropped too.
    if (seen.insert(notice_key(notice)).second) fresh.push_back(notice);
  }
  return fresh;
}

bool note_update_offer(std::optional<std::string>& last_update_offer, const protocol::ClientUpdate& update) {
  using protocol::UpdateStatus;
  if (update.status != UpdateStatus::Available && update.status != UpdateStatus::Required) return false;
  // Only the last offer is remembered: versions A, A, B, A give true, false, true, true. Before
  // the first offer the optional is empty and equals no version.
  if (last_update_offer == update.latest) return false;
  last_update_offer = update.latest;
  return true;
}

std::string format_banner_lines(const protocol::AuthSuccess& auth, const std::optional<std::string>& shown_project,
                                bool was_online_before, const TunnelOptions& options,
                                const std::optional<std::string>& inspector_url, bool colour) {
  const auto dim = [&](std::string_view text) { return styled(text, ui::kDim, colour); };
  const auto in = [&](std::string_view text, ui::Style style) { return styled(text, style, colour); };
  // A full-width blank label keeps these values aligned when they go through the labelled-line
  // helper.
  const std::string empty_label(kBannerLabelWidth, ' ');

  std::string out = "\n";
  out += banner_line("Tunnel Status:", in("online", ui::bold(ui::Colour::Green)), colour);
  if (shown_project) {
    out += banner_line("Project:", in(*shown_project, ui::kWhite) + " " + dim("(switch: tevla project)"), colour);
    // The hint is for a non-interactive run that fell back to the default project, and a reconnect
    // leaves it out.
    if (options.project_source == ProjectSource::Default && !options.interactive && !was_online_before) {
      out += banner_continuation(dim(fmt::format("Using the default project {0}. Set one with `tevla project {0}`.",
                                                 *shown_project)));
    }
  }
  out += banner_line("Forwarding:",
                     in(auth.public_url, ui::kCyan) + " " + dim("→") + " " +
                         in(fmt::format("http://localhost:{}", options.port), ui::kWhite),
                     colour);
  if (auth.ephemeral) {
    out += banner_line(empty_label, dim("temporary address: replaced after 24 hours, or when you restart tevla"), colour);
    out += banner_line(empty_label, dim(fmt::format("keep an address: {}/pricing", build::kSiteUrl)), colour);
  }
  if (options.basic_auth) {
    out += banner_line("Basic auth:", in(fmt::format("enabled (user: {})", options.basic_auth->username), ui::kYellow),
                       colour);
  }
  // The link is built on the site address fixed at build time, so it is shown only when the tunnel
  // uses the default relay.
  if (options.server == default_relay_address()) {
    out += banner_line("Requests:", in(fmt::format("{}/dashboard/tunnels/{}/logs", build::kSiteUrl, auth.tunnel_id), ui::kCyan),
                       colour);
  }
  if (inspector_url) out += banner_line("Inspect:", in(*inspector_url, ui::kCyan), colour);

  if (options.ai) {
    out += "\n";
    out += banner_line("AI Model:",
                       in(ai_model_name(options.port), ui::kWhite) + " " + dim("→") + " " +
                           in(fmt::format("localhost:{}", options.port), ui::kWhite),
                       colour);
    out += banner_line("Base URL:", in(auth.public_url + "/v1", ui::kCyan), colour);
    if (options.ai_token) {
      out += banner_line("Token:", in(*options.ai_token, ui::kYellow), colour);
      if (options.token_generated) {
        out += banner_continuation(dim("generated for this session — save it, it will not be shown again"));
      }
    }
    out += banner_line("Auth:", dim("Bearer token required on every request"), colour);
  }
  out += "\n";
  return out;
}

BannerOutcome print_session_banner(const protocol::AuthSuccess& auth, const std::optional<std::string>& shown_project,
                                   bool was_online_before, const TunnelOptions& options, RunState& state) {
  const bool colour = ui::colour_enabled();
  ui::write_stderr(format_banner_lines(auth, shown_project, was_online_before, options, state.inspector_url, colour));
  if (options.qr) print_qr_code(auth.public_url);

  // A non-empty list takes precedence over the single notice, even when all its entries were seen
  // and nothing is printed. The single notice has no key, so it is printed again in each session
  // that carries it.
  if (!auth.notices.empty()) {
    auto fresh = new_notices(auth.notices, state.seen_notices);
    if (!fresh.empty()) {
      ui::write_stderr("\n");
      for (const auto& notice : fresh) {
        if (notice.severity == protocol::NoticeSeverity::Info) {
          print_hint(notice.text);
        } else {
          print_warning(notice.text);
        }
      }
    }
  } else if (auth.notice) {
    ui::write_stderr("\n");
    print_warning(*auth.notice);
  }

  BannerOutcome outcome{.refused = false, .hint = update_hint()};
  if (auth.client_update) {
    const auto& update = *auth.client_update;
    // The offer and the refusal below are decided separately: a required version already offered
    // prints no second offer but still refuses the session.
    if (note_update_offer(state.last_update_offer, update)) {
      ui::write_stderr("\n");
      print_warning(fmt::format("A newer tevla is available: {}. Run: {}", update.latest, outcome.hint.command));
      if (outcome.hint.elevation_note) print_hint(*outcome.hint.elevation_note);
    }
    // Skipping the update check lifts only the refusal; the offer above is still printed.
    if (update.status == protocol::UpdateStatus::Required && !options.skip_update_check) {
      ui::write_stderr("\n");
      print_error(fmt::format("This release cannot be used. Update to {} first.", update.latest));
      outcome.refused = true;
      // Returning here leaves out the Ctrl+C line, since the caller is told the session is
      // refused.
      return outcome;
    }
  }
  ui::write_stderr("  " + styled("→", ui::kDim, colour) + " Press " + styled("Ctrl+C", ui::kYellow, colour) +
                   " to stop the tunnel\n\n");
  return outcome;
}

}  // namespace tevla
