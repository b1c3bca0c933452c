// The default view: one row per accelerator, disabled functions last.
#include <fmt/format.h>

#include "cells.hpp"
#include "views.hpp"

namespace tarvina {

// Identity cells come first and then telemetry cells, in a fixed order, so each row's columns line
// up with the headings built from an empty sample.
static std::vector<Cell> row_cells(const DeviceSample& sample) {
    auto cells = identity_cells(sample);
    for (auto& cell : telemetry_cells(sample)) cells.push_back(std::move(cell));
    return cells;
}

// The UUID is for scripts, in the JSON: as a column it would crowd out the
// readings, and `info` shows it.
static bool in_text(const Cell& cell) {
    // This matches on the cell's JSON key, so a cell dropped from the text still appears in
    // print_table_json's output.
    return !cell.json.contains("uuid");
}

static std::vector<std::string> texts(const std::vector<Cell>& cells) {
    std::vector<std::string> out;
    for (const auto& cell : cells)
        if (in_text(cell)) out.push_back(cell.text);
    return out;
}

static int print_table_json(const MachineSample& sample, const ViewOptions& options) {
    Json doc = json_document();
    doc["utilization_interval_seconds"] = options.utilization_interval_s;
    doc["devices"] = Json::array();
    for (const auto& device : sample.devices) doc["devices"].push_back(cells_json(row_cells(device)));
    doc["disabled"] = Json::array();
    // A failed listing gives null plus disabled_error instead of an empty array, so a reader can
    // tell no disabled functions from an unknown set.
    if (!sample.disabled) {
        doc["disabled"] = nullptr;
        doc["disabled_error"] = smi::to_string(sample.disabled.error());
    } else {
        for (const auto& function : *sample.disabled) doc["disabled"].push_back(cells_json(disabled_cells(function)));
    }
    return print_json(doc) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

int run_table(const ViewOptions& options) {
    Readers readers;
    const auto sample = sample_machine(
        readers, {.deadline = deadline_in(options.timeout_s), .utilization_interval_s = options.utilization_interval_s});
    if (!sample) return report(sample.error());
    if (options.json) return print_table_json(*sample, options);
    if (!sample->disabled) print_error("cannot list disabled functions: " + smi::to_string(sample->disabled.error()));
    // After a listing error, the table goes on without disabled rows rather than failing.
    const auto& disabled = sample->disabled ? *sample->disabled : std::vector<smi::PciDevice>{};
    // The notice is printed only when there are neither devices nor disabled functions, and a
    // failed disabled listing counts as none.
    if (sample->devices.empty() && disabled.empty()) return write_out("No accelerators found.\n") ? EXIT_OK : EXIT_FAILURE_OTHER;

    std::vector<std::vector<std::string>> rows;
    // The headings are the labels of any row's cells; an empty sample gives them.
    auto& heading = rows.emplace_back();
    // This relies on row_cells giving the same labels for every sample, so the labels of a default
    // DeviceSample head each column; rows from disabled_cells share this heading.
    for (const auto& cell : row_cells(DeviceSample{}))
        if (in_text(cell)) heading.emplace_back(cell.label);
    for (const auto& device : sample->devices) rows.push_back(texts(row_cells(device)));
    for (const auto& function : disabled) rows.push_back(texts(disabled_cells(function)));
    return write_out(align_columns(rows)) ? EXIT_OK : EXIT_FAILURE_OTHER;
}

}  // namespace tarvina
