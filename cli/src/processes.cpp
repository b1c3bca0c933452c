// `processes`: which processes hold the accelerators' device files open,
// from the open files the kernel lists under /proc/<pid>/fd.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "number.hpp"
#include "output.hpp"
#include "sysfs.hpp"
#include "text.hpp"
#include "views.hpp"

namespace tarvina {

// Both matched against link targets and stripped by node_of, so the trailing slash is part of the
// prefix.
static constexpr std::string_view DEV_ZELK = "/dev/zelk/";

namespace {
// One process with at least one accelerator device file open; uid keeps its 0 when the stat of its
// /proc directory fails.
struct Holder {
    int pid = 0;
    uid_t uid = 0;
    std::string user;
    std::string command;
    std::vector<std::string> files;  // sorted, each once
};

// hidden counts only processes whose fd directory was refused with EACCES or EPERM.
struct Scan {
    std::vector<Holder> holders;  // by PID
    std::size_t hidden = 0;       // processes whose open files we may not see
};
}  // namespace

// The target of a symbolic link, or nothing when it cannot be read.
static std::optional<std::string> link_target(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    // A length equal to the buffer may mean a cut-off target, since readlink does not report
    // truncation, so such a target is dropped; readlink adds no terminating NUL, hence the
    // explicit length.
    if (n < 0 || std::size_t(n) == sizeof buffer) return std::nullopt;
    return std::string(buffer, std::size_t(n));
}

static std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // Falls back to the number as text when there is no entry or the lookup fails.
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// The command line with its arguments joined by blanks; the short name in
// brackets when there is none (a kernel thread, or a process exiting).
static std::string command_of(const std::string& proc_dir) {
    if (auto cmdline = smi::read_file(proc_dir + "/cmdline"); cmdline && !cmdline->empty()) {
        while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
        std::ranges::replace(*cmdline, '\0', ' ');
        return smi::to_text_lossy(*cmdline);
    }
    const auto comm = smi::read_file(proc_dir + "/comm");
    // "?" when neither cmdline nor comm can be read.
    return comm ? "[" + smi::to_text_lossy(smi::trim_white_space(*comm)) + "]" : "?";
}

static bool is_permission_error(const smi::SmiError& error) {
    return error.kind == smi::SmiError::Kind::Io && (error.source.code == EACCES || error.source.code == EPERM);
}

static Result<Scan> scan_processes() {
    Scan scan;
    const int self = getpid();
    for (const auto& entry : TRY(smi::list_dir("/proc"))) {
        // Entries of /proc whose names are not positive numbers, such as "self", are skipped here.
        const auto pid = smi::parse_int<int>(entry.name);
        if (!pid || *pid <= 0 || *pid == self) continue;
        const std::string proc_dir = "/proc/" + entry.name;
        const auto fds = smi::list_dir(proc_dir + "/fd");
        if (!fds) {
            if (is_permission_error(fds.error())) ++scan.hidden;
            continue;  // otherwise the process has exited meanwhile, ignoring
        }
        Holder holder{.pid = *pid};
        for (const auto& fd : *fds) {
            const auto target = link_target(proc_dir + "/fd/" + fd.name);
            if (target && target->starts_with(DEV_ZELK)) holder.files.push_back(*target);
        }
        if (holder.files.empty()) continue;
        std::ranges::sort(holder.files);
        // A file open on several descriptors is listed once: fds 3 and 5 both on /dev/zelk/npu0
        // give one entry.
        holder.files.erase(std::ranges::unique(holder.files).begin(), holder.files.end());
        struct stat status {};
        // The owner of /proc/<pid> is taken as the process's user.
        if (stat(proc_dir.c_str(), &status) == 0) holder.uid = status.st_uid;
        holder.user = user_name(holder.uid);
        holder.command = command_of(proc_dir);
        scan.holders.push_back(std::move(holder));
    }
    // Sorted by PID so the output does not depend on the order in which /proc was listed.
    std::ranges::sort(scan.holders, {}, &Holder::pid);
    return scan;
}

// The node index a device file's name starts with: npu3, npu3pe0-1, npu3dmar.
static std::optional<std::uint8_t> node_of(std::string_view path) {
    // Assumes the path starts with DEV_ZELK, as every file scan_processes keeps does.
    std::string_view name = path.substr(DEV_ZELK.size());
    if (!name.starts_with("npu")) return std::nullopt;
    name.remove_prefix(3);
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // Only the digits right after "npu" are parsed: "npu3pe0-1" and "npu3dmar" both give 3.
    return smi::parse_int<std::uint8_t>(name.substr(0, digits));
}

// The devices a process's files belong to, as "0 npu0 0000:51:00.0" and as JSON.
static std::pair<std::vector<std::string>, Json> devices_of(const Holder& holder,
                                                            const std::vector<smi::Device>& devices) {
    std::vector<std::string> texts;
    Json json = Json::array();
    std::vector<std::size_t> seen;
    for (const auto& file : holder.files) {
        const auto node = node_of(file);
        // Picks the first device whose dev_node_index equals the file's node; a file matching no
        // listed device adds nothing.
        const auto it = std::ranges::find_if(devices, [&](const smi::Device& d) { return node == d.dev_node_index; });
        if (it == devices.end()) continue;
        const std::size_t index = std::size_t(it - devices.begin());
        // Several files of one device, such as npu3 and npu3dmar, name that device once.
        if (std::ranges::find(seen, index) != seen.end()) continue;
        seen.push_back(index);
        texts.push_back(fmt::format("{} {} {}", index, it->device_name, smi::to_string(it->bdf)));
        json.push_back({{"index", index}, {"name", it->device_name}, {"bdf", smi::to_string(it->bdf)}});
    }
    return {texts, json};
}

static std::string hidden_note(std::size_t hidden) {
    return fmt::format("{} process{} of other users could not be inspected; run as root to see them.\n", hidden,
                       hidden == 1 ? "" : "es");
}

int run_processes(const ViewOptions& options) {
    // One deadline covers both the process scan and the device listing that follows it.
    const Deadline deadline = deadline_in(options.timeout_s);
    const auto scan = bounded(deadline, "reading the processes", scan_processes);
    if (!scan) return report(scan.error());
    // Unreadable devices only leave the device column empty.
    const auto devices = bounded(deadline, "reading the device list", smi::list_devices)
                             .value_or(std::vector<smi::Device>{});
    if (options.json) {
        Json doc = json_document();
        doc["processes"] = Json::array();
        for (const auto& holder : scan->holders) {
            doc["processes"].push_back({{"pid", holder.pid}, {"uid", holder.uid}, {"user", holder.user},
                                        {"command", holder.command}, {"device_files", holder.files},
                                        {"devices", devices_of(holder, devices).second}});
        }
        // Present in every JSON document, even when it is zero, unlike the note in the text
        // output.
        doc["uninspected_processes"] = scan->hidden;
        return print_json(doc) ? EXIT_OK : EXIT_FAILURE_OTHER;
    }
    std::string text;
    if (scan->holders.empty()) {
        text = "No process holds an accelerator device file open.\n";
    } else {
        // The header row goes through align_columns with the others, so its cells count towards
        // the column widths.
        std::vector<std::vector<std::string>> rows{{"PID", "User", "Devices", "Device files", "Command"}};
        for (const auto& holder : scan->holders) {
            const auto names = devices_of(holder, devices).first;
            rows.push_back({std::to_string(holder.pid), holder.user, fmt::format("{}", fmt::join(names, ", ")),
                            fmt::format("{}", fmt::join(holder.files, " ")), holder.command});
        }
        text = align_columns(rows);
    }
    // The note follows either the table or the no-holder message.
    if (scan->hidden) text += hidden_note(scan->hidden);
    return write_out(text) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

}  // namespace tarvina
