/*
 * Supplies the two ends of a pinned QUIC connection on loopback. The certificate file that the
 * server loads is also hashed into a pin, and the client configuration compares that pin with the
 * certificate presented to it. Both hashes are taken over the DER form, which is why the PEM file
 * is converted first. Setup failures throw, while a pin mismatch is returned as an error status.
 */
#include "tests/support/quic_peers.h"

#include <gnutls/x509.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hex.h"
#include "tevla/test_settings.h"

namespace tevla::test {

CertificateFiles relay_certificate() {
  std::string dir(kKeysDir);
  return {dir + "/relay-primary.crt", dir + "/relay-primary.key"};
}

std::string certificate_pin(const std::string& certificate_file) {
  std::ifstream in(certificate_file);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  // Points into `text` without copying, so `text` must stay alive and unchanged until the import
  // is done.
  gnutls_datum_t pem_datum{reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned>(text.size())};
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  if (gnutls_x509_crt_import(crt, &pem_datum, GNUTLS_X509_FMT_PEM) != 0) {
    gnutls_x509_crt_deinit(crt);
    throw std::runtime_error("cannot read certificate " + certificate_file);
  }
  // The export allocates the DER buffer, which has to be released with gnutls_free once it is
  // hashed.
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, der.data, der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  return hex_lower(digest);
}

std::unique_ptr<quic::Server> start_quic_server(boost::asio::any_io_executor executor, quic::TransportSettings settings,
                                                bool ipv6, CertificateFiles files) {
  quic::ServerConfig config;
  config.certificate_file = files.certificate;
  config.key_file = files.key;
  config.transport = settings;
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide.
  boost::asio::ip::udp::endpoint local(ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                            : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                                       0);
  auto server = quic::Server::bind(executor, local, config);
  if (!server.ok()) throw std::runtime_error("cannot start QUIC server: " + server.error().chain_text());
  return std::move(*server);
}

quic::ClientConfig pinned_client_config(std::string pin, quic::TransportSettings settings) {
  quic::ClientConfig config;
  config.alpn = {"h3"};
  config.server_name = "localhost";
  config.transport = settings;
  // The pin is captured by copy because the callback outlives this call. The comparison is exact
  // text, so the pin must be 64 lowercase hex digits.
  config.verify_certificate = [pin](std::span<const std::uint8_t> der) -> Status {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, der.data(), der.size());
    if (hex_lower(digest) == pin) return ok_status();
    return Error("certificate pin mismatch");
  };
  return config;
}

}  // namespace tevla::test
