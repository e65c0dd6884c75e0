// A `RequestLog` written and read without the general JSON writer and reader: the relay sends one
// per request served, so on a busy tunnel its encoding is a noticeable share of the relay's work
// and its decoding of the client's.
//
// `append_request_log` writes the bytes the general writer would (compact, keys in declared
// order, texts escaped as common/json/writer.h says); serialize_message uses it.
// `read_written_request_log` takes exactly the bytes serialize_message writes for a RequestLog
// whose texts need no escape (no `"`, `\` or control byte) and are UTF-8. For those bytes it
// returns what decode_message would; for any other bytes (whitespace, other key order, escapes,
// another variant, a number out of range) it returns nothing, and the general reader decides,
// errors included. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/message.h"

namespace tevla::protocol {

void append_request_log(std::string& out, const RequestLog& log);

std::optional<RequestLog> read_written_request_log(std::string_view bytes);

}  // namespace tevla::protocol
