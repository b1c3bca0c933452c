// `cdi generate`: a Container Device Interface file of the accelerators, by
// which podman, Docker and containerd give a container a device's files:
// `--device tarvina.dev/npu=npu0`, `=<its UUID>` or `=all`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "atomic_file.hpp"
#include "output.hpp"
#include "views.hpp"

// Last: it defines major() and minor() as macros, which would rewrite the
// library's functions of those names.
#include <sys/sysmacros.h>

namespace tarvina {

static constexpr std::string_view KIND = "tarvina.dev/npu";

// The device's files with the numbers they have now: the numbers change
// with the driver, so they come from the files themselves.
static Result<Json> device_nodes(const DeviceSample& sample) {
    Json nodes = Json::array();
    for (const auto& file : TRY(sample.device_files)) {
        struct stat st {};
        if (stat(file.path.c_str(), &st) != 0) return std::unexpected(smi::SmiError::io_error(file.path, errno));
        if (!S_ISCHR(st.st_mode)) return std::unexpected(smi::SmiError::io_error(file.path, "not a character device"));
        nodes.push_back({{"path", file.path}, {"type", "c"}, {"major", major(st.st_rdev)}, {"minor", minor(st.st_rdev)}});
    }
    // A device without edits makes runtimes refuse the whole file.
    if (nodes.empty()) return std::unexpected(smi::SmiError::unexpected_value("no device files"));
    return nodes;
}

// Letters, digits, '-', '_' and '.', beginning and ending with a letter or
// a digit: the device names a CDI file may hold.
static bool valid_name(std::string_view name) {
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (name.empty() || !alnum(name.front()) || !alnum(name.back())) return false;
    return std::ranges::all_of(name, [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// The lowest version that has everything the file uses, so that older
// runtimes load it (a runtime refuses versions newer than it knows): device
// nodes with type and numbers are in the first released version, names
// that begin with a digit, as a UUID may, came with 0.5.0.
static std::string_view cdi_version(const Json& devices) {
    for (const auto& device : devices)
        if (std::isdigit((unsigned char)device["name"].get<std::string>().front())) return "0.5.0";
    return "0.3.0";
}

namespace {
struct Described {
    const smi::Device* device;
    Json nodes;
};
}  // namespace

// The CDI document of every device whose files can be read; null when
// there is none, since a document without devices is not a valid one.
static Json cdi_document(const MachineSample& sample) {
    std::vector<Described> described;
    for (const auto& device : sample.devices) {
        auto nodes = device_nodes(device);
        if (nodes) described.push_back({&device.device, std::move(*nodes)});
        else print_error(fmt::format("{}: left out: {}", device.device.device_name, smi::to_string(nodes.error())));
    }
    if (described.empty()) return nullptr;

    // A name two devices share would make the whole file ambiguous.
    std::map<std::string, int> uses{{"all", 1}};
    for (const auto& d : described) {
        ++uses[d.device->device_name];
        ++uses[d.device->uuid];
    }
    Json devices = Json::array(), all = Json::array();
    for (const auto& d : described) {
        for (const auto& name : {d.device->device_name, d.device->uuid}) {
            const char* unfit = !valid_name(name) ? "not a valid CDI device name"
                                : uses[name] > 1   ? "another device has that name too"
                                                   : nullptr;
            if (unfit)
                print_error(fmt::format("{}: not named \"{}\": {}", d.device->device_name, name, unfit));
            else
                devices.push_back({{"name", name}, {"containerEdits", {{"deviceNodes", d.nodes}}}});
        }
        all.insert(all.end(), d.nodes.begin(), d.nodes.end());
    }
    devices.push_back({{"name", "all"}, {"containerEdits", {{"deviceNodes", all}}}});
    return Json{{"cdiVersion", cdi_version(devices)}, {"kind", KIND}, {"devices", devices}};
}

// Without a device there is no document; one written earlier describes devices
// that are gone, and runtimes would trust it.
static int no_document(const std::optional<std::string>& output) {
    if (!output) {
        print_error("no accelerator to describe: no CDI file written");
        return EXIT_OK;
    }
    if (unlink(output->c_str()) != 0 && errno != ENOENT) return report(smi::SmiError::io_error(*output, errno));
    print_error(fmt::format("no accelerator to describe: no CDI file at {}", *output));
    return EXIT_OK;
}

int run_cdi_generate(const ViewOptions& options, const std::optional<std::string>& output) {
    Readers readers;
    const auto sample = sample_machine(readers, {.deadline = deadline_in(options.timeout_s)});
    if (!sample) return report(sample.error());
    const Json document = cdi_document(*sample);
    if (document.is_null()) return no_document(output);
    if (!output) return print_json(document) ? EXIT_OK : EXIT_FAILURE_OTHER;
    // JSON is YAML (1.2), so one text serves a .json and a .yaml file alike;
    // the command links no YAML library, whose loading would slow every start.
    if (const auto written = replace_file(*output, json_text(document)); !written) return report(written.error());
    return EXIT_OK;
}

}  // namespace tarvina
