// The tevla program with one built-in value replaced: the service's web address comes from
// TEVLA_TEST_WEB_BASE_URL, so that end-to-end tests can point the sign-in at a fake service on a
// port of their own. Defining login::web_base_url here keeps the library's own definition (alone
// in its object file) out of this link; everything else is the real program.
#include <cstdlib>
#include <string>

#include "client/app.h"
#include "client/login/web_base_url.h"

namespace tevla::login {

std::string web_base_url() {
  const char* url = std::getenv("TEVLA_TEST_WEB_BASE_URL");
  return url != nullptr ? std::string(url) : std::string("http://127.0.0.1:9");
}

}  // namespace tevla::login

int main(int argc, char** argv) { return tevla::run_program(argc, argv); }
