/*
 * Builds GnuTLS sessions that ngtcp2 can drive, for clients and servers, and loads the
 * certificates they use. Both sides go through make_session, which sets priorities, ngtcp2's
 * hooks, the connection reference and the credentials; each then adds its ALPN list and its own
 * check of the peer. Until a session is returned, each failing step must free it, since it is held
 * as a raw handle.
 */
#include "common/quic/detail/tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

namespace tevla::quic::detail {

namespace {

// QUIC needs TLS 1.3 and no middlebox compatibility mode; the rest follows GnuTLS's defaults.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

Error tls_error(std::string_view what, int rv) { return Error(fmt::format("{}: {}", what, gnutls_strerror(rv))); }

Status set_alpn(gnutls_session_t session, const std::vector<std::string>& alpn, unsigned flags) {
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : alpn) {
    // The entries point into the caller's strings without copying them, so `alpn` must stay
    // unchanged until the call below returns.
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // An empty list leaves ALPN unset on the session.
  if (protocols.empty()) return ok_status();
  int rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()), flags);
  if (rv != 0) return tls_error("cannot set ALPN", rv);
  return ok_status();
}

// A client that offers none of our protocols is refused with no_application_protocol.
int check_client_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // No selected protocol covers both a client that sent no ALPN and one whose list shares nothing
  // with ours.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

Result<gnutls_session_t> make_session(unsigned flags, const Credentials& credentials, ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t session = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  int rv = gnutls_init(&session, flags | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_error("cannot create a TLS session", rv);
  // Frees the session on every failure after gnutls_init, so callers never receive a
  // half-configured one.
  auto fail = [&](std::string_view what, int code) -> Result<gnutls_session_t> {
    gnutls_deinit(session);
    return tls_error(what, code);
  };
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return fail("cannot set TLS priorities", rv);
  bool server = (flags & GNUTLS_SERVER) != 0;
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  // ngtcp2's result is not a GnuTLS error code, so a general GnuTLS code stands in for it in the
  // message.
  if (rv != 0) return fail("cannot set up TLS for QUIC", GNUTLS_E_INTERNAL_ERROR);
  // ngtcp2's hooks find the connection through this pointer, so `ref` must stay valid for as long
  // as the session is in use.
  gnutls_session_set_ptr(session, ref);
  // The session keeps a pointer to the credentials, not a copy: whoever owns the session must also
  // keep the Credentials object alive.
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get())) != 0) {
    return fail("cannot set TLS credentials", rv);
  }
  return session;
}

}  // namespace

Result<std::shared_ptr<Credentials>> Credentials::empty() {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return tls_error("cannot allocate TLS credentials", rv);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<Credentials>(new Credentials(cred));
}

Result<std::shared_ptr<Credentials>> Credentials::from_files(const std::string& certificate_file,
                                                             const std::string& key_file) {
  TEVLA_TRY(auto creds, empty());
  int rv = gnutls_certificate_set_x509_key_file(creds->get(), certificate_file.c_str(), key_file.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rv < 0) {
    return Error(fmt::format("cannot load certificate {} with key {}: {}", certificate_file, key_file,
                             gnutls_strerror(rv)));
  }
  return creds;
}

Credentials::~Credentials() { gnutls_certificate_free_credentials(cred_); }

Result<gnutls_session_t> make_client_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* ref,
                                             const std::vector<std::string>& alpn, const std::string& server_name,
                                             gnutls_certificate_verify_function* verify) {
  TEVLA_TRY(gnutls_session_t session, make_session(GNUTLS_CLIENT, credentials, ref));
  // With the mandatory flag, the handshake fails if the two sides agree on no protocol.
  if (auto s = set_alpn(session, alpn, GNUTLS_ALPN_MANDATORY); !s.ok()) {
    gnutls_deinit(session);
    return std::move(s).error();
  }
  // Without a name, no server name indication is sent.
  if (!server_name.empty()) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  gnutls_session_set_verify_function(session, verify);
  return session;
}

Result<gnutls_session_t> make_server_session(const Credentials& credentials, ngtcp2_crypto_conn_ref* ref,
                                             const std::vector<std::string>& alpn) {
  TEVLA_TRY(gnutls_session_t session, make_session(GNUTLS_SERVER, credentials, ref));
  // When several protocols match, the order of the server's list decides, not the client's.
  if (auto s = set_alpn(session, alpn, GNUTLS_ALPN_SERVER_PRECEDENCE); !s.ok()) {
    gnutls_deinit(session);
    return std::move(s).error();
  }
  // The hook runs after the ClientHello has been processed, when the ALPN choice is already made;
  // before that there would be nothing to check.
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_client_alpn);
  return session;
}

}  // namespace tevla::quic::detail
