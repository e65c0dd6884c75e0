/*
 * Builds each answer as one string, head and body together, so the caller can send it with a
 * single write. The pages for particular refusals go through page() to html_page(), which wraps
 * their text in HTML, and make_answer() then puts the head in front. Text is inserted as it stands
 * along the way, so whoever supplies it must escape it first.
 */
#include "relay/ingress/relay_pages.h"

#include <fmt/format.h>

#include <string>

namespace tevla::relay {
namespace {

// Each input character is looked at once, so the ampersand of an entity added here is not escaped
// again.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

RelayAnswer page(int status, std::string_view reason, std::string_view text) { return html_page(status, reason, text); }

}  // namespace

RelayAnswer html_page(int status, std::string_view reason, std::string_view text, std::string_view headers) {
  const std::string body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0} {1}</title></head>"
      "<body><h1>{0} {1}</h1><p>{2}</p></body></html>\n",
      status, reason, text);
  return make_answer(status, reason, headers, "text/html; charset=utf-8", body);
}

RelayAnswer make_answer(int status, std::string_view reason, std::string_view headers, std::string_view content_type,
                        std::string_view body) {
  RelayAnswer answer;
  answer.status = status;
  // The length counts bytes, not characters: a two-byte UTF-8 character adds 2.
  answer.bytes = fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
      status, reason, headers, content_type, body.size());
  answer.bytes += body;
  return answer;
}

// The host is what the visitor sent in its Host field, so it is escaped before it enters the page.
RelayAnswer unknown_tunnel_page(std::string_view host) {
  return page(404, "Not Found",
              fmt::format("No tunnel is online at {}. Check the address, or start the tunnel again.", html_escape(host)));
}

RelayAnswer bad_request_page() { return page(400, "Bad Request", "The request could not be read as HTTP/1.1."); }

RelayAnswer head_too_large_page() {
  return page(431, "Request Header Fields Too Large", "The request head is larger than 64 KiB.");
}

RelayAnswer misdirected_page() {
  return page(421, "Misdirected Request", "This connection belongs to another tunnel; open a new connection.");
}

RelayAnswer tunnel_unreachable_page() {
  return page(502, "Bad Gateway", "The tunnel's client did not answer the request.");
}

// Sent when part of a head has arrived; a connection with no bytes waiting is closed without an
// answer.
RelayAnswer request_timeout_page() {
  return page(408, "Request Timeout", "The request head did not arrive in time.");
}

RelayAnswer relay_busy_page() {
  return page(503, "Service Unavailable", "The relay is serving as many visitors as it can. Try again shortly.");
}

// Also the answer when no stream to the tunnel opens within stream_timeout.
RelayAnswer tunnel_busy_page() {
  return page(503, "Service Unavailable", "This tunnel is serving as many visitors as it allows. Try again shortly.");
}

}  // namespace tevla::relay
