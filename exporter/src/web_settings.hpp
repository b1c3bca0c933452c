// The web configuration as it stands on disk: read at the start, and read
// again when the file or a file it names changes, so that certificates and
// users rotate without a restart. Only the server's event loop uses it,
// once per new connection, so it needs no lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tls.hpp"
#include "web_config.hpp"

namespace tarvina {

/// One reading of the configuration, shared by the connections that
/// started under it (their TLS sessions use its credentials).
struct WebState {
    WebConfig config;
    std::shared_ptr<const TlsContext> tls;  // null for plain HTTP
};

/// What a file looked like when it was read: its identity, size and times,
/// or the error of stat.
struct FileStamp {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

struct WebSettings {
    std::string path;                 // empty without --web.config.file
    std::vector<std::string> watched; // `path` and the files it names, and those a failed reload named
    std::vector<FileStamp> stamps;    // of `watched`, as last read
    std::shared_ptr<const WebState> current;
    std::string failing;                       // why the last reload failed, logged once
};

/// Reads the configuration at `path` (empty: none, plain HTTP for all);
/// the error is the line to print, without the program's name.
std::expected<WebSettings, std::string> load_web_settings(const std::string& path);

/// The configuration now: read again when a file changed. A reload that
/// fails, or that would turn TLS on or off (which needs a new server),
/// keeps the configuration in force and is logged once.
std::shared_ptr<const WebState> current_web_state(WebSettings& settings);

}  // namespace tarvina
