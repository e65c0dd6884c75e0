// The small HTTP answers the relay gives by itself, when a request cannot reach a tunnel: each a
// complete HTTP/1.1 response with an HTML body that closes the connection. Pure functions.
#pragma once

#include <string_view>

#include "relay/ingress/access_policy.h"

namespace tevla::relay {

RelayAnswer unknown_tunnel_page(std::string_view host);  // 404
RelayAnswer bad_request_page();                          // 400
RelayAnswer head_too_large_page();                       // 431
RelayAnswer misdirected_page();                          // 421: another tunnel's host on this connection
RelayAnswer tunnel_unreachable_page();                   // 502: the client did not answer
RelayAnswer request_timeout_page();                      // 408: the head did not arrive in time
RelayAnswer relay_busy_page();                           // 503: the relay's visitor cap is reached
RelayAnswer tunnel_busy_page();                          // 503: the tunnel's visitor cap is reached

// A small HTML page of `status` and `reason` saying `text` (already HTML), with `headers`.
RelayAnswer html_page(int status, std::string_view reason, std::string_view text, std::string_view headers = "");

// A response of `status` with `reason`, the headers given (each "Name: value\r\n") and `body`,
// with Content-Length and Connection: close added.
RelayAnswer make_answer(int status, std::string_view reason, std::string_view headers, std::string_view content_type,
                        std::string_view body);

}  // namespace tevla::relay
