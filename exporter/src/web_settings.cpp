#include "web_settings.hpp"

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

// Reads the whole configuration; `stamps` is taken before reading, so that
// a change made while reading is seen at the next check.
std::expected<WebState, std::string> read_state(const std::string& path, std::vector<FileStamp>& stamps) {
    const FileStamp before = stamp(path);
    auto config = read_web_config(path);
    if (!config) return std::unexpected(config.error());
    const auto files = watched_files(path, *config);
    stamps = stamps_of(files);
    stamps.front() = before;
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
    auto state = read_state(path, settings.stamps);
    if (!state) return std::unexpected(describe(path, state.error()));
    settings.current = std::make_shared<const WebState>(std::move(*state));
    return settings;
}

std::shared_ptr<const WebState> current_web_state(WebSettings& settings) {
    if (settings.path.empty()) return settings.current;
    const auto files = watched_files(settings.path, settings.current->config);
    std::vector<FileStamp> stamps = stamps_of(files);
    if (stamps == settings.stamps) return settings.current;

    std::vector<FileStamp> new_stamps;
    auto state = read_state(settings.path, new_stamps);
    std::string error;
    if (!state) error = state.error();
    else if ((state->tls == nullptr) != (settings.current->tls == nullptr)) error = "turning TLS on or off needs a restart";
    if (error.empty()) {
        settings.current = std::make_shared<const WebState>(std::move(*state));
        settings.stamps = std::move(new_stamps);
        if (!settings.failing.empty()) log_line(describe(settings.path, "read again"));
        settings.failing.clear();
        return settings.current;
    }
    if (error != settings.failing) log_line(describe(settings.path, error + "; the earlier configuration stays in force"));
    settings.failing = error;
    settings.stamps = std::move(stamps);  // not read again until the files change once more
    return settings.current;
}

}  // namespace tarvina
