// The web configuration file (--web.config.file), in the format that
// Prometheus's own exporters read: TLS for the server, client certificates
// and basic authentication.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvina {

/// What the server asks of a client's certificate, by the format's names.
enum class ClientAuth {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};

/// TLS protocol versions, oldest first.
enum class TlsVersion { Tls10, Tls11, Tls12, Tls13 };

struct TlsConfig {
    std::string cert_file;  // paths as absolute or relative to the configuration file
    std::string key_file;
    std::string client_ca_file;  // empty when none
    ClientAuth client_auth = ClientAuth::NoClientCert;
    TlsVersion min_version = TlsVersion::Tls12;
    TlsVersion max_version = TlsVersion::Tls13;
};

struct WebConfig {
    std::optional<TlsConfig> tls;                // plain HTTP when absent
    std::map<std::string, std::string> users;    // user -> bcrypt hash; no authentication when empty
};

/// Parses the file's text; relative paths are taken against `dir`, the
/// file's directory. Unknown keys, a missing certificate or key, a client
/// CA missing where certificates are verified and a password that is not
/// a bcrypt hash are errors, each one line of text.
std::expected<WebConfig, std::string> parse_web_config(std::string_view text, std::string_view dir);

/// Reads and parses the file at `path`.
std::expected<WebConfig, std::string> read_web_config(const std::string& path);

}  // namespace tarvina
