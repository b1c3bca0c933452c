/*
 * Builds the TLS settings one listener uses and puts them on each session. make_tls_context loads
 * the server's key pair and an optional client CA, installs certificate checking only for the
 * verifying client-auth modes, picks how hard to ask for a client certificate, and compiles a
 * priority cache that limits the protocol versions. use_tls_context then sets credentials,
 * priorities and request mode on a fresh session. The context owns its GnuTLS objects and frees
 * them in its destructor.
 */
#include "tls.hpp"

#include <gnutls/x509.h>

namespace tarvina {

namespace {

using Error = std::unexpected<std::string>;

// priority_string indexes this by the integer value of a TlsVersion, so those values must count
// from 0 in this order.
constexpr const char* VERSION_NAMES[] = {"+VERS-TLS1.0", "+VERS-TLS1.1", "+VERS-TLS1.2", "+VERS-TLS1.3"};

// Every version is removed first, then each one from min to max is added back; min and max at 2
// and 3 give "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3". If min is above max, none is added
// back.
std::string priority_string(TlsVersion min, TlsVersion max) {
    std::string priority = "NORMAL:-VERS-ALL";
    for (int v = static_cast<int>(min); v <= static_cast<int>(max); ++v)
        priority += std::string(":") + VERSION_NAMES[v];
    return priority;
}

// A client that sends no certificate passes here; whether it must send one
// is the session's request mode. One that sends a certificate must chain to
// the client CA and be meant for TLS clients.
int verify_client_certificate(gnutls_session_t session) {
    unsigned count = 0;
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) return 0;
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
    unsigned status = 0;
    // A verification error, or any bit set in status, fails the handshake.
    if (gnutls_certificate_verify_peers(session, &purpose, 1, &status) < 0) return -1;
    return status == 0 ? 0 : -1;
}

gnutls_certificate_request_t request_mode(ClientAuth auth) {
    switch (auth) {
    case ClientAuth::NoClientCert: return GNUTLS_CERT_IGNORE;
    case ClientAuth::RequestClientCert:
    case ClientAuth::VerifyClientCertIfGiven: return GNUTLS_CERT_REQUEST;
    case ClientAuth::RequireAnyClientCert:
    case ClientAuth::RequireAndVerifyClientCert: return GNUTLS_CERT_REQUIRE;
    }
    // Reached only by a value outside the enumerators.
    return GNUTLS_CERT_IGNORE;
}

bool verifies(ClientAuth auth) {
    return auth == ClientAuth::VerifyClientCertIfGiven || auth == ClientAuth::RequireAndVerifyClientCert;
}

}  // namespace

TlsContext::~TlsContext() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
}

std::expected<std::shared_ptr<const TlsContext>, std::string> make_tls_context(const TlsConfig& config) {
    auto context = std::make_shared<TlsContext>();
    // The early returns below drop the shared_ptr, so the destructor frees whatever has already
    // been set up.
    if (gnutls_certificate_allocate_credentials(&context->credentials) < 0) return Error("out of memory");
    int status = gnutls_certificate_set_x509_key_file2(context->credentials, config.cert_file.c_str(),
                                                       config.key_file.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (status < 0)
        return Error("cannot load " + config.cert_file + " with " + config.key_file + ": " + gnutls_strerror(status));
    if (!config.client_ca_file.empty()) {
        status = gnutls_certificate_set_x509_trust_file(context->credentials, config.client_ca_file.c_str(),
                                                        GNUTLS_X509_FMT_PEM);
        // This call returns how many certificates it loaded, so 0 means a readable file with no
        // certificate in it.
        if (status <= 0)
            return Error("cannot load client_ca_file " + config.client_ca_file + ": " +
                         (status == 0 ? "no certificate in it" : gnutls_strerror(status)));
    }
    // Checking and asking are separate: RequestClientCert asks for a certificate but installs no
    // check.
    if (verifies(config.client_auth))
        gnutls_certificate_set_verify_function(context->credentials, verify_client_certificate);
    context->request = request_mode(config.client_auth);
    const std::string priority = priority_string(config.min_version, config.max_version);
    status = gnutls_priority_init(&context->priority, priority.c_str(), nullptr);
    if (status < 0) return Error("TLS versions " + priority + ": " + gnutls_strerror(status));
    return context;
}

void use_tls_context(gnutls_session_t session, const TlsContext& context) {
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, context.credentials);
    gnutls_priority_set(session, context.priority);
    gnutls_certificate_server_set_request(session, context.request);
}

}  // namespace tarvina
