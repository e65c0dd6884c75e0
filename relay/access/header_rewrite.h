// Setting a tunnel's custom headers on a response head as the local service sent it: every field
// with one of the names (compared without regard to ASCII case, folded continuation lines
// included) is dropped and the custom fields are added before the blank line, in their order.
// Every other byte of the head stays as it was. Pure function.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tevla::relay {

using ResponseHeader = std::pair<std::string, std::string>;  // name, value

// `head` runs from the status line through the blank line that ends it. A head without that
// blank line is left alone.
void set_response_headers(std::string& head, const std::vector<ResponseHeader>& headers);

}  // namespace tevla::relay
