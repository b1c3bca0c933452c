/*
 * Implements the device-level queries by picking the device's architecture configuration and
 * calling through its operation tables. Every query except product_name first goes through
 * checked_config, which requires the driver to be bound. After that a query reads the node's
 * management directory, the debugfs management directory (power limit) or the PCI function's hwmon
 * directory. Per-core results are cut down to the cores covered by the device's files in the
 * device-file directory. The overloads that take a DevListing reuse the caller's listing of that
 * directory instead of listing it again.
 */
#include "device.hpp"

#include "sysfs.hpp"

namespace smi {

// Decided by device_id alone, with no driver check and no configuration: 1 is "ZELK", 2 is
// "ZELK+", and any other ID is "Unknown".
std::string_view product_name(const Device& device) {
    switch (device.device_id) {
    case 1: return "ZELK";
    case 2: return "ZELK+";
    default: return "Unknown";
    }
}

// The binding check comes first, so an unbound device reports device_not_available even when its
// ID is unknown. Otherwise the result is whatever select_arch_config gives, which may be
// UnknownArch.
Result<const ArchConfig*> checked_config(const Device& device) {
    if (!is_driver_bound(device.bdf)) return std::unexpected(SmiError::device_not_available(to_string(device.bdf)));
    return select_arch_config(device.device_id);
}

// `use` applied to the listing of the configuration's device-file directory:
// the caller's when it lists that directory, otherwise one of the device's
// files taken now.
template <class Use>
static auto with_listing(const Device& device, const ArchConfig& config, const DevListing* taken, Use use) {
    // A taken listing is used only if it is of this configuration's directory, since another
    // directory's files would give wrong cores. The fresh listing passes dev_node_index, so only
    // this node's files are read.
    if (taken && taken->dev_root == config.dev_root) return use(*taken);
    return use(config.devfs_ops->list_dev_root(config.dev_root, device.dev_node_index));
}

// The files come back in the order the configuration's get_device_files gives them, converted to
// DeviceFile.
static Result<std::vector<DeviceFile>> device_files(const Device& device, const DevListing* taken) {
    const ArchConfig* config = TRY(checked_config(device));
    return with_listing(device, *config, taken, [&](const DevListing& listing) {
        std::vector<DeviceFile> files;
        // The range-for keeps the returned vector alive through the loop, so each path can be
        // moved out of it rather than copied.
        for (auto& [range, path] : config->devfs_ops->get_device_files(listing, device.dev_node_index))
            files.push_back({range, std::move(path)});
        return files;
    });
}

Result<std::vector<DeviceFile>> device_files(const Device& device) { return device_files(device, nullptr); }

Result<std::vector<DeviceFile>> device_files(const Device& device, const DevListing& listing) {
    return device_files(device, &listing);
}

// The node's management directory, after the guard and the configuration
// selection, and the configuration that reads it.
namespace {
struct MgmtNode {
    const ArchConfig* config;
    Path path;
};
}  // namespace

static Result<MgmtNode> mgmt_node(const Device& device) {
    const ArchConfig* config = TRY(checked_config(device));
    // Only formats the path from the node index. Whether the directory exists is left to the
    // reader that uses it.
    return MgmtNode{config, config->mgmt_config->format_mgmt_path(device.dev_node_index)};
}

// What the configuration's management reader `read` gives for the node.
template <class T>
static Result<T> read_mgmt(const Device& device, Result<T> (*SysfsMgmtOps::*read)(const Path&)) {
    // `read` is a pointer to a member of SysfsMgmtOps, such as
    // &SysfsMgmtOps::read_firmware_version. `->*` takes that function pointer from the selected
    // configuration's table, and the call then passes it the node's path.
    const auto node = TRY(mgmt_node(device));
    return (node.config->sysfs_mgmt_ops->*read)(node.path);
}

// The cores that the device's files cover.
static CoreSet accessible_cores(const Device& device, const ArchConfig& config, const DevListing* taken) {
    return with_listing(device, config, taken, [&](const DevListing& listing) {
        return config.devfs_ops->get_accessible_core_indices(listing, device.dev_node_index);
    });
}

// The entries of a per-core map whose cores are in `cores`.
template <class V>
static std::map<std::uint32_t, V> accessible_only(const CoreSet& cores, std::map<std::uint32_t, V> entries) {
    // The map is taken by value, so callers move their reading in. For example, accessible cores
    // {0,1,2,3} and entries for cores 0–7 leave only 0–3.
    std::erase_if(entries, [&](const auto& entry) { return !contains(cores, entry.first); });
    return entries;
}

bool liveness(const Device& device) {
    const auto node = mgmt_node(device);
    // Never reports an error: an unbound driver, an unknown ID and a false reading all give false.
    return node && node->config->sysfs_mgmt_ops->read_liveness(node->path);
}

// The core status with the cores it holds restricted to the accessible ones,
// and those cores.
namespace {
struct CoreStatusReading {
    CoreStatusMap statuses;
    CoreSet accessible;
};
}  // namespace

static Result<CoreStatusReading> read_accessible_core_status(const Device& device, const DevListing* taken) {
    const auto node = TRY(mgmt_node(device));
    auto statuses = TRY(node.config->sysfs_mgmt_ops->read_core_status(node.path));
    // The accessible cores are found only after the status read succeeds, so a failed read lists
    // nothing.
    auto accessible = accessible_cores(device, *node.config, taken);
    // A braced initialiser evaluates left to right, so accessible_only reads `accessible` before
    // the second member moves from it.
    return CoreStatusReading{accessible_only(accessible, std::move(statuses)), std::move(accessible)};
}

Result<CoreStatusMap> core_status(const Device& device) {
    // TRY returns the error, or else unwraps the reading, keeping only the filtered statuses.
    return TRY(read_accessible_core_status(device, nullptr)).statuses;
}

Result<CoreStatusMap> core_status(const Device& device, const DevListing& listing) {
    return TRY(read_accessible_core_status(device, &listing)).statuses;
}

Result<std::uint16_t> major(const Device& device) {
    // major and minor each read the major/minor attribute afresh, so asking for both reads it
    // twice.
    return TRY(read_mgmt(device, &SysfsMgmtOps::read_major_minor)).first;
}

Result<std::uint16_t> minor(const Device& device) {
    return TRY(read_mgmt(device, &SysfsMgmtOps::read_major_minor)).second;
}

Result<VersionInfo> firmware_version(const Device& device) {
    return read_mgmt(device, &SysfsMgmtOps::read_firmware_version);
}

Result<VersionInfo> driver_version(const Device& device) { return read_mgmt(device, &SysfsMgmtOps::read_driver_version); }

static Result<FrequencyTable> core_frequency(const Device& device, const DevListing* taken) {
    const auto node = TRY(mgmt_node(device));
    auto table = TRY(node.config->sysfs_mgmt_ops->read_core_frequency(node.path));
    return accessible_only(accessible_cores(device, *node.config, taken), std::move(table));
}

Result<FrequencyTable> core_frequency(const Device& device) { return core_frequency(device, nullptr); }

Result<FrequencyTable> core_frequency(const Device& device, const DevListing& listing) {
    return core_frequency(device, &listing);
}

Result<FrequencyTable> tcp_frequency(const Device& device) {
    auto table = TRY(core_frequency(device));
    // Halves each accessible core's frequency by a right shift, rounding down: 1000 becomes 500,
    // and 1001 also becomes 500.
    for (auto& [core, megahertz] : table) megahertz >>= 1;
    return table;
}

Result<GovernorProfile> governor_profile(const Device& device) {
    return read_mgmt(device, &SysfsMgmtOps::read_governor_profile);
}

Result<void> set_governor_profile(const Device& device, GovernorProfile profile) {
    const auto node = TRY(mgmt_node(device));
    return node.config->sysfs_mgmt_ops->write_governor_profile(node.path, profile);
}

Result<void> set_power_limit(const Device& device, std::uint32_t milliwatts) {
    const ArchConfig* config = TRY(checked_config(device));
    // The limit is written under the debugfs management directory, for example node 3 with the
    // zelk configuration gives /sys/kernel/debug/zelk/mgmt3. power_limit instead reads it from
    // hwmon.
    const Path debug_dir = config->mgmt_config->format_debugfs_mgmt_path(device.dev_node_index);
    return config->sysfs_mgmt_ops->write_power_limit(debug_dir, milliwatts);
}

Result<std::vector<ThrottleReason>> throttle_reason(const Device& device) {
    return read_mgmt(device, &SysfsMgmtOps::read_throttle_reason);
}

// The per-core readings first take the core status, which applies the guard
// itself, and then the guard again for their own reads: the driver may have
// been unbound in between. One listing serves both.
namespace {
struct PeReading {
    CoreStatusReading cores;
    MgmtNode node;
};
}  // namespace

static Result<PeReading> pe_reading(const Device& device, const DevListing* taken) {
    auto cores = TRY(read_accessible_core_status(device, taken));
    auto node = TRY(mgmt_node(device));
    // The PeReading carries both the filtered statuses with their accessible cores and the
    // management node, so the per-core readers get everything from one call.
    return PeReading{std::move(cores), std::move(node)};
}

static Result<std::map<std::uint32_t, PePerformanceCounter>> performance_counter(const Device& device,
                                                                                 const DevListing* taken) {
    const auto pe = TRY(pe_reading(device, taken));
    return pe.node.config->sysfs_mgmt_ops->read_performance_counter(pe.node.path, pe.cores.accessible,
                                                                    pe.cores.statuses);
}

Result<std::map<std::uint32_t, PePerformanceCounter>> performance_counter(const Device& device) {
    return performance_counter(device, nullptr);
}

Result<std::map<std::uint32_t, PePerformanceCounter>> performance_counter(const Device& device,
                                                                          const DevListing& listing) {
    return performance_counter(device, &listing);
}

static Result<std::map<DeviceCoreRange, MemoryInfo>> memory_usage(const Device& device, const DevListing* taken) {
    const auto pe = TRY(pe_reading(device, taken));
    // The configuration's memory description is passed along, so ZELK and ZELK+ devices differ
    // here and nowhere else.
    return pe.node.config->sysfs_mgmt_ops->read_memory_usage(pe.node.path, pe.cores.accessible, pe.cores.statuses,
                                                             *pe.node.config->memory);
}

Result<std::map<DeviceCoreRange, MemoryInfo>> memory_usage(const Device& device) {
    return memory_usage(device, nullptr);
}

Result<std::map<DeviceCoreRange, MemoryInfo>> memory_usage(const Device& device, const DevListing& listing) {
    return memory_usage(device, &listing);
}

Result<Hwmon> resolve_hwmon(const Device& device) {
    const ArchConfig* config = TRY(checked_config(device));
    // hwmon lives under the PCI function's directory, not under the management node.
    const Path dir = join(pci_function_dir(device.bdf), "hwmon");
    const auto entries = TRY(list_dir(dir));
    // An empty hwmon directory is an io_error naming that directory. Otherwise the first entry
    // list_dir returns is taken.
    if (entries.empty()) return std::unexpected(SmiError::io_error(dir, "no hwmon directory found"));
    return Hwmon{config, join(dir, entries.front().name)};
}

// What the configuration's hardware-monitor reader `read` gives, the
// directory being resolved again on every call.
template <class T>
static Result<T> read_hwmon(const Device& device, Result<T> (*SysfsHwmonOps::*read)(const Path&)) {
    // Every hwmon read resolves and lists the directory again, so a temperature and a power
    // reading cost one listing each.
    const auto hwmon = TRY(resolve_hwmon(device));
    return (hwmon.config->hwmon_ops->*read)(hwmon.path);
}

Result<DeviceTemperature> device_temperature(const Device& device) {
    return read_hwmon(device, &SysfsHwmonOps::read_device_temperature);
}

Result<double> power_consumption(const Device& device) {
    return read_hwmon(device, &SysfsHwmonOps::read_power_consumption);
}

// Milliwatts as the hwmon reader reports them, while power_consumption gives watts.
Result<std::uint32_t> power_limit(const Device& device) { return read_hwmon(device, &SysfsHwmonOps::read_power_limit); }

}  // namespace smi
