#include "relay/access/header_rewrite.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevla::relay {
namespace {

TEST(HeaderRewrite, ReplacesAndAddsKeepingTheRest) {
  struct Case {
    const char* what;
    std::string head;
    std::vector<ResponseHeader> headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"added before the blank line",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Odd:  spaced \r\n\r\n",
       {{"X-Frame-Options", "DENY"}},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Odd:  spaced \r\nX-Frame-Options: DENY\r\n\r\n"},
      {"same name in any case replaced, every copy",
       "HTTP/1.1 200 OK\r\ncache-control: max-age=60\r\nDate: x\r\nCACHE-CONTROL: public\r\n\r\n",
       {{"Cache-Control", "no-store"}},
       "HTTP/1.1 200 OK\r\nDate: x\r\nCache-Control: no-store\r\n\r\n"},
      {"several, in their order",
       "HTTP/1.0 404 Not Found\r\nServer: local\r\n\r\n",
       {{"X-A", "1"}, {"Server", "tunnel"}, {"X-A", "2"}},
       "HTTP/1.0 404 Not Found\r\nX-A: 1\r\nServer: tunnel\r\nX-A: 2\r\n\r\n"},
      {"a folded field goes with its continuation lines",
       "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nX-Keep: d\r\n e\r\n\r\n",
       {{"x-long", "z"}},
       "HTTP/1.1 200 OK\r\nX-Keep: d\r\n e\r\nx-long: z\r\n\r\n"},
      {"a name that only starts the same is kept",
       "HTTP/1.1 200 OK\r\nX-Ab: 1\r\nX-A : 2\r\n\r\n",
       {{"X-A", "3"}},
       "HTTP/1.1 200 OK\r\nX-Ab: 1\r\nX-A : 2\r\nX-A: 3\r\n\r\n"},
      {"bare line feeds stay bare",
       "HTTP/1.1 204 No Content\nX-A: 1\n\n",
       {{"X-B", "2"}},
       "HTTP/1.1 204 No Content\nX-A: 1\nX-B: 2\n\n"},
      {"no fields at all",
       "HTTP/1.1 100 Continue\r\n\r\n",
       {{"X-B", "2"}},
       "HTTP/1.1 100 Continue\r\nX-B: 2\r\n\r\n"},
      {"nothing to set",
       "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
       {},
       "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"not a whole head: left alone",
       "HTTP/1.1 200 OK\r\nA: b\r\n",
       {{"A", "c"}},
       "HTTP/1.1 200 OK\r\nA: b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = c.head;
    set_response_headers(head, c.headers);
    EXPECT_EQ(head, c.expected);
  }
}

}  // namespace
}  // namespace tevla::relay
