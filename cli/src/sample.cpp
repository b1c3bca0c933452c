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

static DeviceState device_state(const smi::Device& device) {
    if (!smi::is_driver_bound(device.bdf)) return DeviceState::Disabled;
    return smi::liveness(device) ? DeviceState::Alive : DeviceState::Unresponsive;
}

DeviceSample sample_device(const smi::Device& device, std::size_t index, const smi::DevListing& listing) {
    return DeviceSample{
        .device = device,
        .index = index,
        .state = device_state(device),
        .firmware_version = smi::firmware_version(device),
        .driver_version = smi::driver_version(device),
        .major = smi::major(device),
        .minor = smi::minor(device),
        .device_files = smi::device_files(device, listing),
        .core_status = smi::core_status(device, listing),
        .core_frequency_mhz = smi::core_frequency(device, listing),
        .governor = smi::governor_profile(device),
        .throttle = smi::throttle_reason(device),
        .temperature = smi::device_temperature(device),
        .power_watts = smi::power_consumption(device),
        .power_limit_mw = smi::power_limit(device),
        .counters = smi::performance_counter(device, listing),
        .memory = smi::memory_usage(device, listing),
        .pcie = smi::pcie_info(device),
        .utilization_percent = std::unexpected(smi::SmiError::unexpected_value("utilization not measured")),
    };
}

Result<MachineSample> sample_machine() {
    MachineSample sample{.taken = monotonic_now()};
    const auto devices = TRY(smi::list_devices());
    // One listing of the device files serves every device of this refresh.
    const auto listing = smi::list_device_dir();
    sample.devices.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) sample.devices.push_back(sample_device(devices[i], i, listing));
    sample.disabled = smi::list_disabled_devices();
    if (sample.disabled) {
        // A listed device that lost its driver is shown as a device, once.
        std::erase_if(*sample.disabled, [&](const smi::PciDevice& function) {
            return std::ranges::any_of(devices, [&](const smi::Device& d) { return d.bdf == function.bdf; });
        });
    }
    return sample;
}

timespec add_seconds(timespec t, double seconds) {
    const double whole = std::floor(seconds);
    t.tv_sec += time_t(whole);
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

Result<CounterSnapshot> read_counters() {
    CounterSnapshot snapshot;
    const auto devices = TRY(smi::list_devices());
    const auto listing = smi::list_device_dir();
    for (const auto& device : devices) snapshot.emplace(device.bdf, smi::performance_counter(device, listing));
    return snapshot;
}

CounterSnapshot counters_of(const MachineSample& sample) {
    CounterSnapshot snapshot;
    for (const auto& device : sample.devices) snapshot.emplace(device.device.bdf, device.counters);
    return snapshot;
}

// The device's utilisation over the time between two counter readings.
static Result<double> utilization_between(const CounterMap& now, const CounterMap& before) {
    if (now.empty()) return 0.0;
    double sum = 0;
    for (const auto& [core, counter] : now) {
        const auto prev = before.find(core);
        // A core that was not accessible before has no baseline: idle over the interval.
        if (prev != before.end()) sum += smi::utilization_since(counter, prev->second);
    }
    return 100.0 * sum / double(now.size());
}

void measure_utilization(DeviceSample& device, const CounterSnapshot& earlier) {
    const auto before = earlier.find(device.device.bdf);
    if (before == earlier.end()) return;  // appeared since: no baseline yet
    if (!device.counters) device.utilization_percent = std::unexpected(device.counters.error());
    else if (!before->second) device.utilization_percent = std::unexpected(before->second.error());
    else device.utilization_percent = utilization_between(*device.counters, *before->second);
}

void measure_utilization(MachineSample& now, const CounterSnapshot& earlier) {
    for (auto& device : now.devices) measure_utilization(device, earlier);
}

void wait_seconds(double seconds) {
    const timespec deadline = add_seconds(monotonic_now(), seconds);
    while (!sleep_until(deadline)) {
    }
}

Result<MemoryTotals> memory_totals(const DeviceSample& sample) {
    MemoryTotals totals;
    for (const auto& [range, info] : TRY(sample.memory)) {
        totals.total_bytes += info.total_bytes;
        totals.used_bytes += info.in_use_bytes;
    }
    return totals;
}

Result<MachineSample> sample_with_utilization(double interval_s) {
    if (interval_s <= 0) return sample_machine();
    const auto baseline = TRY(read_counters());
    wait_seconds(interval_s);
    auto sample = TRY(sample_machine());
    measure_utilization(sample, baseline);
    return sample;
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
