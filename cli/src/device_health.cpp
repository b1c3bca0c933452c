/*
 * Derives each PCI function's health from one MachineSample. health_of matches each listed
 * function to a sampled device by BDF, and reasons_of collects reasons from the device's state,
 * its device files and any timed-out reading. A timeout is recognised by the shape of the error
 * timed_out builds, and only the first one in reading order is reported. check_health asks for the
 * functions to be listed, because health_of walks them.
 */
#include "device_health.hpp"

#include <algorithm>
#include <set>

namespace tarvina {

// A reading that did not come back by the deadline (see timed_out).
static bool is_timeout(const smi::SmiError& error) {
    // A zero code keeps io errors that carry a nonzero code from counting as timeouts.
    return error.kind == smi::SmiError::Kind::Io && error.source.code == 0 && error.source.text.starts_with("timed out");
}

// The first reading of the sample that timed out, as "timed out after 5 s
// (reading temperature)".
template <class T>
static void note_timeout(const Result<T>& reading, std::string& found) {
    // found is set only while empty, so the earliest timeout in call order wins.
    if (found.empty() && !reading && is_timeout(reading.error()))
        found = reading.error().source.text + " (" + reading.error().message + ")";
}

static std::string timeout_of(const DeviceSample& s) {
    std::string found;
    note_timeout(s.firmware_version, found);
    note_timeout(s.driver_version, found);
    note_timeout(s.major, found);
    note_timeout(s.minor, found);
    note_timeout(s.device_files, found);
    note_timeout(s.core_status, found);
    note_timeout(s.core_frequency_mhz, found);
    note_timeout(s.governor, found);
    note_timeout(s.throttle, found);
    note_timeout(s.temperature, found);
    note_timeout(s.power_watts, found);
    note_timeout(s.power_limit_mw, found);
    note_timeout(s.counters, found);
    note_timeout(s.memory, found);
    note_timeout(s.pcie, found);
    return found;
}

static std::string file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The device's own file and one file per core.
static bool device_files_present(const DeviceSample& s) {
    std::set<std::string> names;
    // Requires device_files to hold a value; reasons_of checks this before calling.
    for (const auto& file : *s.device_files) names.insert(file_name(file.path));
    // With dev_node_index 2 and core_num 2, the names "npu2", "npu2pe0" and "npu2pe1" must all
    // appear after the last slash of some path.
    const std::string own = "npu" + std::to_string(s.device.dev_node_index);
    if (!names.contains(own)) return false;
    for (std::uint32_t core = 0; core < s.device.core_num; ++core)
        if (!names.contains(own + "pe" + std::to_string(core))) return false;
    return true;
}

static std::vector<std::string> reasons_of(const DeviceSample& s) {
    std::vector<std::string> reasons;
    // A device without its driver gets this single reason, and its other readings are ignored.
    if (s.state == DeviceState::Disabled) return {"driver not bound"};
    const std::string timeout = timeout_of(s);
    // A device marked unresponsive because a reading timed out is reported through the timeout
    // reason instead of "not alive".
    if (s.state == DeviceState::Unresponsive && timeout.empty()) reasons.emplace_back("not alive");
    if (!s.device_files) {
        // A timed-out file listing is left to the timeout reason so it is not reported twice.
        if (!is_timeout(s.device_files.error())) reasons.push_back(smi::to_string(s.device_files.error()));
    } else if (!device_files_present(s)) {
        reasons.emplace_back("device files missing");
    }
    if (!timeout.empty()) reasons.push_back(timeout);
    return reasons;
}

Result<std::vector<DeviceHealth>> health_of(const MachineSample& sample) {
    std::vector<DeviceHealth> health;
    // Fails when the functions were not listed or the listing failed.
    for (const auto& function : TRY(sample.functions)) {
        const auto device = std::ranges::find_if(sample.devices, [&](const DeviceSample& d) {
            return d.device.bdf == function.bdf;
        });
        if (device == sample.devices.end()) {
            // A function with no sampled device has an empty name and uuid, and is either unbound
            // or simply not enumerated.
            const bool unbound = sample.disabled && std::ranges::any_of(*sample.disabled, [&](const smi::PciDevice& f) {
                return f.bdf == function.bdf;
            });
            health.push_back({function, "", "", {unbound ? "driver not bound" : "not enumerated"}});
            continue;
        }
        health.push_back({function, device->device.device_name, device->device.uuid, reasons_of(*device)});
    }
    // Sorting by BDF gives PCI address order whatever order the functions were listed in.
    std::ranges::sort(health, {}, [](const DeviceHealth& h) { return h.function.bdf; });
    return health;
}

Result<std::vector<DeviceHealth>> check_health(Readers& readers, const Deadline& deadline) {
    return health_of(TRY(sample_machine(readers, {.deadline = deadline, .list_functions = true})));
}

}  // namespace tarvina
