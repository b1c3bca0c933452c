/*
 * Samples the machine once, with PCI functions listed, and pairs each enumerated device with the
 * health verdict whose function has the same PCI address. For plugin devices, it also builds a
 * square matrix of link rank, peer-to-peer access and shared NUMA node, taken from the
 * accelerators each one sits on.
 */
#include "accelerators.hpp"

#include <algorithm>

#include "topology.hpp"

namespace tarvina {

smi::Result<std::vector<CheckedAccelerator>> check_accelerators(Readers& readers, const Deadline& deadline) {
    const auto sample = TRY(sample_machine(readers, {.deadline = deadline, .list_functions = true}));
    const auto health = TRY(health_of(sample));
    std::vector<CheckedAccelerator> checked;
    for (const auto& device : sample.devices) {
        const auto found = std::ranges::find_if(health, [&](const DeviceHealth& h) {
            return h.function.bdf == device.device.bdf;
        });
        // A device with no health entry for its address is left out of the result rather than
        // reported unhealthy.
        if (found != health.end()) checked.push_back({device, found->healthy()});
    }
    return checked;
}

std::optional<std::int64_t> numa_node_of(const smi::Device& device) {
    if (device.numa_node < 0) return std::nullopt;  // the kernel's -1: not known
    return device.numa_node;
}

// Closer links rank higher: Unknown 0 .. Noc 4.
static int link_rank(const smi::Result<smi::LinkType>& link) {
    return link ? int(*link) : 0;
}

Connections connect_accelerators(const std::vector<PluginDevice>& devices, const std::map<std::string, smi::Device>& on) {
    Connections connections(devices.size(), std::vector<Connection>(devices.size()));
    for (std::size_t a = 0; a < devices.size(); ++a) {
        const auto first = on.find(devices[a].id);
        for (std::size_t b = 0; b < devices.size() && first != on.end(); ++b) {
            const auto second = on.find(devices[b].id);
            if (a == b || second == on.end()) continue;
            connections[a][b] = {
                .link = link_rank(smi::device_to_device_link_type(first->second, second->second)),
                .p2p = smi::p2p_accessible(first->second, second->second),
                .same_numa = devices[a].numa_node && devices[a].numa_node == devices[b].numa_node};
        }
    }
    return connections;
}

}  // namespace tarvina
