/*
 * Builds the JSON bodies of the two device requests and decodes their answers. Writing is spelled
 * out key by key here, while reading follows the RecordTraits tables in the header, so a new
 * answer field needs an entry there and a new request key needs a line here.
 */
#include "client/login/device_messages.h"

#include "common/json/document.h"
#include "common/json/writer.h"

namespace tevla::login {

std::string start_request_body(std::string_view version, std::string_view machine_name, std::string_view platform) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("cli_version");
  writer.string(version);
  writer.key("machine_name");
  writer.string(machine_name);
  writer.key("platform");
  writer.string(platform);
  writer.end_object();
  return out;
}

std::string poll_request_body(std::string_view device_code) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("device_code");
  writer.string(device_code);
  writer.end_object();
  return out;
}

Result<DeviceStart> decode_device_start(std::string_view text) { return json::decode_document<DeviceStart>(text); }

Result<PollBody> decode_poll_body(std::string_view text) { return json::decode_document<PollBody>(text); }

}  // namespace tevla::login
