// The relay connection against our QUIC server on loopback: pinning, address families, the
// 10-second limit and the client's settings.
#include "client/tunnel/relay_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"
#include "tevla/test_settings.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

// Works on its own copy, so the caller's pin keeps its case. The lambda takes unsigned char
// because std::toupper is undefined for negative values, which a plain char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A self-signed certificate that expired in 2020, made with GnuTLS's certtool.
test::CertificateFiles make_expired_certificate(const fs::path& dir) {
  auto key = (dir / "expired.key").string();
  auto cert = (dir / "expired.crt").string();
  auto tmpl = (dir / "expired.tmpl").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // certtool reads the template.
  std::ofstream(tmpl) << "cn = \"expired relay\"\ndns_name = \"localhost\"\n"
                         "activation_date = \"2019-01-01 00:00:00\"\nexpiration_date = \"2020-01-01 00:00:00\"\n"
                         "signing_key\ntls_www_server\n";
  // The key has to exist before the second command loads it. The && makes a failure of either step
  // the exit status checked below.
  std::string cmd = "certtool --generate-privkey --key-type ecdsa --outfile " + key + " >/dev/null 2>&1 && " +
                    "certtool --generate-self-signed --load-privkey " + key + " --template " + tmpl +
                    " --outfile " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("certtool failed");
  return {cert, key};
}

// Gives each test its own directory, runner and server. Members are destroyed in reverse order, so
// server_ goes before the runner_ whose executor it was started on; keep that declaration order.
class RelayConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tevla-relay-conn-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the writable array. If it fails, the test body
    // is skipped and dir_ stays empty.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error_code, a failed cleanup neither throws nor fails the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Connects to a server holding `files` with `pins` (none: the build's own pins).
  RelayConnectResult connect_to(test::CertificateFiles files, std::optional<std::vector<std::string>> pins,
                                bool ipv6 = false) {
    // Held in the member so the server outlives this call and can serve the returned connection.
    // On a repeated call the new server is started before the old one is released, so the address
    // is read back from it each time.
    server_ = test::start_quic_server(runner_.executor(), {}, ipv6, files);
    auto address = server_->local_endpoint();
    // (optional: the runner needs a default-constructible result)
    auto result = runner_.run([](udp::endpoint address, std::optional<std::vector<std::string>> pins)
                                  -> awaitable<std::optional<RelayConnectResult>> {
      // No pins and an empty list differ: nullopt leaves the choice to connect_relay, while an
      // empty list would be passed on and match nothing.
      if (!pins) {
        auto result = co_await connect_relay(address);
        co_return result;
      }
      auto result = co_await connect_relay(address, *pins);
      co_return result;
    }(address, pins));
    // Both branches of the coroutine return a result, so the optional is filled here.
    return std::move(*result);
  }

  static std::string describe(const RelayConnectResult& r) { return r.ok() ? "connected" : r.error().debug_text(); }

  fs::path dir_;
  test::AsyncRunner runner_;
  std::unique_ptr<quic::Server> server_;
};

TEST_F(RelayConnectionTest, BuiltInPinsAcceptBothBuildCertificates) {
  for (const char* which : {"primary", "backup"}) {
    SCOPED_TRACE(which);
    std::string keys(test::kKeysDir);
    auto result = connect_to({keys + "/relay-" + which + ".crt", keys + "/relay-" + which + ".key"}, std::nullopt);
    ASSERT_TRUE(result.ok()) << describe(result);
    // Scoped to the loop body, so this connection is gone before the next pass replaces server_.
    auto conn = std::move(result).connection();
    EXPECT_EQ(conn.alpn(), "h3");
    EXPECT_TRUE(conn.local_endpoint().address().is_v4());
  }
}

