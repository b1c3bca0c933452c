#include "web_settings.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "escape.hpp"
#include "failure_log.hpp"

namespace tarvina {

namespace {

FileStamp stamp(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FileStamp{.error = errno};
    constexpr long long NS = 1'000'000'000;
    return FileStamp{.device = st.st_dev,
                     .inode = st.st_ino,
                     .size = st.st_size,
                     .modified_ns = st.st_mtim.tv_sec * NS + st.st_mtim.tv_nsec,
                     .changed_ns = st.st_ctim.tv_sec * NS + st.st_ctim.tv_nsec};
}

// The configuration file, then each file it names.
std::vector<std::string> watched_files(const std::string& path, const WebConfig& config) {
    std::vector<std::string> files{path};
    if (config.tls) {
        for (const auto* file : {&config.tls->cert_file, &config.tls->key_file, &config.tls->client_ca_file})
            if (!file->empty()) files.push_back(*file);
    }
    return files;
}

std::vector<FileStamp> stamps_of(const std::vector<std::string>& files) {
    std::vector<FileStamp> stamps;
    for (const auto& file : files) stamps.push_back(stamp(file));
    return stamps;
}

/// The files one reading of the configuration read, each stamped before
/// it was read, so that a change made while reading is seen at the next
/// check.
struct FilesRead {
    std::vector<std::string> files;
    std::vector<FileStamp> stamps;
};

std::expected<WebState, std::string> read_state(const std::string& path, FilesRead& read) {
    read = FilesRead{{path}, {stamp(path)}};
    auto config = read_web_config(path);
    if (!config) return std::unexpected(config.error());
    read.files = watched_files(path, *config);
    const FileStamp config_stamp = read.stamps.front();
    read.stamps = stamps_of(read.files);
    read.stamps.front() = config_stamp;
    WebState state{std::move(*config), nullptr};
    if (state.config.tls) {
        auto tls = make_tls_context(*state.config.tls);
        if (!tls) return std::unexpected(tls.error());
        state.tls = std::move(*tls);
    }
    return state;
}

std::string describe(const std::string& path, const std::string& error) {
    return "web config " + escape(path) + ": " + escape(error);
}

}  // namespace

std::expected<WebSettings, std::string> load_web_settings(const std::string& path) {
    WebSettings settings{.path = path};
    if (path.empty()) {
        settings.current = std::make_shared<const WebState>();
        return settings;
    }
    FilesRead read;
    auto state = read_state(path, read);
    if (!state) return std::unexpected(describe(path, state.error()));
    settings.current = std::make_shared<const WebState>(std::move(*state));
    settings.watched = std::move(read.files);
    settings.stamps = std::move(read.stamps);
    return settings;
}

std::shared_ptr<const WebState> current_web_state(WebSettings& settings) {
    if (settings.path.empty()) return settings.current;
    std::vector<FileStamp> stamps = stamps_of(settings.watched);
    if (stamps == settings.stamps) return settings.current;

    FilesRead read;
    auto state = read_state(settings.path, read);
    std::string error;
    if (!state) error = state.error();
    else if ((state->tls == nullptr) != (settings.current->tls == nullptr))
        error = "turning TLS on or off needs a restart";
    if (error.empty()) {
        settings.current = std::make_shared<const WebState>(std::move(*state));
        settings.watched = std::move(read.files);
        settings.stamps = std::move(read.stamps);
        if (!settings.failing.empty()) log_line(describe(settings.path, "read again"));
        settings.failing.clear();
        return settings.current;
    }
    if (error != settings.failing)
        log_line(describe(settings.path, error + "; the earlier configuration stays in force"));
    settings.failing = error;
    // Read again when any file changes once more: those in force, and those
    // the failed reading named (a certificate yet to be written, say).
    // The files in force come first in `watched`, so their stamps are the
    // first of `stamps`; those a failed reading named before are dropped.
    std::vector<std::string> watched = watched_files(settings.path, settings.current->config);
    stamps.resize(watched.size());
    for (std::size_t i = 0; i < read.files.size(); ++i) {
        if (std::ranges::find(watched, read.files[i]) != watched.end()) continue;
        watched.push_back(read.files[i]);
        stamps.push_back(read.stamps[i]);
    }
    settings.watched = std::move(watched);
    settings.stamps = std::move(stamps);
    return settings.current;
}

}  // namespace tarvina
