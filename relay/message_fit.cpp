#include "relay/message_fit.h"

#include <utility>

namespace tevla::relay {

// Searched for: escapes make one byte of the text cost up to six in the message, so the
// message's excess says little about how much of the text must go.
void cut_to_fit(const protocol::Message& message, std::string& text, std::size_t limit) {
  if (protocol::serialize_message(message).size() <= limit) return;
  const std::string whole = std::move(text);
  const auto fits = [&](std::size_t keep) {
    text.assign(whole, 0, keep);
    return protocol::serialize_message(message).size() <= limit;
  };
  std::size_t fitting = 0;
  std::size_t too_long = whole.size() + 1;
  while (too_long - fitting > 1) {
    const std::size_t middle = fitting + (too_long - fitting) / 2;
    (fits(middle) ? fitting : too_long) = middle;
  }
  while (fitting > 0 && (static_cast<unsigned char>(whole[fitting]) & 0xC0) == 0x80) --fitting;
  text.assign(whole, 0, fitting);
}

protocol::Message fitted_refusal(std::string reason, bool retryable, std::size_t limit) {
  protocol::Message message = protocol::AuthError{std::move(reason), retryable};
  auto* error = message.get_if<protocol::AuthError>();
  cut_to_fit(message, error->reason, limit);
  return message;
}

}  // namespace tevla::relay
