/*
 * Builds the cells and sections that the views print for each device, from a sample whose readings
 * are each either a value or a library error. Most cells come from `reading`, which sends a failed
 * reading to `failed` (text "N/A", its keys null, the message under "<key>_error") and a good one
 * through a `show` callback that returns a JSON value and its text together, so the two cannot
 * disagree. `against` then joins two such cells into one "a / b" cell, merging their keys.
 * `info_sections` groups identity, versions, device files, cores, telemetry and PCIe cells for
 * `info`, and `cells_json` flattens any list of cells into one object.
 */
#include "cells.hpp"

#include <fmt/format.h>

#include "number.hpp"

namespace tarvina {

namespace {
// A reading's JSON value and its text.
struct Shown {
    Json value;
    std::string text;
};
}  // namespace

// `keys` lists every key the cell would have held, so a failed cell still carries all of them,
// each null with its own error key beside it.
static Cell failed(std::string_view label, std::initializer_list<std::string_view> keys, const smi::SmiError& error) {
    Cell cell{label, "N/A", Json::object(), smi::to_string(error)};
    for (const auto key : keys) {
        cell.json[std::string(key)] = nullptr;
        cell.json[std::string(key) + "_error"] = smi::to_string(error);
    }
    return cell;
}

static Cell plain(std::string_view label, std::string_view key, Json value, std::string text) {
    return {label, std::move(text), Json{{std::string(key), std::move(value)}}};
}

// The cell of one reading: `show` gives its value and text, a failure N/A.
template <class T, class Show>
static Cell reading(std::string_view label, std::string_view key, const Result<T>& result, Show show) {
    // On failure `show` is never called; on success its `Shown` is split into the JSON value and
    // the text.
    if (!result) return failed(label, {key}, result.error());
    auto [value, text] = show(*result);
    return plain(label, key, std::move(value), std::move(text));
}

// Two readings shown as one, "draw / limit"; their keys side by side.
static Cell against(std::string_view label, Cell a, Cell b, std::string_view separator = " / ") {
    // The text is "N/A" only when both sides failed. With one failure the other side stays
    // visible, e.g. "N/A / 150 W". The kept error is the first side's when it has one, otherwise
    // the second's.
    const bool neither = a.text == "N/A" && b.text == "N/A";
    Cell cell{label, neither ? "N/A" : a.text + std::string(separator) + b.text, std::move(a.json),
              a.error.empty() ? b.error : a.error};
    // `update` overwrites on equal keys, so if both sides used the same key the second side's
    // value would win.
    cell.json.update(b.json);
    return cell;
}

static Shown celsius(double degrees) {
    return {degrees, fmt::format("{:.1f}°C", degrees)};
}

static std::string bytes_text(std::uint64_t bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = double(bytes);
    std::size_t unit = 0;
    // This divides by 1024 until the value drops below 1024 or the largest unit is reached. For
    // example 1536 gives "1.5 KiB", while 1023 stays in bytes as "1023 B" with no decimals.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

static std::string_view state_text(DeviceState state) {
    switch (state) {
    case DeviceState::Alive: return "alive";
    case DeviceState::Unresponsive: return "unresponsive";
    case DeviceState::Disabled: return "disabled";
    }
    // This covers an enum value outside the three cases, which the switch would otherwise fall out
    // of without returning.
    return "unknown";
}

std::string_view product_name(std::uint16_t device_id) {
    // Only `device_id` is filled in; every other field of the temporary `Device` is
    // value-initialised.
    return smi::product_name(smi::Device{.device_id = device_id});
}

std::vector<Cell> identity_cells(const DeviceSample& s) {
    const auto& d = s.device;
    return {
        plain("#", "index", s.index, std::to_string(s.index)),
        plain("Name", "name", d.device_name, d.device_name),
        plain("Product", "product", product_name(d.device_id), std::string(product_name(d.device_id))),
        plain("PCI address", "bdf", smi::to_string(d.bdf), smi::to_string(d.bdf)),
        plain("State", "state", state_text(s.state), std::string(state_text(s.state))),
        plain("UUID", "uuid", d.uuid, d.uuid),
    };
}

// This has the same six labels and keys, in the same order, as `identity_cells`. Values a function
// without a driver cannot have are JSON null and "-" in text.
std::vector<Cell> disabled_cells(const smi::PciDevice& function) {
    const std::string_view product = product_name(function.device_id);
    return {
        plain("#", "index", nullptr, "-"),
        plain("Name", "name", nullptr, "-"),
        plain("Product", "product", product, std::string(product)),
        plain("PCI address", "bdf", smi::to_string(function.bdf), smi::to_string(function.bdf)),
        plain("State", "state", "disabled", "disabled"),
        // Published by the driver's management node, which it lacks.
        plain("UUID", "uuid", nullptr, "-"),
    };
}

static Cell memory_cell(const DeviceSample& s) {
    // The totals are read once and feed both sides. A failure therefore makes both keys null with
    // the same error, and the joined cell "N/A".
    const auto totals = memory_totals(s);
    return against("Memory used / total",
                   reading("", "memory_used_bytes", totals,
                           [](const MemoryTotals& m) { return Shown{m.used_bytes, bytes_text(m.used_bytes)}; }),
                   reading("", "memory_total_bytes", totals,
                           [](const MemoryTotals& m) { return Shown{m.total_bytes, bytes_text(m.total_bytes)}; }));
}

static std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return fmt::format("{}", fmt::join(parts, separator));
}

static Shown throttle_shown(const std::vector<smi::ThrottleReason>& reasons) {
    std::vector<std::string> names;
    for (const auto& reason : reasons) names.push_back(smi::to_string(reason));
    // The JSON is the array of reason names. An empty list is an empty array in JSON but "none" in
    // text.
    return {names, names.empty() ? "none" : join(names, ", ")};
}

std::vector<Cell> telemetry_cells(const DeviceSample& s) {
    return {
        reading("Peak", "temperature_soc_peak_celsius", s.temperature,
                [](const smi::DeviceTemperature& t) { return celsius(t.soc_peak); }),
        reading("Ambient", "temperature_ambient_celsius", s.temperature,
                [](const smi::DeviceTemperature& t) { return celsius(t.ambient); }),
        against("Power / limit",
                reading("", "power_watts", s.power_watts,
                        [](double w) { return Shown{w, fmt::format("{:.1f} W", w)}; }),
                reading("", "power_limit_milliwatts", s.power_limit_mw,
                        [](std::uint32_t mw) { return Shown{mw, smi::format_float(mw / 1000.0) + " W"}; })),
        reading("Governor", "governor", s.governor,
                [](smi::GovernorProfile g) { return Shown{to_string(g), std::string(to_string(g))}; }),
        reading("Util", "utilization_percent", s.utilization_percent,
                [](double p) { return Shown{p, fmt::format("{:.1f} %", p)}; }),
        memory_cell(s),
        reading("Throttle", "throttle_reasons", s.throttle, throttle_shown),
    };
}

// Sorted core indices as ranges: "0-3,6".
static std::string core_list(const std::vector<std::uint32_t>& cores) {
    // This needs `cores` sorted ascending. A run of consecutive numbers collapses to "first-last",
    // e.g. {0,1,2,3,6} gives "0-3,6", while an equal repeated number is not consecutive and is
    // listed again.
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t j = i;
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
        parts.push_back(i == j ? std::to_string(cores[i]) : fmt::format("{}-{}", cores[i], cores[j]));
        i = j + 1;
    }
    return join(parts, ",");
}

