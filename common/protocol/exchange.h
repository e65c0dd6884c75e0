// The four exchanges of relay control messages: one message per QUIC stream, the end of the
// sending side ends the message (no length prefix, no newline). A sender writes every byte of
// serialize_message and then finishes its side; a receiver reads until the peer finished, at most
// the exchange's limit of bytes (more is the QUIC layer's "stream too long" read error), and then
// decodes everything it read with decode_message.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tevla::protocol {

// Room that serialize_message reserves up front; the buffer grows as needed.
inline constexpr std::size_t kSerializeInitialCapacity = 128;

// Authentication: Authenticate on the first bidirectional stream the client opens on a new tunnel
// connection; the answer (AuthSuccess or AuthError) within this deadline, counted from when the
// request was written and finished.
inline constexpr std::size_t kAuthenticationAnswerLimit = 8192;
inline constexpr std::chrono::seconds kAuthenticationAnswerDeadline{60};
// Any other variant in answer to Authenticate: refused with this text, not retryable.
inline constexpr std::string_view kUnexpectedResponseText = "Unexpected response from server";

// Project listing: ListProjects on a connection opened for the listing alone; the deadline covers
// the whole listing, the connection included.
inline constexpr std::size_t kProjectListingAnswerLimit = 65536;
inline constexpr std::chrono::seconds kProjectListingDeadline{70};

// Graceful disconnect: Disconnect on a new bidirectional stream; DisconnectAck confirms. The
// deadline covers the whole exchange, opening the stream included.
inline constexpr std::size_t kDisconnectAnswerLimit = 1024;
inline constexpr std::chrono::seconds kDisconnectDeadline{3};

// Relay notices (RequestLog, ServerDisconnect) on relay-opened unidirectional streams; no deadline.
inline constexpr std::size_t kRelayNoticeLimit = 4096;

}  // namespace tevla::protocol