TEST_F(RelayConnectionTest, PinsMatchIgnoringCaseAndExpiryIsNotChecked) {
  auto expired = make_expired_certificate(dir_);
  // The key is generated anew on each run, so the pin has to be computed from the certificate
  // file.
  auto pin = test::certificate_pin(expired.certificate);
  struct Case {
    const char* name;
    std::vector<std::string> pins;
  };
  // The 64-character fillers have the length of a SHA-256 digest in hex. Placing one first shows
  // that the search goes on past a pin that does not match.
  const Case cases[] = {
      {"lower case, second pin", {std::string(64, '0'), pin}},
      {"upper case", {upper(pin), std::string(64, '1')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connect_to(expired, c.pins);
    EXPECT_TRUE(result.ok()) << describe(result);
  }
}

TEST_F(RelayConnectionTest, UnpinnedCertificateIsRefusedAsHandshakeFailure) {
  // A certificate for "localhost" that the build does not pin.
  auto other = make_expired_certificate(dir_);
  // Expiry is not what fails here, since the test above connects with the same kind of certificate
  // once its pin is given. Only the missing pin is left as the cause.
  auto result = connect_to(other, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), RelayConnectError::Kind::Handshake);
  // The text in parentheses is the verifier's own message, so this also checks that its reason
  // survives the handshake.
  EXPECT_EQ(result.error().debug_text(), "Handshake(server certificate does not match a known pin)");
}

TEST_F(RelayConnectionTest, IPv6RelayIsReachedFromAnIPv6Socket) {
  auto result = connect_to(test::relay_certificate(), std::nullopt, /*ipv6=*/true);
  ASSERT_TRUE(result.ok()) << describe(result);
  auto conn = std::move(result).connection();
  EXPECT_TRUE(conn.local_endpoint().address().is_v6());
  EXPECT_EQ(conn.remote_endpoint().address().to_string(), "::1");
}

TEST_F(RelayConnectionTest, SilentRelayTimesOutAfterTenSeconds) {
  auto outcome = runner_.run([]() -> awaitable<std::pair<std::string, double>> {
    // A UDP socket that takes packets and never answers.
    udp::socket silent(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto started = std::chrono::steady_clock::now();
    // The silent socket lives in this coroutine's frame and keeps its port bound during the
    // attempt. With the port closed, the system could report it unreachable and end the wait by
    // another route.
    auto result = co_await connect_relay(silent.local_endpoint());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    co_return std::pair{result.ok() ? "connected" : result.error().debug_text(), took.count()};
  }(), 30s);
  EXPECT_EQ(outcome.first, "Timeout");
  // The bounds leave half a second below the limit and five seconds above it for timer slack and a
  // loaded machine.
  EXPECT_GE(outcome.second, 9.5);
  EXPECT_LT(outcome.second, 15.0);
}

TEST(RelayClientConfig, CarriesTheRelaySettings) {
  auto config = relay_client_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(config->server_name, "localhost");
  EXPECT_EQ(config->transport.max_bidi_streams, 100u);
  EXPECT_EQ(config->transport.max_uni_streams, 100u);
  EXPECT_EQ(config->transport.idle_timeout, 300s);
  // At this interval about 20 keep-alives fit into the 300-second idle timeout, so losing a few
  // does not close a quiet connection.
  EXPECT_EQ(config->transport.keep_alive_interval, 15s);
  ASSERT_TRUE(config->verify_certificate);
}

TEST(PinnedServerVerification, ComparesTheDigestWithEachPin) {
  // SHA-256 of the three bytes "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // An array rather than a string literal, whose terminating zero would be hashed too and change
  // the digest. The verifier hashes raw bytes, so they need not form a certificate.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    std::vector<std::string> pins;
    bool accepted;
  };
  // A pin must match in full: 63 or 65 characters are refused even though the rest agrees. A
  // malformed pin such as "x" does not stop a later one from matching, and an empty list accepts
  // nothing.
  const Case cases[] = {
      {{digest}, true},
      {{"x", upper(digest)}, true},
      {{digest.substr(1)}, false},
      {{digest + "0"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    PinnedServerVerification verifier(c.pins);
    auto verdict = verifier.check_server_certificate(abc);
    EXPECT_EQ(verdict.ok(), c.accepted);
    if (!verdict.ok()) {
      EXPECT_EQ(verdict.error().message(), "server certificate does not match a known pin");
    }
  }
  EXPECT_EQ(PinnedServerVerification({"aa", "bb"}).debug_text(),
            "PinnedServerVerification { pins: [\"aa\", \"bb\"], provider: GnuTLS }");
}

TEST(ResolveRelayAddress, TakesOneAddressOrFails) {
  struct Case {
    const char* server;
    const char* address;  // empty: an error
    unsigned short port;
  };
  // Brackets separate an IPv6 address from its port and are dropped from the result. The failures
  // cover a missing port, one above 65535, trailing letters, and a name under .invalid, a domain
  // reserved never to resolve.
  const Case cases[] = {
      {"127.0.0.1:4433", "127.0.0.1", 4433},
      {"[::1]:443", "::1", 443},
      {"localhost:4433", "loopback", 4433},  // whichever family answers first
      {"127.0.0.1", "", 0},
      {"127.0.0.1:70000", "", 0},
      {"127.0.0.1:44a", "", 0},
      {"no-such-host.invalid:4433", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto address = resolve_relay_address(c.server);
    // Rows that expect an error stop here, because there is no address or port to read.
    if (*c.address == '\0') {
      EXPECT_FALSE(address.ok());
      continue;
    }
    ASSERT_TRUE(address.ok()) << address.error().message();
    if (std::string(c.address) == "loopback") {
      EXPECT_TRUE(address->address().is_loopback());
    } else {
      EXPECT_EQ(address->address().to_string(), c.address);
    }
    EXPECT_EQ(address->port(), c.port);
  }
}

}  // namespace
}  // namespace tevla
