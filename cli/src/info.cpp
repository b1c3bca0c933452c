// `info [DEVICE]`: everything known of one device, or of each, by section.
#include <fmt/format.h>

#include "cells.hpp"
#include "views.hpp"

namespace tarvina {

// A header line, then section titles indented by two spaces and cells by four, aligned into
// columns.
static std::string info_text(const DeviceSample& sample) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& section : info_sections(sample)) {
        rows.push_back({fmt::format("  {}", section.title)});
        // The detailed view says why a reading is missing.
        for (const auto& cell : section.cells)
            rows.push_back({fmt::format("    {}", cell.label),
                            cell.error.empty() ? cell.text : fmt::format("{} ({})", cell.text, cell.error)});
    }
    const auto& d = sample.device;
    // The device name is escaped before it reaches the terminal.
    return fmt::format("Device {}: {} at {}\n", sample.index, escape(d.device_name), smi::to_string(d.bdf)) +
           align_columns(rows);
}

static Json info_json(const DeviceSample& sample) {
    Json json = Json::object();
    for (const auto& section : info_sections(sample)) json[std::string(section.key)] = cells_json(section.cells);
    return json;
}

// JSON output is written even with no devices, carrying the utilization interval and an empty
// array.
static int print_info(const std::vector<DeviceSample>& samples, const ViewOptions& options) {
    if (options.json) {
        Json doc = json_document();
        doc["utilization_interval_seconds"] = options.utilization_interval_s;
        doc["devices"] = Json::array();
        for (const auto& sample : samples) doc["devices"].push_back(info_json(sample));
        return print_json(doc) ? EXIT_OK : EXIT_FAILURE_OTHER;
    }
    if (samples.empty()) return write_out("No accelerators found.\n") ? EXIT_OK : EXIT_FAILURE_OTHER;
    std::string text;
    for (const auto& sample : samples) {
        // A blank line separates consecutive devices.
        if (!text.empty()) text += "\n";
        text += info_text(sample);
    }
    return write_out(text) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

int run_info(const ViewOptions& options, const std::optional<std::string>& name) {
    SampleRequest request{.deadline = deadline_in(options.timeout_s),
                          .utilization_interval_s = options.utilization_interval_s};
    if (name) {
        // Selecting the device shares the sampling's deadline, so a blocked device list cannot
        // outlast the timeout, and the time spent here leaves less time for sampling.
        const auto selected = bounded(request.deadline, "reading the device list", [name = *name] {
            return select_device(name);
        });
        if (!selected) return report(selected.error());
        // Limits sampling to the selected device's PCI address.
        request.only = selected->device.bdf;
    }
    Readers readers;
    // When a name was given, this sampling reads only that device, so an empty list below means it
    // disappeared.
    const auto sample = sample_machine(readers, request);
    if (!sample) return report(sample.error());
    if (name && sample->devices.empty())  // gone since it was selected
        return report(smi::SmiError::device_not_found(std::string("no accelerator named ") + *name));
    return print_info(sample->devices, options);
}

}  // namespace tarvina
