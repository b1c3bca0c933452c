/*
 * Keeps the device list that the checking thread updates and the kubelet's calls read. `merge`
 * combines a scan with the previous list, so a device once listed stays, unhealthy while the scan
 * lacks it. `update` builds a new snapshot from it, swaps it in under the mutex and wakes waiters
 * when the listing the kubelet sees changes. Readers take the snapshot through `current`, and
 * `wait_change` blocks on the version.
 */
#include "device_list.hpp"

#include <algorithm>

namespace tarvina {

std::vector<PluginDevice> merge(const std::vector<PluginDevice>& listed,
                                const smi::Result<std::vector<PluginDevice>>& scan) {
    // A failed scan starts empty, so every listed device is added back below as unhealthy.
    std::vector<PluginDevice> merged = scan ? *scan : std::vector<PluginDevice>{};
    for (const auto& device : listed) {
        if (std::ranges::any_of(merged, [&](const PluginDevice& d) { return d.id == device.id; })) continue;
        merged.push_back(device);
        merged.back().healthy = false;
    }
    // Sorted by ID, equal sets compare equal element by element, and connection positions stay
    // stable.
    std::ranges::sort(merged, {}, &PluginDevice::id);
    return merged;
}

static bool same_listing(const std::vector<PluginDevice>& a, const std::vector<PluginDevice>& b) {
    return std::ranges::equal(a, b, [](const PluginDevice& x, const PluginDevice& y) { return x.listed_as(y); });
}

// The same devices in the same places, their cores fused alike: their
// connections are the same.
static bool same_places(const std::vector<PluginDevice>& a, const std::vector<PluginDevice>& b) {
    return std::ranges::equal(a, b, [](const PluginDevice& x, const PluginDevice& y) {
        return x.id == y.id && x.numa_node == y.numa_node && x.shared == y.shared;
    });
}

bool DeviceList::update(const smi::Result<std::vector<PluginDevice>>& scan, Scanner& scanner) {
    const auto before = current();
    auto next = std::make_shared<ListedDevices>();
    next->devices = merge(before->devices, scan);
    // Version 0 is the initial empty list, so the first update always tells, even with nothing
    // found.
    const bool tell = before->version == 0 || !same_listing(before->devices, next->devices);
    // Reading how devices connect walks the PCI tree: only when the set changes.
    next->connections = same_places(before->devices, next->devices) && before->version != 0
                            ? before->connections
                            : scanner.connect(next->devices);
    // For example, version 3 with an unchanged listing stays 3, so a waiter that saw 3 keeps
    // waiting.
    next->version = before->version + (tell ? 1 : 0);
    {
        const std::lock_guard lock(mutex_);
        // Readers holding the old snapshot keep it alive through their shared_ptr; only the swap
        // needs the lock.
        current_ = std::move(next);
    }
    if (tell) changed_.notify_all();
    return tell;
}

std::shared_ptr<const ListedDevices> DeviceList::current() const {
    const std::lock_guard lock(mutex_);
    return current_;
}

void DeviceList::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups; on timeout it returns without saying whether the
    // version changed.
    changed_.wait_for(lock, timeout, [&] { return current_->version != seen; });
}

}  // namespace tarvina
