/*
 * Sends the same framing ban in two forms, so a browser that knows only X-Frame-Options obeys it
 * too.
 */
#include "client/inspect/security_headers.h"

#include <boost/beast/http/field.hpp>

namespace tevla::inspect {

namespace http = boost::beast::http;

void security_headers(InspectorAnswer& answer) {
  answer.set("Content-Security-Policy", "frame-ancestors 'none'");
  answer.set(http::field::x_frame_options, "DENY");
}

}  // namespace tevla::inspect
