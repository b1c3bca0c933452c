/*
 * Turns one reading of the machine into Prometheus samples. read_machine samples the machine once
 * under the deadline and takes the PCI function list out of the sample. render_devices then writes
 * one up sample per function and the readings of each enumerated device. Each failed reading is
 * counted for its device and collected as a Failure for the log. sources_read tells the failure
 * log which sources this scrape covered, and render_exporter adds the exporter's own samples. A
 * failed reading leaves its samples out instead of showing a stale or zero value.
 */
#include "metrics.hpp"

#include <algorithm>
#include <array>

namespace tarvina {

// Families in the order a scrape lists them.
static constexpr Family DEVICE_UP{"tarvina_device_up", "gauge",
    "Whether the accelerator PCI function has a bound driver, is enumerated and reports itself alive (1) or not (0)."};
static constexpr Family DEVICE_INFO{"tarvina_device_info", "gauge",
    "Identity of an accelerator; always 1. A version that cannot be read is empty."};
static constexpr Family READ_ERRORS{"tarvina_read_errors", "gauge",
    "Readings of the device that failed in this scrape; their samples are left out."};
static constexpr Family TEMPERATURE{"tarvina_temperature_celsius", "gauge",
    "Temperature of the device's sensors in degrees Celsius."};
static constexpr Family POWER{"tarvina_power_watts", "gauge", "Power draw of the device in watts."};
static constexpr Family POWER_LIMIT{"tarvina_power_limit_watts", "gauge", "Power limit of the device in watts."};
static constexpr Family CORE_OCCUPIED{"tarvina_core_occupied", "gauge",
    "Whether the core is taken by a user (1) or free (0)."};
static constexpr Family CORE_CLOCK{"tarvina_core_clock_hertz", "gauge", "Clock frequency of the core in hertz."};
static constexpr Family CORE_CYCLES{"tarvina_core_cycles_total", "counter",
    "Cycles of an occupied core (its CycleCount)."};
static constexpr Family CORE_TASK_CYCLES{"tarvina_core_task_cycles_total", "counter",
    "Cycles an occupied core spent executing tasks (its TaskCycleCount)."};
static constexpr Family MEMORY_TOTAL{"tarvina_memory_total_bytes", "gauge",
    "Device memory of a group of fused cores in bytes."};
static constexpr Family MEMORY_USED{"tarvina_memory_used_bytes", "gauge",
    "Device memory in use by a group of fused cores in bytes."};
static constexpr Family THROTTLE{"tarvina_throttle_active", "gauge",
    "Whether the device lowers its clocks for the reason (1) or not (0); unknown stands for any other mask bit."};
static constexpr Family GOVERNOR{"tarvina_governor", "gauge",
    "The device's governor profile: 1 for the current one, 0 for the other."};
static constexpr Family LINK_SPEED{"tarvina_pcie_link_speed_transfers_per_second", "gauge",
    "Current PCIe link speed per lane in transfers per second."};
static constexpr Family LINK_MAX_SPEED{"tarvina_pcie_link_max_speed_transfers_per_second", "gauge",
    "Maximum PCIe link speed per lane in transfers per second."};
static constexpr Family LINK_WIDTH{"tarvina_pcie_link_width_lanes", "gauge", "Current PCIe link width in lanes."};
static constexpr Family LINK_MAX_WIDTH{"tarvina_pcie_link_max_width_lanes", "gauge",
    "Maximum PCIe link width in lanes."};

// The exporter's families come last, because main renders them after the devices.
static constexpr Family BUILD_INFO{"tarvina_exporter_build_info", "gauge",
    "Version of the exporter; always 1."};
static constexpr Family SCRAPE_DURATION{"tarvina_exporter_scrape_duration_seconds", "gauge",
    "Time this scrape took to read the machine, in seconds."};
static constexpr Family SCRAPE_ERROR{"tarvina_exporter_scrape_error", "gauge",
    "Whether the accelerators could not be listed in this scrape (1) or could (0)."};

// Label values of the throttle reasons, in mask-bit order, then the one for
// every bit without a name.
static constexpr std::array<std::string_view, 10> THROTTLE_LABELS = {
    "idle", "thermal_slowdown", "app_power_cap", "app_clock_cap", "hw_clock_cap",
    "hw_bus_limit", "hw_power_cap", "gov_clock_cap", "other", "unknown",
};
// Ties the label table to the enum: a Kind without a label, or a label too many, stops the build.
// A label's index is the Kind's numeric value.
static_assert(THROTTLE_LABELS.size() == std::size_t(smi::ThrottleReason::Kind::Unknown) + 1);

// When sampling fails, functions and machine both carry the same error. render_devices then
// records two failures, list_pci_devices and list_devices, and the scrape error sample is 1.
Scrape read_machine(Readers& readers, const Deadline& deadline) {
    auto machine = sample_machine(readers, {.deadline = deadline, .list_functions = true});
    if (!machine) return Scrape{.functions = std::unexpected(machine.error()), .machine = std::move(machine)};
    // The function list is moved out first, because the sample itself is moved into the Scrape
    // next.
    auto functions = std::move(machine->functions);
    return Scrape{.functions = std::move(functions), .machine = std::move(machine)};
}

// Collects the failed readings of one device as the renderer meets them.
struct Readings {
    const std::string& bdf;
    std::vector<Failure>& failures;
    std::uint64_t failed = 0;

