// Fitting a message the relay sends into the size its reader accepts: a text of the message is
// cut at a character boundary (never inside a UTF-8 sequence) until the whole message fits, so
// the client still gets it instead of a read error for the whole stream. Pure.
#pragma once

#include <cstddef>
#include <string>

#include "common/protocol/message.h"

namespace tevla::relay {

// Cuts `text`, a valid UTF-8 field of `message`, to its longest prefix ending at a character with
// which protocol::serialize_message(message) is at most `limit` bytes; empty when none is.
void cut_to_fit(const protocol::Message& message, std::string& text, std::size_t limit);

// An AuthError refusal whose serialized form fits `limit`: its reason (which may quote what the
// client sent) is cut when it does not.
protocol::Message fitted_refusal(std::string reason, bool retryable, std::size_t limit);

}  // namespace tevla::relay
