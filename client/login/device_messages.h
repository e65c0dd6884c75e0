// What the sign-in sends to the service's device API and reads back, in the relay protocol's
// JSON rules: unknown keys are skipped, a key given twice is an error, `null` counts as absent.
// Plain values; thread-safe functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/record.h"

namespace tevla::login {

// The answer to the start request; every key is required.
struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct PollOrg {
  std::string slug;
  std::string name;

  bool operator==(const PollOrg&) const = default;
};

// The answer to a poll with status 200.
struct PollBody {
  std::string status;
  std::optional<PollOrg> organization;
  std::optional<std::string> api_key;
};

// {"cli_version":…,"machine_name":…,"platform":…}, compact, keys in this order.
std::string start_request_body(std::string_view version, std::string_view machine_name, std::string_view platform);
// {"device_code":…}
std::string poll_request_body(std::string_view device_code);

// The JSON reader's error (message with its position) when the text is not such an object.
Result<DeviceStart> decode_device_start(std::string_view text);
Result<PollBody> decode_poll_body(std::string_view text);

}  // namespace tevla::login

namespace tevla::json {

template <>
struct RecordTraits<login::DeviceStart> {
  static constexpr std::string_view expecting = "struct DeviceStart";
  static constexpr std::array fields{
      field<&login::DeviceStart::device_code>("device_code"),
      field<&login::DeviceStart::user_code>("user_code"),
      field<&login::DeviceStart::verification_uri>("verification_uri"),
      field<&login::DeviceStart::verification_uri_complete>("verification_uri_complete"),
      field<&login::DeviceStart::expires_in>("expires_in"),
      field<&login::DeviceStart::interval>("interval"),
  };
};

template <>
struct RecordTraits<login::PollOrg> {
  static constexpr std::string_view expecting = "struct PollOrg";
  static constexpr std::array fields{
      field<&login::PollOrg::slug>("slug"),
      field<&login::PollOrg::name>("name"),
  };
};

template <>
struct RecordTraits<login::PollBody> {
  static constexpr std::string_view expecting = "struct PollBody";
  static constexpr std::array fields{
      field<&login::PollBody::status>("status"),
      field<&login::PollBody::organization>("organization", OnRead::Default),
      field<&login::PollBody::api_key>("api_key", OnRead::Default),
  };
};

}  // namespace tevla::json
