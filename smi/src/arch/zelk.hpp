// The zelk family's conventions: one configuration per device ID, sharing
// everything but the memory description.
#pragma once

#include <span>

#include "../arch.hpp"

namespace smi {

std::optional<std::uint8_t> parse_mgmt_node_index(std::string_view name);
Path format_mgmt_path(std::uint8_t node);
Path format_debugfs_mgmt_path(std::uint8_t node);
std::string format_device_name(std::uint8_t node);

/// Whether the entry itself (a link not followed) is a character device.
bool is_char_device(const DirEntry& entry);

/// A listing of every node's device files and core counts, or of `node`'s
/// alone: a call on one device leaves the others' unread.
DevListing list_dev_root(std::string_view dev_root, std::optional<std::uint8_t> node = std::nullopt);
/// A listing of `entries`, as list_dev_root makes one of a directory.
DevListing make_dev_listing(Path dev_root, std::span<const DirEntry> entries,
                            std::optional<std::uint8_t> node = std::nullopt);
std::set<std::uint8_t> get_dev_node_indices(const DevListing& listing);
/// Per node, the entries named "npu{node}pe{core}" (the node index as
/// written without leading zeros, the core a 32-bit number), of any type.
CoreCounts get_core_counts(const DevListing& listing);
CoreSet get_accessible_core_indices(const DevListing& listing, std::uint8_t node);
std::vector<std::pair<DeviceCoreRange, Path>> get_device_files(const DevListing& listing, std::uint8_t node);
bool has_p2p_interfaces(const Path& dev_root, std::uint8_t node);

extern const MgmtConfig MGMT_CONFIG;
extern const DevfsOps DEVFS_OPS;
extern const SysfsMgmtOps SYSFS_MGMT_OPS;
extern const SysfsHwmonOps SYSFS_HWMON_OPS;
extern const MemoryDescription ZELK_MEMORY;
extern const MemoryDescription ZELK_PLUS_MEMORY;
extern const ArchConfig ZELK_ARCH_CONFIG;
extern const ArchConfig ZELK_PLUS_ARCH_CONFIG;

}  // namespace smi
