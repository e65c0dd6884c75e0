// The inspector's HTTP message types and the few kinds of answer it builds: JSON (the API's
// shapes), the API's one error shape, and the plain-text answers of the server itself (bad
// request, not found, method not allowed). Plain values; thread-safe.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace tevla::inspect {

using InspectorRequest = boost::beast::http::request<boost::beast::http::string_body>;
using InspectorAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Content-Type "application/json" and `json` as the body.
InspectorAnswer json_answer(boost::beast::http::status status, std::string json);
// `ApiError`: {"error": text}.
InspectorAnswer error_answer(boost::beast::http::status status, std::string_view text);
// A short text/plain answer: the status's reason phrase, for the server's own refusals.
InspectorAnswer plain_answer(boost::beast::http::status status);

}  // namespace tevla::inspect
