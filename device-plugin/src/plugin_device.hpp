// What the plugin offers the kubelet, whatever the kind of device: the
// shared server keeps and serves these, and a scanner per device kind says
// which exist now and how healthy they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "error.hpp"

namespace tarvina {

/// A device file that only a set of plugin devices together may have: an
/// accelerator's fused cores, or the whole accelerator.
struct SharedFile {
    std::string path;
    std::vector<std::string> needs;  // the IDs a container must hold, all of them

    bool operator==(const SharedFile&) const = default;
};

struct PluginDevice {
    std::string id;  // what the kubelet knows it by
    bool healthy = false;
    std::optional<std::int64_t> numa_node;
    std::string name;                // what a container's environment names it by: "npu0"
    std::vector<std::string> files;  // the device files a container needs
    std::vector<SharedFile> shared;  // further files, for a container holding what each needs

    /// Whether the kubelet would see a difference.
    bool listed_as(const PluginDevice& other) const {
        return id == other.id && healthy == other.healthy && numa_node == other.numa_node;
    }
};

/// How two devices are connected, each part better when larger and in
/// this order of weight: the link (0 Unknown .. 4 Noc); for two cores of one
/// accelerator, whether a fused-range file holds both and whether they are
/// neighbours; peer-to-peer between them, and a shared NUMA node.
struct Connection {
    int link = 0;
    bool fused = false;
    bool adjacent = false;
    bool p2p = false;
    bool same_numa = false;
};

/// Connections by position in a device list: [a][b].
using Connections = std::vector<std::vector<Connection>>;

class Scanner {
public:
    virtual ~Scanner() = default;
    /// The devices found now, each with its health; fails when the machine
    /// could not be looked at (or not by the deadline).
    virtual smi::Result<std::vector<PluginDevice>> scan(const Deadline& deadline) = 0;
    /// How each device is connected to each other; a device the scanner no
    /// longer knows is connected to nothing.
    virtual Connections connect(const std::vector<PluginDevice>& devices) = 0;
};

}  // namespace tarvina
