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

// A listing being made: each entry is read as it comes, and the device files
// found are grouped by node at the end.
namespace {
struct ListingMaker {
    DevListing& listing;
    std::optional<std::uint8_t> only_node;
    std::string node_name;  // "npu{node}", for a listing of one node
    std::vector<DevListing::File> found;  // in the directory's order

    ListingMaker(DevListing& made, std::optional<std::uint8_t> node) : listing(made), only_node(node) {
        if (only_node) node_name = format_device_name(*only_node);
        // Room for a machine of several accelerators from the start.
        found.reserve(only_node ? 32 : 256);
        listing.names.reserve(only_node ? 256 : 2048);
    }

    // Whether a name may be one of the node's: it begins with the node's
    // name and no further digit, or its index has a leading zero.
    bool may_be_of_node(std::string_view name) const {
        const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
        if (name.starts_with(node_name) && (name.size() == node_name.size() || !is_digit(name[node_name.size()])))
            return true;
        return name.size() > 4 && name.starts_with("npu0") && is_digit(name[4]);
    }

    void add(std::string_view name, unsigned char type) {
        // A one-node listing passes over the other nodes' names at a glance.
        if (only_node && !may_be_of_node(name)) return;
        // Names are read as they stand: bytes that are not UTF-8 match no
        // part of the grammar, just as their replacement characters would not.
        const DevName read = read_dev_name(name);
        if (read.core_file_node) ++listing.core_counts[*read.core_file_node];
        if (read.range && type == DT_CHR && (!only_node || read.range->dev_node_index == *only_node)) {
            found.push_back({*read.range, listing.names.size(), name.size()});
            listing.names.append(name);
        }
    }

    // A counting sort by node index, which keeps the directory's order
    // within a node and costs one pass, whatever the number of nodes. A
    // listing of one node is in order as found.
    void finish() {
        auto& start = listing.node_start;
        if (only_node) {
            std::fill(start.begin() + *only_node + 1, start.end(), found.size());
            listing.files = std::move(found);
            return;
        }
        for (const auto& file : found) ++start[file.range.dev_node_index + 1];
        for (std::size_t node = 1; node < start.size(); ++node) start[node] += start[node - 1];
        listing.files.resize(found.size());
        auto next = start;
        for (const auto& file : found) listing.files[next[file.range.dev_node_index]++] = file;
    }
};
}  // namespace

DevListing list_dev_root(std::string_view dev_root, std::optional<std::uint8_t> node) {
    DevListing listing{.dev_root = Path(dev_root)};
    ListingMaker maker{listing, node};
    // An unlistable directory lists as empty.
    (void)for_each_dir_entry(listing.dev_root,
                             [&](std::string_view name, unsigned char type) { maker.add(name, type); });
    maker.finish();
    return listing;
}

DevListing make_dev_listing(Path dev_root, std::span<const DirEntry> entries, std::optional<std::uint8_t> node) {
    DevListing listing{.dev_root = std::move(dev_root)};
    ListingMaker maker{listing, node};
    for (const auto& entry : entries) maker.add(entry.name, entry.type);
    maker.finish();
    return listing;
}

static std::span<const DevListing::File> files_of_node(const DevListing& listing, std::uint8_t node) {
    return std::span(listing.files).subspan(listing.node_start[node],
                                             listing.node_start[node + 1] - listing.node_start[node]);
}

static std::string_view name_of(const DevListing& listing, const DevListing::File& file) {
    return std::string_view(listing.names).substr(file.name_at, file.name_size);
}

std::set<std::uint8_t> get_dev_node_indices(const DevListing& listing) {
    std::set<std::uint8_t> nodes;
    for (unsigned node = 0; node < 256; ++node)
        if (listing.node_start[node] < listing.node_start[node + 1]) nodes.insert(nodes.end(), node);
    return nodes;
}

CoreCounts get_core_counts(const DevListing& listing) { return listing.core_counts; }

CoreSet get_accessible_core_indices(const DevListing& listing, std::uint8_t node) {
    // Ranges added in order of their first core extend the set at its end.
    std::vector<DeviceCoreRange> ranges;
    for (const auto& file : files_of_node(listing, node)) ranges.push_back(file.range);
    std::sort(ranges.begin(), ranges.end());
    CoreSet cores;
    for (const auto& range : ranges) add(cores, range);
    return cores;
}

std::vector<std::pair<DeviceCoreRange, Path>> get_device_files(const DevListing& listing, std::uint8_t node) {
    std::vector<std::pair<DeviceCoreRange, Path>> files;
    for (const auto& file : files_of_node(listing, node))
        files.emplace_back(file.range, join(listing.dev_root, name_of(listing, file)));
    // Stable: names such as npu1pe01 and npu1pe1 share a range, and keep the directory's order.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
