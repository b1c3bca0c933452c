#include "npu_scanner.hpp"

#include <algorithm>

#include "device_health.hpp"
#include "topology.hpp"

namespace tarvina {

static PluginDevice plugin_device(const DeviceSample& sample, const DeviceHealth& health) {
    PluginDevice device{.id = sample.device.uuid, .healthy = health.healthy(), .name = sample.device.device_name};
    if (sample.device.numa_node >= 0) device.numa_node = sample.device.numa_node;
    if (sample.device_files)
        for (const auto& file : *sample.device_files) device.files.push_back(file.path);
    return device;
}

smi::Result<std::vector<PluginDevice>> NpuScanner::scan(const Deadline& deadline) {
    const auto sample = TRY(sample_machine(readers_, {.deadline = deadline, .list_functions = true}));
    const auto health = TRY(health_of(sample));
    std::vector<PluginDevice> devices;
    for (const auto& device : sample.devices) {
        const auto checked = std::ranges::find_if(health, [&](const DeviceHealth& h) {
            return h.function.bdf == device.device.bdf;
        });
        if (checked == health.end()) continue;  // gone between listing and checking
        devices.push_back(plugin_device(device, *checked));
        known_[device.device.uuid] = device.device;
    }
    return devices;
}

// Closer links rank higher: Unknown 0 .. Noc 4.
static int link_rank(const smi::Result<smi::LinkType>& link) {
    return link ? int(*link) : 0;
}

Connections NpuScanner::connect(const std::vector<PluginDevice>& devices) {
    Connections connections(devices.size(), std::vector<Connection>(devices.size()));
    for (std::size_t a = 0; a < devices.size(); ++a) {
        const auto first = known_.find(devices[a].id);
        if (first == known_.end()) continue;
        for (std::size_t b = 0; b < devices.size(); ++b) {
            const auto second = known_.find(devices[b].id);
            if (a == b || second == known_.end()) continue;
            connections[a][b] = {link_rank(smi::device_to_device_link_type(first->second, second->second)),
                                 smi::p2p_accessible(first->second, second->second),
                                 devices[a].numa_node && devices[a].numa_node == devices[b].numa_node};
        }
    }
    return connections;
}

}  // namespace tarvina
