#include "slurm_config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "sysfs.hpp"
#include "text.hpp"

namespace tarvina {

// A /proc file of NUL-separated strings (cmdline, environ); empty when it
// cannot be read, as another user's cannot.
static std::vector<std::string> proc_strings(pid_t pid, std::string_view file) {
    std::vector<std::string> strings;
    const auto text = smi::read_file("/proc/" + std::to_string(pid) + "/" + std::string(file));
    if (!text) return strings;
    for (std::size_t start = 0; start < text->size();) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        strings.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

// A path as process `pid` means it: a relative one is taken against its
// working directory.
static std::string as_seen_by(pid_t pid, const std::string& path) {
    if (path.starts_with('/')) return path;
    char cwd[4096];
    const auto link = "/proc/" + std::to_string(pid) + "/cwd";
    const ssize_t n = readlink(link.c_str(), cwd, sizeof cwd);
    return n > 0 && std::size_t(n) < sizeof cwd ? std::string(cwd, std::size_t(n)) + "/" + path : path;
}

// The configuration that slurmd `pid` reads: its -f argument, else its SLURM_CONF.
static std::optional<std::string> slurmd_conf(pid_t pid) {
    const auto argv = proc_strings(pid, "cmdline");
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-f" && i + 1 < argv.size()) return as_seen_by(pid, argv[i + 1]);
        if (argv[i].starts_with("-f") && argv[i].size() > 2) return as_seen_by(pid, argv[i].substr(2));
    }
    for (const auto& entry : proc_strings(pid, "environ"))
        if (entry.starts_with("SLURM_CONF=")) return entry.substr(11);
    return std::nullopt;
}

std::optional<std::string> find_slurm_conf() {
    if (const char* conf = std::getenv("SLURM_CONF"); conf && *conf) return conf;
    const pid_t parent = getppid();
    const auto comm = smi::read_file("/proc/" + std::to_string(parent) + "/comm");
    if (comm && smi::trim_white_space(*comm) == "slurmd") return slurmd_conf(parent);
    return std::nullopt;
}

std::string gres_conf_beside(const std::optional<std::string>& slurm_conf) {
    const std::string_view conf = slurm_conf ? std::string_view(*slurm_conf) : DEFAULT_SLURM_CONF;
    const auto slash = conf.rfind('/');
    return slash == std::string_view::npos ? "gres.conf" : std::string(conf.substr(0, slash + 1)) + "gres.conf";
}

}  // namespace tarvina
