/*
 * Turns the name a user typed into one enumerated accelerator, taking the first device in list
 * order that matches. When none matches, an address naming a PCI function that exists but has no
 * device gives DeviceNotAvailable rather than DeviceNotFound.
 */
#include <algorithm>
#include <cctype>

#include "number.hpp"
#include "views.hpp"

namespace tarvina {

static bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

Result<Selected> select_device(std::string_view name) {
    const auto devices = TRY(smi::list_devices());
    const auto address = smi::parse_bdf(name);
    const auto matches = [&](const smi::Device& d, std::size_t i) {
        // A name that parses as an integer matches only by index: "2" selects devices[2], even if
        // another device has that name.
        if (const auto index = smi::parse_int<std::size_t>(name); index) return *index == i;
        return d.device_name == name || (address && *address == d.bdf) || equal_ignoring_case(d.uuid, name);
    };
    for (std::size_t i = 0; i < devices.size() && !name.empty(); ++i)
        if (matches(devices[i], i)) return Selected{devices[i], i};
    // An accelerator function without a driver has no device to show.
    if (address && smi::get_pci_device(*address))
        return std::unexpected(smi::SmiError::device_not_available(smi::to_string(*address)));
    return std::unexpected(smi::SmiError::device_not_found(std::string("no accelerator named ") + std::string(name)));
}

}  // namespace tarvina
