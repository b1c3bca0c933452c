// The readings of a device as the views show them. A cell decides, in one
// place, a reading's text and its JSON keys: the table, `watch` and `info`
// print the text, --json the keys. An unreadable reading is "N/A" in text
// and null in JSON, with the library's message under "<key>_error".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "sample.hpp"

namespace tarvina {

struct Cell {
    std::string_view label;  // the column heading, or the label in `info`
    std::string text;
    Json json = Json::object();  // the keys this reading contributes
    std::string error;           // why the text is "N/A"; empty when it is not
};

/// A group of cells that `info` shows under a title and --json nests under a key.
struct Section {
    std::string_view title;
    std::string_view key;
    std::vector<Cell> cells;
};

/// Index, name, product, PCI address, state and UUID.
std::vector<Cell> identity_cells(const DeviceSample& sample);

/// Temperatures, power against its limit, governor, utilisation, memory in
/// use against total, throttle reasons.
std::vector<Cell> telemetry_cells(const DeviceSample& sample);

/// Everything `info` shows of a device, section by section.
std::vector<Section> info_sections(const DeviceSample& sample);

/// A function without a bound driver as a row of the table: its identity
/// cells, the rest empty.
std::vector<Cell> disabled_cells(const smi::PciDevice& function);

/// The keys of all the cells, merged into one object.
Json cells_json(const std::vector<Cell>& cells);

/// The product name of a device ID.
std::string_view product_name(std::uint16_t device_id);

}  // namespace tarvina
