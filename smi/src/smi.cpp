/*
 * Discovers accelerator devices by matching the enumerated PCI functions against the management
 * nodes and device-file listings of each function's architecture configuration, then reading each
 * match's identity from sysfs. list_devices first builds lookups keyed by address and by device
 * ID. Each management configuration is read once and each device-file directory is listed once,
 * and then the functions are walked against these lookups. read_device fills one Device and drops
 * any function whose attributes fail. The other operations wrap PCI enumeration, a single address
 * lookup, the driver-bound filter and the driver version of the first device that reports one.
 */
#include "smi.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "arch/zelk.hpp"
#include "number.hpp"
#include "sysfs.hpp"

namespace smi {

// The device for one PCI function, if its identity can be read completely.
static std::optional<Device> read_device(const PciDevice& function, const MgmtInfo& node, const ArchConfig& config,
                                         std::uint32_t core_num) {
    const MgmtConfig& mgmt = *config.mgmt_config;
    auto uuid = read_sysfs_attr(join(node.path, mgmt.uuid_attr));
    // Any unreadable, empty or unparsable attribute below drops the whole device instead of giving
    // a partial record.
    if (!uuid) return std::nullopt;
    auto serial = read_sysfs_attr(join(node.path, mgmt.serial_attr));
    if (!serial) return std::nullopt;
    const auto numa_text = read_sysfs_attr(join(pci_function_dir(function.bdf), "numa_node"));
    if (!numa_text) return std::nullopt;
    const auto numa_node = parse_int<std::int32_t>(*numa_text);
    if (!numa_node) return std::nullopt;
    return Device{
        .device_name = mgmt.format_device_name(node.dev_node_index),
        .uuid = std::move(*uuid),
        .serial = std::move(*serial),
        .core_num = core_num,
        .numa_node = *numa_node,
        .dev_node_index = node.dev_node_index,
        .bdf = function.bdf,
        .device_id = function.device_id,
        .vendor_id = function.vendor_id,
    };
}

Result<std::vector<Device>> list_devices() {
    const auto functions = TRY(enumerate_tarvina_pci_devices());
    std::set<std::uint16_t> device_ids;
    for (const auto& function : functions) device_ids.insert(function.device_id);

    // Both configurations share one management configuration, read once;
    // where they differ, a later node for the same address replaces an
    // earlier one. Each device-file directory is listed once, for the served
    // nodes and every node's cores alike.
    std::unordered_map<Bdf, MgmtInfo> nodes;
    std::set<const MgmtConfig*> mgmt_configs_read;
    struct Served {
        std::set<std::uint8_t> nodes;
        CoreCounts core_counts;
    };
    std::map<std::string_view, Served> served_by_dev_root;
    // Pointers into served_by_dev_root stay valid because std::map never moves its elements on
    // insertion; device IDs that share a dev_root share one Served.
    std::map<std::uint16_t, const Served*> served;
    for (const auto device_id : device_ids) {
        const auto config = select_arch_config(device_id);
        if (!config) continue;
        // insert(...).second is true only the first time this management configuration is seen.
        if (mgmt_configs_read.insert((*config)->mgmt_config).second)
            for (auto& [bdf, node] : get_mgmt_root(**config)) nodes.insert_or_assign(bdf, std::move(node));
        // try_emplace default-constructs the entry only when the dev_root is new, and first_time
        // then triggers its single listing.
        const auto [known, first_time] = served_by_dev_root.try_emplace((*config)->dev_root);
        if (first_time) {
            const DevfsOps& devfs = *(*config)->devfs_ops;
            const DevListing listing = devfs.list_dev_root((*config)->dev_root, std::nullopt);
            known->second = {devfs.get_dev_node_indices(listing), devfs.get_core_counts(listing)};
        }
        served[device_id] = &known->second;
    }

    std::vector<Device> devices;
    for (const auto& function : functions) {
        const auto node = nodes.find(function.bdf);
        // A function with no management node for its address is not listed.
        if (node == nodes.end()) continue;
        const std::uint8_t index = node->second.dev_node_index;
        const auto served_here = served.find(function.device_id);
        // Also skipped when no configuration was selected for the device ID, or when the node
        // index has no device file in its directory.
        if (served_here == served.end() || !served_here->second->nodes.contains(index)) continue;
        const auto config = select_arch_config(function.device_id);
        if (!config) continue;
        if (auto device = read_device(function, node->second, **config, served_here->second->core_counts[index]))
            devices.push_back(std::move(*device));
    }
    // std::sort is not stable, so devices equal on all three keys come out in no fixed order.
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        return std::tie(a.vendor_id, a.device_id, a.dev_node_index) < std::tie(b.vendor_id, b.device_id, b.dev_node_index);
    });
    return devices;
}

Result<std::vector<PciDevice>> list_pci_devices() {
    auto devices = TRY(enumerate_tarvina_pci_devices());
    std::sort(devices.begin(), devices.end());
    return devices;
}

Result<PciDevice> get_pci_device(const Bdf& bdf) {
    // Parses the function's directory directly, so a function with no bound driver is still found;
    // any parse failure becomes device_not_found.
    if (auto device = parse_tarvina_pci_device(pci_function_dir(bdf), bdf)) return *device;
    return std::unexpected(SmiError::device_not_found("PCI device " + to_string(bdf) + " not found"));
}

Result<std::vector<PciDevice>> list_disabled_devices() {
    auto devices = TRY(list_pci_devices());
    std::erase_if(devices, [](const PciDevice& device) { return is_driver_bound(device.bdf); });
    return devices;
}

Result<VersionInfo> driver_info() {
    // A failure to list devices propagates; devices with no readable version are passed over, and
    // an empty list ends in device_not_found.
    for (const auto& device : TRY(list_devices()))
        if (auto version = driver_version(device)) return version;
    return std::unexpected(SmiError::device_not_found("no available device to read driver version"));
}

DevListing list_device_dir() {
    // Only the Zelk configuration's dev_root is listed.
    return ZELK_ARCH_CONFIG.devfs_ops->list_dev_root(ZELK_ARCH_CONFIG.dev_root, std::nullopt);
}

}  // namespace smi
