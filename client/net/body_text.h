// An answer's body as text: decoded from the charset its Content-Type names (UTF-8 when it names
// none, or one this system does not know), undecodable bytes replaced by U+FFFD. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tevla::net {

// The value of the `charset` parameter of a Content-Type value (quotes removed), or empty.
std::string content_type_charset(std::string_view content_type);

// The body as UTF-8 text.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace tevla::net
