#include "npu_scanner.hpp"

#include <algorithm>
#include <iterator>

namespace tarvina {

smi::Result<std::vector<PluginDevice>> NpuScanner::scan(const Deadline& deadline) {
    std::vector<PluginDevice> devices;
    for (const auto& [sample, healthy] : TRY(check_accelerators(readers_, deadline))) {
        const smi::Device& npu = sample.device;
        auto& device = devices.emplace_back(PluginDevice{
            .id = npu.uuid, .healthy = healthy, .numa_node = numa_node_of(npu), .name = npu.device_name});
        if (sample.device_files)
            for (const auto& file : *sample.device_files) device.files.push_back(file.path);
        on_[npu.uuid] = npu;
    }
    return devices;
}

static std::string file_name(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

static std::string core_id(const smi::Device& npu, std::uint32_t core) {
    return npu.uuid + "-pe" + std::to_string(core);
}

// The files of more than one core, each with the cores it needs: a fused
// range needs every core in it, the accelerator's own file every core it
// has. The own file reaches every core, so a container holding only some
// of them must not get it; holding all, it has the whole accelerator. A
// range reaching a core that is not listed is left out: no container can
// hold it whole.
static std::vector<SharedFile> shared_files(const smi::Device& npu, const std::vector<smi::DeviceFile>& files,
                                            const smi::CoreStatusMap& cores, std::vector<smi::DeviceCoreRange>& fused) {
    std::vector<SharedFile> shared;
    for (const auto& file : files) {
        const auto& range = file.core_range;
        SharedFile out{.path = file.path};
        if (file_name(file.path) == npu.device_name) {
            for (const auto& [core, status] : cores) out.needs.push_back(core_id(npu, core));
        } else if (range.start_core < range.end_core) {
            const auto first = cores.lower_bound(range.start_core);
            const auto last = cores.upper_bound(range.end_core);
            if (std::uint64_t(std::distance(first, last)) != smi::core_count(range)) continue;
            for (auto it = first; it != last; ++it) out.needs.push_back(core_id(npu, it->first));
            fused.push_back(range);
        } else {
            continue;  // one core's own file
        }
        shared.push_back(std::move(out));
    }
    return shared;
}

smi::Result<std::vector<PluginDevice>> CoreScanner::scan(const Deadline& deadline) {
    std::vector<PluginDevice> devices;
    for (const auto& [sample, healthy] : TRY(check_accelerators(readers_, deadline))) {
        // A device whose cores cannot be told now lists none: those listed stay, unhealthy.
        if (!sample.core_status) continue;
        const smi::Device& npu = sample.device;
        const auto files = sample.device_files ? *sample.device_files : std::vector<smi::DeviceFile>{};
        std::vector<smi::DeviceCoreRange> fused;
        const auto shared = shared_files(npu, files, *sample.core_status, fused);
        for (const auto& [core, status] : *sample.core_status) {
            const std::string name = npu.device_name + "pe" + std::to_string(core);
            auto& device = devices.emplace_back(PluginDevice{.id = core_id(npu, core),
                                                             .healthy = healthy,
                                                             .numa_node = numa_node_of(npu),
                                                             .name = name,
                                                             .shared = shared});
            for (const auto& file : files)
                if (file_name(file.path) == name) device.files.push_back(file.path);
            on_[device.id] = npu;
            places_[device.id] = {core, fused};
        }
    }
    return devices;
}

static bool covers(const smi::DeviceCoreRange& range, std::uint32_t core) {
    return range.start_core <= core && core <= range.end_core;
}

Connections CoreScanner::connect(const std::vector<PluginDevice>& devices) {
    Connections connections = connect_accelerators(devices, on_);
    for (std::size_t a = 0; a < devices.size(); ++a)
        for (std::size_t b = 0; b < devices.size(); ++b) {
            const auto first = places_.find(devices[a].id);
            const auto second = places_.find(devices[b].id);
            if (a == b || first == places_.end() || second == places_.end()) continue;
            if (on_.at(devices[a].id).uuid != on_.at(devices[b].id).uuid) continue;
            const std::uint32_t x = first->second.core, y = second->second.core;
            connections[a][b].adjacent = x + 1 == y || y + 1 == x;
            connections[a][b].fused = std::ranges::any_of(first->second.fused, [&](const smi::DeviceCoreRange& r) {
                return covers(r, x) && covers(r, y);
            });
        }
    return connections;
}

}  // namespace tarvina