    // A failed result becomes one more failed reading and a Failure naming this device and
    // reading. The return value tells the caller whether to render the value.
    template <class T>
    bool ok(const Result<T>& result, std::string_view reading) {
        if (result) return true;
        ++failed;
        failures.push_back({bdf, std::string(reading), smi::to_string(result.error())});
        return false;
    }
};

// A version that cannot be read gives an empty label, as the family's help says.
static std::string version_label(const Result<smi::VersionInfo>& version) {
    return version ? smi::to_string(*version) : std::string();
}

static void render_cores(Exposition& out, const DeviceSample& d, const std::string& bdf, Readings& readings) {
    // MHz to hertz, computed in 64 bits: 1200 MHz is written as 1200000000.
    if (readings.ok(d.core_frequency_mhz, "core_frequency"))
        for (const auto& [core, mhz] : *d.core_frequency_mhz)
            add(out, CORE_CLOCK, {{"bdf", bdf}, {"core", std::to_string(core)}}, std::uint64_t(mhz) * 1'000'000);
    // A free core reads zeros, which would look like a counter reset: the
    // counters are shown only for cores known to be occupied.
    if (!readings.ok(d.core_status, "core_status")) return;
    // Every core that has a status gets an occupied sample, 1 or 0.
    for (const auto& [core, status] : *d.core_status)
        add(out, CORE_OCCUPIED, {{"bdf", bdf}, {"core", std::to_string(core)}},
            status == smi::CoreStatus::Occupied);
    // When core status fails, the function has already returned, so counters are not looked at and
    // a counter failure is not counted.
    if (!readings.ok(d.counters, "performance_counter")) return;
    for (const auto& [core, counter] : *d.counters) {
        // A core missing from the status map counts as not occupied, and its counters are skipped.
        const auto status = d.core_status->find(core);
        if (status == d.core_status->end() || status->second != smi::CoreStatus::Occupied) continue;
        const std::string label = std::to_string(core);
        add(out, CORE_CYCLES, {{"bdf", bdf}, {"core", label}}, counter.cycle_count);
        add(out, CORE_TASK_CYCLES, {{"bdf", bdf}, {"core", label}}, counter.task_execution_cycle);
    }
}

static void render_telemetry(Exposition& out, const DeviceSample& d, const std::string& bdf, Readings& readings) {
    if (readings.ok(d.temperature, "temperature")) {
        add(out, TEMPERATURE, {{"bdf", bdf}, {"sensor", "soc_peak"}}, d.temperature->soc_peak);
        add(out, TEMPERATURE, {{"bdf", bdf}, {"sensor", "ambient"}}, d.temperature->ambient);
    }
    if (readings.ok(d.power_watts, "power")) add(out, POWER, {{"bdf", bdf}}, *d.power_watts);
    // Milliwatts to watts: 250000 mW is written as 250.
    if (readings.ok(d.power_limit_mw, "power_limit"))
        add(out, POWER_LIMIT, {{"bdf", bdf}}, double(*d.power_limit_mw) / 1000);
    render_cores(out, d, bdf, readings);
    if (readings.ok(d.memory, "memory_usage")) {
        for (const auto& [range, memory] : *d.memory) {
            // One pair of samples per group of fused cores, labelled with the range's text.
            const std::string cores = smi::to_string(range);
            add(out, MEMORY_TOTAL, {{"bdf", bdf}, {"cores", cores}}, memory.total_bytes);
            add(out, MEMORY_USED, {{"bdf", bdf}, {"cores", cores}}, memory.in_use_bytes);
        }
    }
    if (readings.ok(d.throttle, "throttle_reason")) {
        // Every reason gets a sample on every scrape. It is 1 when any reported reason has that
        // kind and 0 otherwise, so a reason that stops shows 0 instead of vanishing. Unknown is
        // the last index and stands for every unnamed bit.
        for (std::size_t kind = 0; kind < THROTTLE_LABELS.size(); ++kind) {
            const bool active = std::ranges::any_of(*d.throttle, [&](const smi::ThrottleReason& reason) {
                return std::size_t(reason.kind) == kind;
            });
            add(out, THROTTLE, {{"bdf", bdf}, {"reason", THROTTLE_LABELS[kind]}}, active);
        }
    }
    if (readings.ok(d.governor, "governor")) {
        // Both profiles are always written, with 1 on the current one. A profile that is neither
        // of the two gives two zeros.
        add(out, GOVERNOR, {{"bdf", bdf}, {"profile", "performance"}}, *d.governor == smi::GovernorProfile::Performance);
        add(out, GOVERNOR, {{"bdf", bdf}, {"profile", "powersave"}}, *d.governor == smi::GovernorProfile::PowerSave);
    }
}

static void render_device(Exposition& out, const DeviceSample& d, std::vector<Failure>& failures) {
    const std::string bdf = smi::to_string(d.device.bdf);
    Readings readings{bdf, failures};
    // Without a driver every reading of the driver's files fails alike;
    // tarvina_device_up tells that once, and only the PCIe link is read.
    const bool bound = d.state != DeviceState::Disabled;
    // Version failures are counted only for a bound device. An unbound device still gets its info
    // sample, with empty versions.
    if (bound) {
        readings.ok(d.firmware_version, "firmware_version");
        readings.ok(d.driver_version, "driver_version");
    }
    add(out, DEVICE_INFO,
        {{"bdf", bdf}, {"device", d.device.device_name}, {"uuid", d.device.uuid}, {"serial", d.device.serial},
         {"product", smi::product_name(d.device)}, {"firmware_version", version_label(d.firmware_version)},
         {"driver_version", version_label(d.driver_version)}},
        true);
    if (bound) render_telemetry(out, d, bdf, readings);
    if (readings.ok(d.pcie, "pcie_info")) {
        const auto& link = d.pcie->link_info;
        // Speeds are multiplied by 1e9, so a status of 16 becomes 16e9 transfers per second.
        add(out, LINK_SPEED, {{"bdf", bdf}}, link.link_speed_status * 1e9);
        add(out, LINK_MAX_SPEED, {{"bdf", bdf}}, link.max_link_speed_capability * 1e9);
        add(out, LINK_WIDTH, {{"bdf", bdf}}, std::uint64_t(link.link_width_status));
        add(out, LINK_MAX_WIDTH, {{"bdf", bdf}}, std::uint64_t(link.max_link_width_capability));
    }
    // Written last, so it counts every failed reading of this device: versions, telemetry, cores
    // and the PCIe link.
    add(out, READ_ERRORS, {{"bdf", bdf}}, readings.failed);
}

// Up when the function is enumerated as a device, has its driver and is alive.
static bool is_up(const smi::PciDevice& function, const MachineSample& machine) {
    return std::ranges::any_of(machine.devices, [&](const DeviceSample& d) {
        return d.device.bdf == function.bdf && d.state == DeviceState::Alive;
    });
}

void render_devices(Exposition& out, const Scrape& scrape, std::vector<Failure>& failures) {
    // Both listing failures are recorded before returning, so the log sees each one. No device
    // sample is written unless both lists were read.
    if (!scrape.functions) failures.push_back({"", "list_pci_devices", smi::to_string(scrape.functions.error())});
    if (!scrape.machine) failures.push_back({"", "list_devices", smi::to_string(scrape.machine.error())});
    if (!scrape.functions || !scrape.machine) return;
    // Up samples cover every PCI function, including ones with no enumerated device.
    for (const auto& function : *scrape.functions)
        add(out, DEVICE_UP, {{"bdf", smi::to_string(function.bdf)}}, is_up(function, *scrape.machine));
    for (const auto& device : scrape.machine->devices) render_device(out, device, failures);
}

// The empty source stands for the machine and is always included. A machine-wide failure that
// clears is therefore logged as reading again.
std::vector<std::string> sources_read(const Scrape& scrape) {
    std::vector<std::string> sources{""};
    if (scrape.machine)
        for (const auto& device : scrape.machine->devices) sources.push_back(smi::to_string(device.device.bdf));
    return sources;
}

void render_exporter(Exposition& out, const Scrape& scrape, double duration_s) {
    add(out, BUILD_INFO, {{"version", TARVINA_SMI_VERSION}}, true);
    add(out, SCRAPE_DURATION, {}, duration_s);
    // 1 exactly when render_devices recorded a listing failure and wrote no device samples.
    add(out, SCRAPE_ERROR, {}, !scrape.functions || !scrape.machine);
}

}  // namespace tarvina