// A per-core map as JSON keyed by core, and as text grouping the cores of
// each value: "1000 MHz: 0-7".
template <class V, class Text>
static Shown per_core(const std::map<std::uint32_t, V>& values, Json (*value_json)(const V&), Text text) {
    Json json = Json::object();
    std::map<std::string, std::vector<std::uint32_t>> groups;
    // Cores arrive in ascending order from the map, so each group's list is already sorted, as
    // `core_list` requires.
    for (const auto& [core, value] : values) {
        json[std::to_string(core)] = value_json(value);
        groups[text(value)].push_back(core);
    }
    std::vector<std::string> parts;
    // Groups are ordered by their text as strings, not by value. For example {0:1000, 1:1000,
    // 2:800} prints "1000 MHz: 0-1; 800 MHz: 2".
    for (const auto& [value_text, cores] : groups) parts.push_back(value_text + ": " + core_list(cores));
    return {std::move(json), parts.empty() ? "none" : join(parts, "; ")};
}

static std::string_view status_text(smi::CoreStatus status) {
    // Every status other than Occupied shows as "available".
    return status == smi::CoreStatus::Occupied ? "occupied" : "available";
}

static Shown version_shown(const smi::VersionInfo& v) {
    return {smi::to_string(v), smi::to_string(v)};
}

