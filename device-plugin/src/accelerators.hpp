// What every scanner of this machine's accelerators shares: one health
// check of them all, and how the accelerators connect.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device_health.hpp"
#include "plugin_device.hpp"
#include "sample.hpp"

namespace tarvina {

/// An enumerated accelerator as one check found it.
struct CheckedAccelerator {
    DeviceSample sample;
    bool healthy = false;
};

/// Every enumerated accelerator with its health (as `tarvina-smi health`
/// defines it), from one sampling under `deadline`.
smi::Result<std::vector<CheckedAccelerator>> check_accelerators(Readers& readers, const Deadline& deadline);

/// The NUMA node, when the machine says one.
std::optional<std::int64_t> numa_node_of(const smi::Device& device);

/// How each plugin device connects to each other: as the accelerators
/// they are on (`on`, by plugin device ID) do.
Connections connect_accelerators(const std::vector<PluginDevice>& devices, const std::map<std::string, smi::Device>& on);

}  // namespace tarvina
