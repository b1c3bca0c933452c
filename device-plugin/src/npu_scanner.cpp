#include "npu_scanner.hpp"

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

smi::Result<std::vector<PluginDevice>> CoreScanner::scan(const Deadline& deadline) {
    std::vector<PluginDevice> devices;
    for (const auto& [sample, healthy] : TRY(check_accelerators(readers_, deadline))) {
        // A device whose cores cannot be told now lists none: those listed stay, unhealthy.
        if (!sample.core_status) continue;
        const smi::Device& npu = sample.device;
        for (const auto& [core, status] : *sample.core_status) {
            const std::string name = npu.device_name + "pe" + std::to_string(core);
            auto& device = devices.emplace_back(PluginDevice{.id = npu.uuid + "-pe" + std::to_string(core),
                                                             .healthy = healthy,
                                                             .numa_node = numa_node_of(npu),
                                                             .name = name});
            for (const auto& file : sample.device_files ? *sample.device_files : std::vector<smi::DeviceFile>{})
                if (file_name(file.path) == name) device.files.push_back(file.path);
            on_[device.id] = npu;
        }
    }
    return devices;
}

}  // namespace tarvina
