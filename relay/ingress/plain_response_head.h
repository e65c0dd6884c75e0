// Reads a response head of the plain shape nearly every server sends, at a fraction of the cost
// of Beast's general parser, which stays the judge of everything else: a status line of
// HTTP/1.0 or HTTP/1.1, fields of token names and printable ASCII values, framing by one plain
// Content-Length or by the end of the connection. Anything outside that shape (Transfer-Encoding,
// Proxy-Connection, a folded line, a list in Content-Length, a byte Beast might read differently)
// is declined, and the caller hands the head to Beast. Where it accepts a head, Beast reads the
// same head the same way: that is the contract its tests check.
//
// Hand-written because no packaged HTTP/1 parser offers a cheap path for this one shape. Pure
// function; no allocation unless fields are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevla::relay {

struct PlainResponseHead {
  std::size_t size = 0;  // bytes of the head, its empty line included
  int status = 0;
  int version = 11;  // 10 or 11
  std::optional<std::uint64_t> content_length;
  bool connection_close = false;       // a "close" token in Connection
  bool connection_keep_alive = false;  // a "keep-alive" token in Connection
  bool connection_upgrade = false;     // an "upgrade" token in Connection
};

// The head at the start of `input` when all of it is there, no longer than `limit` bytes, and of
// the plain shape; nullopt otherwise. With `fields`, each field is appended to it as received
// (value without the surrounding white space); on nullopt it may hold a part of them.
std::optional<PlainResponseHead> scan_plain_response_head(std::string_view input, std::size_t limit,
                                                          std::vector<std::pair<std::string, std::string>>* fields);

}  // namespace tevla::relay
