// TLS for the server through GnuTLS, the library the HTTP server runs TLS
// with. A context holds what one web configuration asks for; it is set on
// each new connection's session, so a certificate read again from disk
// serves the next connection without a restart.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <gnutls/gnutls.h>

#include "web_config.hpp"

namespace tarvina {

struct TlsContext {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priority = nullptr;
    gnutls_certificate_request_t request = GNUTLS_CERT_IGNORE;

    TlsContext() = default;
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();
};

/// Loads the certificate, its key and the client CA the configuration
/// names; the error names the file that failed and why.
std::expected<std::shared_ptr<const TlsContext>, std::string> make_tls_context(const TlsConfig& config);

/// Makes a session that has not shaken hands yet use `context`: its
/// certificate, protocol versions and demands on the client's certificate.
/// The context must outlive the session.
void use_tls_context(gnutls_session_t session, const TlsContext& context);

}  // namespace tarvina
