/*
 * Builds whole HTTP answers, each with its content type, body and matching length. Errors go
 * through json_answer, so they are framed like other JSON.
 */
#include "client/inspect/answers.h"

#include <boost/beast/http/field.hpp>

#include "client/inspect/api_json.h"

namespace tevla::inspect {

namespace http = boost::beast::http;

InspectorAnswer json_answer(http::status status, std::string json) {
  // 11 is Beast's notation for HTTP/1.1.
  InspectorAnswer answer{status, 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = std::move(json);
  // Derives Content-Length from the body, so it has to come after the body is set.
  answer.prepare_payload();
  return answer;
}

InspectorAnswer error_answer(http::status status, std::string_view text) {
  return json_answer(status, write_api_error(text));
}

InspectorAnswer plain_answer(http::status status) {
  InspectorAnswer answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  const auto reason = http::obsolete_reason(status);
  answer.body().assign(reason.data(), reason.size());
  answer.body() += "\n";
  answer.prepare_payload();
  return answer;
}

}  // namespace tevla::inspect
