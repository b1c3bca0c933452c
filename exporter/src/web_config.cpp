/*
 * Turns the text of the web configuration file into a WebConfig, or into one line of error text.
 * read_web_config reads the file with a 1 MiB cap and takes its directory. It hands the text to
 * parse_web_config, which turns yaml-cpp's exceptions into errors and walks the document through
 * parse_document. That function sends tls_server_config to parse_tls and basic_auth_users to
 * parse_users. Each stage returns at the first error, and relative file paths are joined to the
 * directory as they are read.
 */
#include "web_config.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

namespace tarvina {

namespace {

using Error = std::unexpected<std::string>;

// The names the format uses for client_auth_type; lookup compares them exactly, so case matters
// and "noclientcert" is rejected.
constexpr std::pair<std::string_view, ClientAuth> CLIENT_AUTH_TYPES[] = {
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
};

// The enum's order, oldest first, is what the min_version/max_version comparison at the end of
// parse_tls relies on.
constexpr std::pair<std::string_view, TlsVersion> TLS_VERSIONS[] = {
    {"TLS10", TlsVersion::Tls10},
    {"TLS11", TlsVersion::Tls11},
    {"TLS12", TlsVersion::Tls12},
    {"TLS13", TlsVersion::Tls13},
};

template <class T, std::size_t N>
std::optional<T> lookup(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
    // A linear scan of a small table: the first exact match wins, and no match gives nullopt,
    // which callers turn into an "unknown" error.
    for (const auto& [text, value] : table)
        if (text == name) return value;
    return std::nullopt;
}

std::string resolve(std::string_view dir, const std::string& path) {
    // Absolute and empty paths stay as given, as does any path when no directory is known; with
    // dir "/etc/x", "cert.pem" becomes "/etc/x/cert.pem".
    if (path.empty() || path.starts_with('/') || dir.empty()) return path;
    return std::string(dir) + "/" + path;
}

// The scalar under `key` as text; a mapping or list there is an error.
std::expected<std::string, std::string> scalar(const YAML::Node& node, std::string_view key) {
    if (!node.IsScalar()) return Error(std::string(key) + ": expected a single value");
    return node.Scalar();
}

std::expected<TlsConfig, std::string> parse_tls(const YAML::Node& node, std::string_view dir) {
    if (!node.IsMap()) return Error("tls_server_config: expected a mapping");
    TlsConfig tls;
    for (const auto& entry : node) {
        const std::string key = entry.first.Scalar();
        if (entry.second.IsNull()) continue;  // "key:" with nothing after it leaves the default
        auto value = scalar(entry.second, key);
        if (!value) return Error(value.error());
        if (key == "cert_file") tls.cert_file = resolve(dir, *value);
        else if (key == "key_file") tls.key_file = resolve(dir, *value);
        else if (key == "client_ca_file") tls.client_ca_file = resolve(dir, *value);
        else if (key == "client_auth_type") {
            const auto type = lookup(CLIENT_AUTH_TYPES, *value);
            if (!type) return Error("tls_server_config: unknown client_auth_type " + *value);
            tls.client_auth = *type;
        } else if (key == "min_version" || key == "max_version") {
            const auto version = lookup(TLS_VERSIONS, *value);
            if (!version) return Error("tls_server_config: unknown " + key + " " + *value);
            (key == "min_version" ? tls.min_version : tls.max_version) = *version;
        } else {
            return Error("tls_server_config: unknown key " + key);
        }
    }
    // These checks run after the loop, so they see the final values whatever order the keys came
    // in.
    if (tls.cert_file.empty()) return Error("tls_server_config: cert_file is missing");
    if (tls.key_file.empty()) return Error("tls_server_config: key_file is missing");
    // Only the two verifying modes need a CA; RequireAnyClientCert asks for a certificate without
    // checking it against one.
    const bool verifies = tls.client_auth == ClientAuth::VerifyClientCertIfGiven ||
                          tls.client_auth == ClientAuth::RequireAndVerifyClientCert;
    if (verifies && tls.client_ca_file.empty())
        return Error("tls_server_config: client_ca_file is needed to verify client certificates");
    // Compares positions in the enum: TLS13 as min with TLS12 as max fails, and equal versions are
    // allowed.
    if (tls.min_version > tls.max_version) return Error("tls_server_config: min_version is above max_version");
    return tls;
}

// bcrypt's "$2a$", "$2b$" or "$2y$", a two-digit cost and 53 characters of
// salt and hash.
bool is_bcrypt(std::string_view hash) {
    // Only the length, the "$2" prefix with its letter, and the '$' at positions 3 and 6 are
    // checked; the cost digits and the 53 characters are not examined beyond the length.
    return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' && std::string_view("aby").contains(hash[2]) &&
           hash[3] == '$' && hash[6] == '$';
}

std::expected<std::map<std::string, std::string>, std::string> parse_users(const YAML::Node& node) {
    if (!node.IsMap()) return Error("basic_auth_users: expected a mapping of user: bcrypt hash");
    std::map<std::string, std::string> users;
    for (const auto& entry : node) {
        const std::string user = entry.first.Scalar();
        auto hash = scalar(entry.second, "basic_auth_users: " + user);
        if (!hash) return Error(hash.error());
        if (!is_bcrypt(*hash)) return Error("basic_auth_users: the password of " + user + " is not a bcrypt hash");
        users[user] = *hash;
    }
    return users;
}

std::expected<WebConfig, std::string> parse_document(const YAML::Node& root, std::string_view dir) {
    WebConfig config;
    if (root.IsNull()) return config;  // an empty file: plain HTTP, no authentication
    if (!root.IsMap()) return Error("expected a mapping at the top");
    for (const auto& entry : root) {
        const std::string key = entry.first.Scalar();
        // A key with no value is skipped, so "tls_server_config:" alone still means plain HTTP.
        if (entry.second.IsNull()) continue;
        if (key == "tls_server_config") {
            auto tls = parse_tls(entry.second, dir);
            if (!tls) return Error(tls.error());
            config.tls = std::move(*tls);
        } else if (key == "basic_auth_users") {
            auto users = parse_users(entry.second);
            if (!users) return Error(users.error());
            config.users = std::move(*users);
        } else {
            return Error("unknown key " + key);
        }
    }
    return config;
}

// The whole file; a configuration is small, so its size is capped rather
// than trusted.
std::expected<std::string, std::string> read_file(const std::string& path) {
    // 1 << 20 is 1 MiB; the size is checked after each append, so reading stops at most one
    // 8192-byte buffer past the cap.
    constexpr std::size_t MAX_SIZE = 1 << 20;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(std::strerror(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it before the message is built.
            const int error = errno;
            close(fd);
            return Error(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, n);
        if (text.size() > MAX_SIZE) {
            close(fd);
            return Error("larger than 1 MiB");
        }
    }
    close(fd);
    return text;
}

}  // namespace

std::expected<WebConfig, std::string> parse_web_config(std::string_view text, std::string_view dir) {
    // yaml-cpp reports a malformed document by throwing; nothing else here throws.
    try {
        return parse_document(YAML::Load(std::string(text)), dir);
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines from zero; adding one gives the line number an editor shows.
        return Error("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

std::expected<WebConfig, std::string> read_web_config(const std::string& path) {
    auto text = read_file(path);
    if (!text) return Error(text.error());
    const auto slash = path.rfind('/');
    // "/etc/x/web.yml" gives dir "/etc/x"; a bare name with no slash gives "", which leaves
    // relative paths as given, relative to the working directory.
    return parse_web_config(*text, slash == std::string::npos ? "" : std::string_view(path).substr(0, slash));
}

}  // namespace tarvina