static Shown memory_groups(const std::map<smi::DeviceCoreRange, smi::MemoryInfo>& groups) {
    Json json = Json::array();
    std::vector<std::string> parts;
    // The groups come in the order of `DeviceCoreRange`'s comparison. Each group becomes one JSON
    // object and one "range used / total" part.
    for (const auto& [range, info] : groups) {
        json.push_back({{"cores", smi::to_string(range)},
                        {"used_bytes", info.in_use_bytes},
                        {"total_bytes", info.total_bytes}});
        parts.push_back(fmt::format("{} {} / {}", smi::to_string(range), bytes_text(info.in_use_bytes),
                                    bytes_text(info.total_bytes)));
    }
    return {std::move(json), parts.empty() ? "none" : join(parts, "; ")};
}

static std::vector<Cell> core_cells(const DeviceSample& s) {
    return {
        plain("Cores", "core_count", s.device.core_num, std::to_string(s.device.core_num)),
        reading("Core status", "core_status", s.core_status,
                [](const smi::CoreStatusMap& m) {
                    // `V` is named explicitly because a lambda is not deduced as `Json (*)(const
                    // V&)`. Once `V` is fixed, the captureless lambda converts to that pointer.
                    return per_core<smi::CoreStatus>(
                        m, [](const smi::CoreStatus& c) { return Json(status_text(c)); },
                        [](smi::CoreStatus c) { return std::string(status_text(c)); });
                }),
        reading("Core clocks", "core_clock_mhz", s.core_frequency_mhz,
                [](const smi::FrequencyTable& m) {
                    return per_core<std::uint32_t>(
                        m, [](const std::uint32_t& mhz) { return Json(mhz); },
                        [](std::uint32_t mhz) { return fmt::format("{} MHz", mhz); });
                }),
        reading("Memory groups", "memory_groups", s.memory, memory_groups),
    };
}

