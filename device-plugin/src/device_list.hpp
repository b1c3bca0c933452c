// The device list the kubelet is told, kept between checks: a device once
// listed stays listed (unhealthy while the scanner does not find it), so
// that pods holding it see it fail rather than vanish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin_device.hpp"

namespace tarvina {

struct ListedDevices {
    std::vector<PluginDevice> devices;  // sorted by ID
    Connections connections;            // by position in `devices`
    std::uint64_t version = 0;          // changes whenever the kubelet would see a difference
};

/// The list after a scan: what the scan found, and every listed device it
/// did not find, unhealthy. A failed scan leaves every device unhealthy.
std::vector<PluginDevice> merge(const std::vector<PluginDevice>& listed,
                                const smi::Result<std::vector<PluginDevice>>& scan);

/// The list shared by the checking thread and the calls of the kubelet.
class DeviceList {
public:
    /// Takes a scan's result; true when the kubelet must be told.
    bool update(const smi::Result<std::vector<PluginDevice>>& scan, Scanner& scanner);
    std::shared_ptr<const ListedDevices> current() const;
    /// Waits until the version differs from `seen`, or `timeout` passes.
    void wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const ListedDevices> current_ = std::make_shared<ListedDevices>();
};

}  // namespace tarvina
