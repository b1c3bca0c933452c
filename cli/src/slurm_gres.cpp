// `slurm gres-conf`: this node's gres.conf lines, one per accelerator, and
// in a comment the Gres= of the node's line in slurm.conf. slurmd numbers a
// node's GRES in the order of the lines, except that it gathers the lines of
// each type where the type first appears; so the lines come in PCI address
// order within each type, and the types in the order of their first device,
// which slurmd keeps, and which `Links=` must follow.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cpu_set.hpp"
#include "output.hpp"
#include "slurm_cores.hpp"
#include "sysfs.hpp"
#include "views.hpp"

namespace tarvina {

namespace {
struct Gathered {
    TopologySample topology;
    Result<SlurmCores> cores;
    std::vector<Result<std::string>> files;  // the whole-device file, by device
};
}  // namespace

// A GRES type holds no ':' or ',' (they separate a request's parts), and
// users type it: the product name in lower case, '+' spelled out, anything
// else that is not a letter or a digit as '_'. "ZELK+" is "zelk_plus".
static std::string gres_type(std::string_view product) {
    std::string type;
    for (const char c : product) {
        if (c >= 'A' && c <= 'Z') type += char(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) type += c;
        else type += c == '+' ? "_plus" : "_";
    }
    return type;
}

// How well two devices are connected, for `Links=`: the closer their link,
// the higher, and any pair that can transfer peer to peer above every pair
// that cannot. 0 is a link of unknown kind.
static int link_value(const PeerSample& peer) {
    const int closeness = peer.link_type ? int(*peer.link_type) : 0;  // Unknown 0 .. Bridge 3
    return closeness + (peer.p2p_accessible ? 4 : 0);
}

// The device's own file, which slurmd must be able to stat: it gives up on
// the whole gres.conf over one that is missing.
static Result<std::string> device_file(const smi::Device& device) {
    const auto* config = TRY(smi::select_arch_config(device.device_id));
    auto path = smi::join(config->dev_root, device.device_name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::unexpected(smi::SmiError::io_error(path, errno));
    if (!S_ISCHR(st.st_mode)) return std::unexpected(smi::SmiError::io_error(path, "not a character device"));
    return path;
}

static Result<Gathered> gather() {
    Gathered gathered{.topology = TRY(sample_topology()), .cores = read_slurm_cores(), .files = {}};
    for (const auto& device : gathered.topology.devices) gathered.files.push_back(device_file(device));
    return gathered;
}

static std::string cores_field(const Gathered& g, std::size_t i) {
    const auto& mask = g.topology.local_cpus[i];
    const auto cpus = mask ? parse_cpu_mask(*mask) : std::nullopt;
    const auto& device = g.topology.devices[i];
    if (!cpus) {
        print_error(fmt::format("{}: no Cores=: {}", device.device_name,
                                mask ? "malformed CPU mask: " + *mask : smi::to_string(mask.error())));
        return "";
    }
    const auto cores = slurm_cores_of(*g.cores, *cpus);
    if (cores.empty()) {
        print_error(fmt::format("{}: no Cores=: its CPUs are all offline", device.device_name));
        return "";
    }
    return " Cores=" + format_cpu_list(cores);
}

int run_slurm_gres_conf(const ViewOptions& options, std::string_view name) {
    const auto gathered = bounded(deadline_in(options.timeout_s), "reading the topology", gather);
    if (!gathered) return report(gathered.error());
    const auto& devices = gathered->topology.devices;

    std::vector<std::size_t> listed;  // the devices that go into the file
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (gathered->files[i]) listed.push_back(i);
        else print_error(fmt::format("{}: left out: {}", devices[i].device_name, smi::to_string(gathered->files[i].error())));
    }
    if (listed.empty()) {
        print_error("no accelerator to describe: no gres.conf lines");
        return EXIT_OK;
    }
    if (!gathered->cores) print_error("no Cores=: " + smi::to_string(gathered->cores.error()));
    else if (!gathered->cores->offline.empty())
        print_error(fmt::format("CPUs {} are offline: Cores= may not be Slurm's numbering until they are online",
                                format_cpu_list(gathered->cores->offline)));

    std::vector<std::string> types(devices.size());
    for (const auto i : listed) types[i] = gres_type(smi::product_name(devices[i]));
    std::ranges::sort(listed, {}, [&](std::size_t i) { return devices[i].bdf; });
    std::map<std::string, std::size_t> first_seen;
    for (const auto i : listed) first_seen.try_emplace(types[i], first_seen.size());
    std::ranges::stable_sort(listed, {}, [&](std::size_t i) { return first_seen[types[i]]; });

    // As gpu, the accelerators get Slurm's GPU options and SLURM_JOB_GPUS,
    // and must not get the variables that steer GPU libraries.
    const std::string_view flags = name == "gpu" ? " Flags=no_gpu_env" : "";
    std::vector<std::string> gres(first_seen.size());  // "npu:zelk:3", by type
    std::string lines;
    for (const auto i : listed) {
        const auto& type = types[i];
        const auto count = std::ranges::count(listed, type, [&](std::size_t j) { return types[j]; });
        gres[first_seen[type]] = fmt::format("{}:{}:{}", name, type, count);
        std::vector<int> links;
        for (const auto j : listed) links.push_back(i == j ? -1 : link_value(gathered->topology.peers[i][j]));
        lines += fmt::format("Name={}{} Type={} File={}{} Links={}\n", name, flags, type, *gathered->files[i],
                             gathered->cores ? cores_field(*gathered, i) : "", fmt::join(links, ","));
    }
    const auto header = fmt::format("# This node's line in slurm.conf takes Gres={} (and GresTypes={})\n",
                                    fmt::join(gres, ","), name);
    return write_out(header + lines) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

}  // namespace tarvina