static std::vector<Cell> pcie_cells(const Result<smi::PcieInfo>& pcie) {
    using smi::PcieInfo;
    // A field of the record, shown by `text`.
    const auto field = [&](std::string_view label, std::string_view key, auto get, auto text) {
        // All fields share the one `pcie` result, so when it failed every PCIe cell is "N/A" with
        // the same error. `get` is called once for the JSON value and once for the text.
        return reading(label, key, pcie, [&](const PcieInfo& p) { return Shown{get(p), text(get(p))}; });
    };
    // `digits` is the zero-padded width, e.g. hex(4) of 0x1f gives "0x001f" and hex(2) gives
    // "0x1f". The JSON value stays the plain number.
    const auto hex = [](int digits) { return [digits](unsigned id) { return fmt::format("0x{:0{}x}", id, digits); }; };
    const auto lanes = [](std::uint32_t width) { return fmt::format("x{}", width); };
    const auto speed = [](double gts) { return smi::format_float(gts) + " GT/s"; };
    const auto decimal = [](std::uint32_t count) { return std::to_string(count); };
    return {
        field("Device ID", "device_id", [](const PcieInfo& p) { return p.device_info.device_id; }, hex(4)),
        field("Subsystem vendor ID", "subsystem_vendor_id", [](const PcieInfo& p) { return p.device_info.vendor_id; },
              hex(4)),
        field("Subsystem ID", "subsystem_id", [](const PcieInfo& p) { return p.device_info.subsystem_id; }, hex(4)),
        field("Revision", "revision_id", [](const PcieInfo& p) { return p.device_info.revision_id; }, hex(2)),
        field("Class", "class_id", [](const PcieInfo& p) { return p.device_info.class_id; }, hex(2)),
        field("Subclass", "subclass_id", [](const PcieInfo& p) { return p.device_info.sub_class_id; }, hex(2)),
        field("Generation", "link_generation", [](const PcieInfo& p) { return p.link_info.pcie_gen_status; },
              [](unsigned gen) { return fmt::format("Gen{}", gen); }),
        against("Link width / max",
                field("", "link_width_lanes", [](const PcieInfo& p) { return p.link_info.link_width_status; }, lanes),
                field("", "max_link_width_lanes",
                      [](const PcieInfo& p) { return p.link_info.max_link_width_capability; }, lanes)),
        against("Link speed / max",
                field("", "link_speed_gtps", [](const PcieInfo& p) { return p.link_info.link_speed_status; }, speed),
                field("", "max_link_speed_gtps",
                      [](const PcieInfo& p) { return p.link_info.max_link_speed_capability; }, speed)),
        against("SR-IOV VFs enabled / total",
                field("", "sriov_enabled_vfs", [](const PcieInfo& p) { return p.sriov_info.sriov_enabled_vfs; },
                      decimal),
                field("", "sriov_total_vfs", [](const PcieInfo& p) { return p.sriov_info.sriov_total_vfs; }, decimal)),
        reading("Root complex", "root_complex", pcie,
                [](const PcieInfo& p) {
                    const auto& rc = p.root_complex_info;
                    // The domain is padded to four hex digits and the bus to two, e.g. domain 0,
                    // bus 0x3b gives "0000:3b". The JSON value is this same string.
                    const std::string text = fmt::format("{:04x}:{:02x}", rc.domain, rc.bus);
                    return Shown{text, text};
                }),
        reading("Switch", "switch_bdf", pcie,
                [](const PcieInfo& p) {
                    // A device with no switch above it is still a successful reading: JSON null
                    // with text "none", not "N/A" with an error.
                    if (!p.switch_info) return Shown{nullptr, "none"};
                    return Shown{smi::to_string(*p.switch_info), smi::to_string(*p.switch_info)};
                }),
    };
}

std::vector<Section> info_sections(const DeviceSample& s) {
    const auto& d = s.device;
    // The table's identity cells come first, so `info` and the table agree on them; only `info`
    // adds serial, NUMA node and device numbers.
    std::vector<Cell> identity = identity_cells(s);
    identity.push_back(plain("Serial", "serial", d.serial, d.serial));
    identity.push_back(plain("NUMA node", "numa_node", d.numa_node, std::to_string(d.numa_node)));
    // The numbers are joined by ":" instead of " / ", e.g. "234:0". If only one of them is missing
    // the text is "N/A:0" or "234:N/A".
    identity.push_back(against(
        "Device numbers",
        reading("", "major", s.major, [](std::uint16_t n) { return Shown{n, std::to_string(n)}; }),
        reading("", "minor", s.minor, [](std::uint16_t n) { return Shown{n, std::to_string(n)}; }), ":"));
    return {
        {"Identity", "identity", std::move(identity)},
        {"Versions", "versions",
         {reading("Firmware", "firmware_version", s.firmware_version, version_shown),
          reading("Driver", "driver_version", s.driver_version, version_shown)}},
        {"Device files", "device_files",
         {reading("Files", "paths", s.device_files,
                  [](const std::vector<smi::DeviceFile>& files) {
                      std::vector<std::string> paths;
                      for (const auto& file : files) paths.push_back(file.path);
                      // The paths become a JSON array and a comma-separated text, "none" when
                      // there are no files.
                      return Shown{paths, paths.empty() ? "none" : join(paths, ", ")};
                  })}},
        {"Cores", "cores", core_cells(s)},
        {"Telemetry", "telemetry", telemetry_cells(s)},
        {"PCIe", "pcie", pcie_cells(s.pcie)},
    };
}

Json cells_json(const std::vector<Cell>& cells) {
    Json json = Json::object();
    // Labels and texts are dropped, and on a repeated key a later cell overwrites an earlier one.
    for (const auto& cell : cells) json.update(cell.json);
    return json;
}

}  // namespace tarvina
