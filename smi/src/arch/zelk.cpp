#include "zelk.hpp"

#include <dirent.h>

#include <algorithm>
#include <span>

#include "../number.hpp"
#include "../text.hpp"

namespace smi {

static constexpr std::string_view MGMT_ROOT = "/sys/class/zelk_mgmt";
static constexpr std::string_view DEBUGFS_ROOT = "/sys/kernel/debug/zelk";

// Matches ^zelk!npu(\d+)mgmt$ (Unicode \d, $ the end of the text); the index
// must then be ASCII digits of at most 255.
std::optional<std::uint8_t> parse_mgmt_node_index(std::string_view name) {
    static constexpr std::string_view prefix = "zelk!npu", suffix = "mgmt";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t digits = decimal_digit_run(name);
    if (digits == 0 || name.substr(digits) != suffix) return std::nullopt;
    return parse_int<std::uint8_t>(name.substr(0, digits));
}

Path format_mgmt_path(std::uint8_t node) { return join(MGMT_ROOT, "zelk!npu" + std::to_string(node) + "mgmt"); }

Path format_debugfs_mgmt_path(std::uint8_t node) { return join(DEBUGFS_ROOT, "mgmt" + std::to_string(node)); }

std::string format_device_name(std::uint8_t node) { return "npu" + std::to_string(node); }

bool is_char_device(const DirEntry& entry) { return entry.type == DT_CHR; }

DevListing list_dev_root(std::string_view dev_root) {
    Path root(dev_root);
    auto entries = list_dir(root).value_or(std::vector<DirEntry>{});
    return make_dev_listing(std::move(root), std::move(entries));
}

DevListing make_dev_listing(Path dev_root, std::vector<DirEntry> entries) {
    DevListing listing{std::move(dev_root), std::move(entries), {}};
    // Names are matched as they stand: bytes that are not UTF-8 match no part
    // of the grammar, just as their replacement characters would not.
    for (std::size_t at = 0; at < listing.entries.size(); ++at)
        if (is_char_device(listing.entries[at]))
            if (const auto range = match_core_range(listing.entries[at].name))
                listing.device_files.emplace_back(*range, at);
    std::stable_sort(listing.device_files.begin(), listing.device_files.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return listing;
}

// The device files of `node` in a listing, sorted by range.
static std::span<const std::pair<DeviceCoreRange, std::size_t>> files_of_node(const DevListing& listing,
                                                                             std::uint8_t node) {
    const auto& files = listing.device_files;
    const auto first = std::partition_point(files.begin(), files.end(),
                                            [&](const auto& file) { return file.first.dev_node_index < node; });
    const auto last = std::partition_point(first, files.end(),
                                           [&](const auto& file) { return file.first.dev_node_index == node; });
    return {first, last};
}

std::set<std::uint8_t> get_dev_node_indices(const DevListing& listing) {
    std::set<std::uint8_t> nodes;
    for (const auto& [range, at] : listing.device_files) nodes.insert(nodes.end(), range.dev_node_index);
    return nodes;
}

// The node index of a core file's name "npu{node}pe{core}": the index must be
// written as the node's own name writes it, so "npu010pe1" belongs to no node.
static std::optional<std::uint8_t> core_file_node(std::string_view name) {
    if (!name.starts_with("npu")) return std::nullopt;
    name.remove_prefix(3);
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || (digits > 1 && name[0] == '0') || name.substr(digits, 2) != "pe") return std::nullopt;
    const auto node = parse_int<std::uint8_t>(name.substr(0, digits));
    if (!node || !parse_int<std::uint32_t>(name.substr(digits + 2))) return std::nullopt;
    return node;
}

CoreCounts get_core_counts(const DevListing& listing) {
    CoreCounts counts{};
    for (const auto& entry : listing.entries)
        if (const auto node = core_file_node(entry.name)) ++counts[*node];
    return counts;
}

CoreSet get_accessible_core_indices(const DevListing& listing, std::uint8_t node) {
    CoreSet cores;
    for (const auto& [range, at] : files_of_node(listing, node)) add(cores, range);
    return cores;
}

std::vector<std::pair<DeviceCoreRange, Path>> get_device_files(const DevListing& listing, std::uint8_t node) {
    std::vector<std::pair<DeviceCoreRange, Path>> files;
    for (const auto& [range, at] : files_of_node(listing, node))
        files.emplace_back(range, join(listing.dev_root, listing.entries[at].name));
    return files;
}

bool has_p2p_interfaces(const Path& dev_root, std::uint8_t node) {
    const std::string npu = "npu" + std::to_string(node);
    if (!exists(join(dev_root, npu + "dmar"))) return false;
    for (int channel = 0; channel < 8; ++channel)
        if (!exists(join(dev_root, npu + "ch" + std::to_string(channel) + "r"))) return false;
    return true;
}

const MgmtConfig MGMT_CONFIG = {
    .root = MGMT_ROOT,
    .busname_attr = "busname",
    .uuid_attr = "device_uuid",
    .serial_attr = "device_sn",
    .parse_mgmt_node_index = parse_mgmt_node_index,
    .format_mgmt_path = format_mgmt_path,
    .format_debugfs_mgmt_path = format_debugfs_mgmt_path,
    .format_device_name = format_device_name,
};

const DevfsOps DEVFS_OPS = {
    .list_dev_root = list_dev_root,
    .get_dev_node_indices = get_dev_node_indices,
    .get_core_counts = get_core_counts,
    .get_accessible_core_indices = get_accessible_core_indices,
    .get_device_files = get_device_files,
    .has_p2p_interfaces = has_p2p_interfaces,
};

const SysfsMgmtOps SYSFS_MGMT_OPS = {
    .read_firmware_version = read_firmware_version,
    .read_driver_version = read_driver_version,
    .read_major_minor = read_major_minor,
    .read_core_status = read_core_status,
    .read_core_frequency = read_core_frequency,
    .read_governor_profile = read_governor_profile,
    .write_governor_profile = write_governor_profile,
    .read_liveness = read_liveness,
    .read_throttle_reason = read_throttle_reason,
    .write_power_limit = write_power_limit,
    .read_performance_counter = read_performance_counter,
    .read_memory_usage = read_memory_usage,
};

const SysfsHwmonOps SYSFS_HWMON_OPS = {
    .read_device_temperature = read_device_temperature,
    .read_power_consumption = read_power_consumption,
    .read_power_limit = read_power_limit,
};

const MemoryDescription ZELK_MEMORY = {.dram_bytes = 51539607552, .reserved_bytes = 536870912, .pe_count = 8};
const MemoryDescription ZELK_PLUS_MEMORY = {.dram_bytes = 77309411328, .reserved_bytes = 536870912, .pe_count = 8};

// The two configurations differ only in their memory.
const ArchConfig ZELK_ARCH_CONFIG = {
    .dev_root = "/dev/zelk",
    .mgmt_config = &MGMT_CONFIG,
    .devfs_ops = &DEVFS_OPS,
    .sysfs_mgmt_ops = &SYSFS_MGMT_OPS,
    .hwmon_ops = &SYSFS_HWMON_OPS,
    .memory = &ZELK_MEMORY,
};
const ArchConfig ZELK_PLUS_ARCH_CONFIG = {
    .dev_root = "/dev/zelk",
    .mgmt_config = &MGMT_CONFIG,
    .devfs_ops = &DEVFS_OPS,
    .sysfs_mgmt_ops = &SYSFS_MGMT_OPS,
    .hwmon_ops = &SYSFS_HWMON_OPS,
    .memory = &ZELK_PLUS_MEMORY,
};

}  // namespace smi
