#include "relay/access/header_rewrite.h"

#include <algorithm>
#include <string_view>

#include "relay/access/ascii_case.h"

namespace tevla::relay {
namespace {

bool replaced(std::string_view line, const std::vector<ResponseHeader>& headers) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  return std::any_of(headers.begin(), headers.end(), [&](const ResponseHeader& h) { return ascii_iequals(h.first, name); });
}

}  // namespace

void set_response_headers(std::string& head, const std::vector<ResponseHeader>& headers) {
  if (headers.empty()) return;
  const std::string_view text = head;
  std::size_t line_start = text.find('\n');
  if (line_start == std::string_view::npos) return;
  ++line_start;

  std::string out(text.substr(0, line_start));  // the status line
  bool dropping = false;                        // the field being read is one that gets replaced
  for (;;) {
    const std::size_t newline = text.find('\n', line_start);
    if (newline == std::string_view::npos) return;  // no blank line: not a whole head
    const std::string_view line = text.substr(line_start, newline + 1 - line_start);
    if (line == "\r\n" || line == "\n") {
      // The added fields end their lines as the head's blank line does.
      for (const ResponseHeader& header : headers) {
        out.append(header.first).append(": ").append(header.second).append(line);
      }
      out.append(text.substr(line_start));
      break;
    }
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (!continuation) dropping = replaced(line, headers);
    if (!dropping) out.append(line);
    line_start = newline + 1;
  }
  head = std::move(out);
}

}  // namespace tevla::relay
