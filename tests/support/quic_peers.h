// QUIC peers for tests: a server on loopback with one of the build's relay certificates, and the
// client configuration that pins it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "common/quic/client.h"
#include "common/quic/server.h"

namespace tevla::test {

struct CertificateFiles {
  std::string certificate;
  std::string key;
};

// The build's primary relay certificate and key.
CertificateFiles relay_certificate();
// SHA-256 of the certificate's DER, lowercase hex.
std::string certificate_pin(const std::string& certificate_file);

// A server on 127.0.0.1 (or ::1) port 0 with ALPN "h3" and `settings`.
std::unique_ptr<quic::Server> start_quic_server(boost::asio::any_io_executor executor,
                                                quic::TransportSettings settings = {}, bool ipv6 = false,
                                                CertificateFiles files = relay_certificate());

// A client configuration (ALPN "h3", server name "localhost") pinning `pin`.
quic::ClientConfig pinned_client_config(std::string pin, quic::TransportSettings settings = {});

}  // namespace tevla::test
