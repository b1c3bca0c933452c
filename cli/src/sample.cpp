/*
 * Implements the helpers around sampling: monotonic-clock arithmetic and sleeps used between
 * readings, utilisation from two counter snapshots keyed by PCI address, memory totals and the
 * topology sample. A utilisation measurement depends on call order: counters_of on the earlier
 * MachineSample, then measure_utilization on the later one; a device absent from the earlier
 * snapshot keeps whatever utilization_percent it had.
 */
#include "sample.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "sysfs.hpp"

namespace tarvina {

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

std::string_view to_string(smi::GovernorProfile profile) {
    return profile == smi::GovernorProfile::Performance ? "performance" : "powersave";
}

timespec add_seconds(timespec t, double seconds) {
    const double whole = std::floor(seconds);
    t.tv_sec += time_t(whole);
    // The fraction is below one second, so at most one carry is needed: tv_nsec 800000000 plus 0.5
    // s gives 1300000000, which becomes one more second and 300000000.
    t.tv_nsec += long((seconds - whole) * 1e9);
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

bool sleep_until(const timespec& deadline) {
    // clock_nanosleep returns the error number rather than setting errno.
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != EINTR;
}

CounterSnapshot counters_of(const MachineSample& sample) {
    CounterSnapshot snapshot;
    for (const auto& device : sample.devices) snapshot.emplace(device.device.bdf, device.counters);
    return snapshot;
}

// The device's utilisation over the time between two counter readings.
static Result<double> utilization_between(const CounterMap& now, const CounterMap& before) {
    // A device with no cores reports 0% rather than dividing by zero.
    if (now.empty()) return 0.0;
    double sum = 0;
    for (const auto& [core, counter] : now) {
        const auto prev = before.find(core);
        // A core that was not accessible before has no baseline: idle over the interval.
        if (prev != before.end()) sum += smi::utilization_since(counter, prev->second);
    }
    // Divides by every core in `now`, so cores that had no earlier reading lower the average as if
    // idle.
    return 100.0 * sum / double(now.size());
}

void measure_utilization(DeviceSample& device, const CounterSnapshot& earlier) {
    const auto before = earlier.find(device.device.bdf);
    if (before == earlier.end()) return;  // appeared since: no baseline yet
    // The error of the current reading takes precedence over that of the earlier one.
    if (!device.counters) device.utilization_percent = std::unexpected(device.counters.error());
    else if (!before->second) device.utilization_percent = std::unexpected(before->second.error());
    else device.utilization_percent = utilization_between(*device.counters, *before->second);
}

void measure_utilization(MachineSample& now, const CounterSnapshot& earlier) {
    for (auto& device : now.devices) measure_utilization(device, earlier);
}

void wait_seconds(double seconds) {
    const timespec deadline = add_seconds(monotonic_now(), seconds);
    // Sleeping again to the same absolute deadline after each signal keeps the total wait at
    // `seconds`, with no drift.
    while (!sleep_until(deadline)) {
    }
}

Result<MemoryTotals> memory_totals(const DeviceSample& sample) {
    MemoryTotals totals;
    // TRY returns the memory reading's error when there is one, so no partial totals are produced.
    for (const auto& [range, info] : TRY(sample.memory)) {
        totals.total_bytes += info.total_bytes;
        totals.used_bytes += info.in_use_bytes;
    }
    return totals;
}

Result<TopologySample> sample_topology() {
    TopologySample sample{.devices = TRY(smi::list_devices())};
    const auto& devices = sample.devices;
    for (const auto& device : devices) {
        sample.sockets.push_back(smi::pci_device_socket(device.bdf));
        sample.local_cpus.push_back(smi::read_sysfs_attr(smi::join(smi::pci_function_dir(device.bdf), "local_cpus")));
        auto& row = sample.peers.emplace_back();
        for (const auto& other : devices)
            row.push_back({smi::device_to_device_link_type(device, other), smi::p2p_accessible(device, other)});
    }
    return sample;
}

}  // namespace tarvina
