// The records and value sets carried by the relay control messages (common/protocol/message.h):
// how a requested tunnel name is to be treated, the tunnel kind, the AI token, Basic credentials,
// project summaries, the relay's word on newer releases and account notices. Plain values: copyable,
// comparable, no invariants beyond their types. Their JSON form is in common/protocol/codec.h.
//
// The value sets whose relay may grow them (UpdateStatus, AutoApply, NoticeKind, NoticeSeverity)
// read a name they do not know as `Unknown`, which is written back as "unknown".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tevla::protocol {

enum class TunnelKind { Http, Ai };
enum class UpdateStatus { UpToDate, Available, Required, Unknown };
enum class AutoApply { Withheld, Unknown };
enum class Severity { Low, Medium, High, Critical };
enum class NoticeKind { Payment, Operator, StaleUpdater, Usage, AddressExpired, Unknown };
enum class NoticeSeverity { Info, Warn, Unknown };

// The JSON name of each value: "Http", "up_to_date", "critical", "address_expired", "warn", ...
std::string_view wire_name(TunnelKind value);
std::string_view wire_name(UpdateStatus value);
std::string_view wire_name(AutoApply value);
std::string_view wire_name(Severity value);
std::string_view wire_name(NoticeKind value);
std::string_view wire_name(NoticeSeverity value);

// How the relay is to treat the tunnel name that Authenticate asks for.
struct SubdomainIntent {
  enum class Kind {
    Assign,  // no name asked for; the relay assigns one
    Claim,   // the name given on the command line
    Prefer,  // the name from the configuration
    Resume,  // the name the relay assigned to the previous connection of the same run
  };

  Kind kind = Kind::Assign;
  std::string name;  // empty for Assign

  static SubdomainIntent assign() { return {}; }
  static SubdomainIntent claim(std::string name) { return {Kind::Claim, std::move(name)}; }
  static SubdomainIntent prefer(std::string name) { return {Kind::Prefer, std::move(name)}; }
  static SubdomainIntent resume(std::string name) { return {Kind::Resume, std::move(name)}; }

  // The name asked for: absent for Assign.
  std::optional<std::string> requested_name() const {
    if (kind == Kind::Assign) return std::nullopt;
    return name;
  }

  bool operator==(const SubdomainIntent&) const = default;
};

// "Assign", "Claim", "Prefer", "Resume".
std::string_view wire_name(SubdomainIntent::Kind kind);

struct AiConfig {
  std::string token;
  bool operator==(const AiConfig&) const = default;
};

// HTTP Basic credentials; the password is a secret: never log or print it.
struct BasicAuthCreds {
  std::string username;
  std::string password;
  bool operator==(const BasicAuthCreds&) const = default;
};

struct ProjectSummary {
  std::string slug;
  std::string name;
  bool operator==(const ProjectSummary&) const = default;
};

struct ClientUpdate {
  std::string latest;
  UpdateStatus status = UpdateStatus::Unknown;
  std::optional<std::string> notes_url;
  std::optional<Severity> security;
  AutoApply auto_apply = AutoApply::Unknown;
  bool operator==(const ClientUpdate&) const = default;
};

struct Notice {
  NoticeKind kind = NoticeKind::Unknown;
  NoticeSeverity severity = NoticeSeverity::Unknown;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// A custom response header: name, value.
using HeaderPair = std::pair<std::string, std::string>;

}  // namespace tevla::protocol
