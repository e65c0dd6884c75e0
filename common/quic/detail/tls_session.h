// Internal: GnuTLS sessions set up for QUIC (TLS 1.3 only, no middlebox compatibility mode,
// ngtcp2's crypto hooks) on either side. The caller owns the returned session (gnutls_deinit).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tevla::quic::detail {

// Owns a certificate credential; shared by the sessions that use it.
class Credentials {
 public:
  static Result<std::shared_ptr<Credentials>> empty();
  static Result<std::shared_ptr<Credentials>> from_files(const std::string& certificate_file,
                                                         const std::string& key_file);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  explicit Credentials(gnutls_certificate_credentials_t cred) : cred_(cred) {}
  gnutls_certificate_credentials_t cred_;
};

// `verify` is called with the session once the server's certificate arrived; nonzero refuses.
Result<gnutls_session_t> make_client_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* ref,
                                             const std::vector<std::string>& alpn, const std::string& server_name,
                                             gnutls_certificate_verify_function* verify);
Result<gnutls_session_t> make_server_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* ref,
                                             const std::vector<std::string>& alpn);

}  // namespace tevla::quic::detail
