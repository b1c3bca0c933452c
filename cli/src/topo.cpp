// `topo`: how the devices are connected, and where each sits among the CPUs.
#include <fmt/format.h>

#include "cpu_set.hpp"
#include "output.hpp"
#include "views.hpp"

namespace tarvina {

static constexpr std::string_view LEGEND =
    "Legend:\n"
    "  Noc           the same PCI function\n"
    "  Bridge        behind a common PCI bridge (root port or switch)\n"
    "  Cpu           under the same CPU socket, no common bridge\n"
    "  Interconnect  under different CPU sockets\n"
    "  Unknown       the socket of either could not be read\n"
    "  P2P           yes when both devices have their peer-to-peer device files\n";

/// The CPUs a kernel CPU mask names, as ranges "16-23"; absent when the
/// mask is malformed.
static std::optional<std::string> cpu_list(std::string_view mask) {
    const auto cpus = parse_cpu_mask(mask);
    if (!cpus) return std::nullopt;
    // An empty but well-formed mask gives "none", which keeps it apart from a malformed one; a
    // malformed mask gives nullopt, shown as "N/A" or reported as a cpu_affinity_error.
    return cpus->empty() ? "none" : format_cpu_list(*cpus);
}

// A read error and a device with no socket both give null; print_topo_json adds cpu_socket_error
// only for the error.
static Json socket_json(const Result<std::optional<std::uint32_t>>& socket) {
    return socket && *socket ? Json(**socket) : Json(nullptr);
}

// Unlike the JSON, the text keeps the two apart: "N/A" when the socket could not be read, and
// "none" when it was read and there is none.
static std::string socket_text(const Result<std::optional<std::uint32_t>>& socket) {
    if (!socket) return "N/A";
    return *socket ? std::to_string(**socket) : "none";
}

static int print_topo_json(const TopologySample& topo) {
    Json doc = json_document();
    doc["devices"] = Json::array();
    doc["links"] = Json::array();
    for (std::size_t i = 0; i < topo.devices.size(); ++i) {
        const auto& d = topo.devices[i];
        Json device = {{"index", i}, {"name", d.device_name}, {"bdf", smi::to_string(d.bdf)},
                       {"numa_node", d.numa_node}, {"cpu_socket", socket_json(topo.sockets[i])}};
        // The diagonal entry, the device paired with itself, carries whether it has its own
        // peer-to-peer device files.
        device["p2p_interfaces"] = topo.peers[i][i].p2p_accessible;
        if (!topo.sockets[i]) device["cpu_socket_error"] = smi::to_string(topo.sockets[i].error());
        const auto& mask = topo.local_cpus[i];
        const auto cpus = mask ? cpu_list(*mask) : std::nullopt;
        device["cpu_affinity"] = cpus ? Json(*cpus) : Json(nullptr);
        if (!mask) device["cpu_affinity_error"] = smi::to_string(mask.error());
        else if (!cpus) device["cpu_affinity_error"] = "malformed CPU mask: " + *mask;
        doc["devices"].push_back(std::move(device));
        // Starting at i + 1 lists each unordered pair once and skips each device paired with
        // itself, so 4 devices give 6 links.
        for (std::size_t j = i + 1; j < topo.devices.size(); ++j) {
            const auto& peer = topo.peers[i][j];
            Json link = {{"a", i}, {"b", j}};
            link["link_type"] = peer.link_type ? Json(smi::to_string(*peer.link_type)) : Json(nullptr);
            if (!peer.link_type) link["link_type_error"] = smi::to_string(peer.link_type.error());
            link["p2p_accessible"] = peer.p2p_accessible;
            doc["links"].push_back(std::move(link));
        }
    }
    return print_json(doc) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

int run_topo(const ViewOptions& options) {
    const auto topo = bounded(deadline_in(options.timeout_s), "reading the topology", sample_topology);
    if (!topo) return report(topo.error());
    if (options.json) return print_topo_json(*topo);
    if (topo->devices.empty()) return write_out("No accelerators found.\n") ? EXIT_OK : EXIT_FAILURE_OTHER;

    // The heading row starts with an empty cell above the column that names each row's device.
    std::vector<std::vector<std::string>> rows{{""}};
    for (const auto& d : topo->devices) rows[0].push_back(d.device_name);
    for (const auto heading : {"P2P", "NUMA", "Socket", "CPU affinity"}) rows[0].emplace_back(heading);
    for (std::size_t i = 0; i < topo->devices.size(); ++i) {
        const auto& d = topo->devices[i];
        auto& row = rows.emplace_back();
        row.push_back(fmt::format("{} {} {}", i, d.device_name, smi::to_string(d.bdf)));
        // The text shows the full n by n matrix, diagonal included, while the JSON lists only
        // pairs with i < j; an unreadable link shows as N/A.
        for (const auto& peer : topo->peers[i])
            row.push_back(peer.link_type ? std::string(smi::to_string(*peer.link_type)) : "N/A");
        row.push_back(topo->peers[i][i].p2p_accessible ? "yes" : "no");
        row.push_back(std::to_string(d.numa_node));
        row.push_back(socket_text(topo->sockets[i]));
        const auto& mask = topo->local_cpus[i];
        // A missing mask and a malformed one both show as N/A; only the JSON tells them apart.
        row.push_back(mask ? cpu_list(*mask).value_or("N/A") : "N/A");
    }
    // The legend follows the table after a blank line and explains the link names the cells use.
    return write_out(align_columns(rows) + "\n" + std::string(LEGEND)) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

}  // namespace tarvina
