// The PCIe attributes of a function, the link speed's generation, and the
// walks over its canonical path: the root complex and the upstream switch.
#include <algorithm>
#include <cmath>

#include "check.hpp"
#include "number.hpp"
#include "pcie.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

// What one width reads, every wider one reads alike; a narrower one reads it when it fits.
static void check_hex_attrs(std::string_view text) {
    const auto u8 = parse_hex_attr<std::uint8_t>(text, "u8");
    const auto u16 = parse_hex_attr<std::uint16_t>(text, "u16");
    const auto u32 = parse_hex_attr<std::uint32_t>(text, "u32");
    CHECK(u8 || fails_with(u8, "u8"));
    CHECK(u16 || fails_with(u16, "u16"));
    if (!u32) return CHECK(fails_with(u32, "u32") && !u16 && !u8);
    CHECK(u16.has_value() == (*u32 <= 0xffff) && (!u16 || *u16 == *u32));
    CHECK(u8.has_value() == (*u32 <= 0xff) && (!u8 || *u8 == *u32));
    char written[16];
    std::snprintf(written, sizeof written, "0x%x\n", unsigned(*u32));
    CHECK(parse_hex_attr<std::uint32_t>(written, "u32") == *u32);
}

static void check_count(std::string_view text) {
    const auto count = parse_count(text, "count");
    if (!count) return CHECK(fails_with(count, "count"));
    CHECK(parse_count(std::to_string(*count) + "\n", "count") == *count);
}

// The first token, as the link width and speed are read; a speed not in the
// table of generations is named in the message, and the name reads back as it.
static void check_link(std::string_view text) {
    const bool blank = trim_white_space(text).empty();
    const auto width = parse_first_token<std::uint32_t>(text, "missing", "nan");
    const auto speed = parse_first_token<double>(text, "missing", "nan");
    CHECK(width || fails_with(width, blank ? "missing" : "nan"));
    if (!speed) return CHECK(fails_with(speed, blank ? "missing" : "nan") && !width);
    if (width) CHECK(*speed == *width);
    CHECK(same(*parse_first_token<double>(format_float(*speed) + " GT/s PCIe\n", "missing", "nan"), *speed));

    const auto generation = parse_pcie_gen_status(*speed);
    if (!generation) {
        const std::string prefix = "Invalid PCIe link speed: ";
        CHECK(fails_with_prefix(generation, prefix));
        const auto named = parse_float(std::string_view(generation.error().message).substr(prefix.size()));
        return CHECK(named && same(*named, *speed));
    }
    constexpr double RATES[] = {2.5, 5.0, 8.0, 16.0, 32.0};
    CHECK(*generation >= 1 && *generation <= 5 && RATES[*generation - 1] == *speed);
}

static void check_root_complex(std::string_view path) {
    const auto root = parse_root_complex(path);
    if (!root) return CHECK(fails_with(root, "couldn't find root complex"));
    char written[40];
    std::snprintf(written, sizeof written, "/sys/devices/pci%04x:%02x/0000:00:00.0", unsigned(root->domain),
                  unsigned(root->bus));
    const auto again = parse_root_complex(written);
    CHECK(again && again->domain == root->domain && again->bus == root->bus);
}

// The switch walk over the bridges of the path, with bus numbers that the
// input decides: an unreadable bridge is passed over, a malformed number
// stops the walk, and the nearest bridge spanning several buses is the switch.
static void check_switch(std::string_view path, const Bdf& function) {
    const auto bridges = bridges_above(path, function);
    const auto spans = [](const Bdf& bridge) { return bridge.bus % 5; };  // buses below the bridge, less one
    const BusNumberReader read = [&](const Bdf& bridge, std::string_view name) -> Result<std::uint32_t> {
        if (bridge.function == 7) return std::unexpected(SmiError::io_error(name, 2));
        if (bridge.function == 6 && name == "subordinate_bus_number")
            return std::unexpected(SmiError::parse("couldn't parse " + std::string(name) + " to u32"));
        return name == "secondary_bus_number" ? bridge.bus : bridge.bus + spans(bridge);
    };
    const auto found = find_switch(bridges, read);
    // The bridges the walk examines, nearest first, up to where it stops.
    const auto stop = std::find_if(bridges.rbegin(), bridges.rend(), [&](const Bdf& bridge) {
        return bridge.function == 6 || (bridge.function != 7 && spans(bridge) > 0);
    });
    if (stop == bridges.rend()) return CHECK(found && !*found);
    if (stop->function == 6) return CHECK(fails_with(found, "couldn't parse subordinate_bus_number to u32"));
    CHECK(found && *found == *stop);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_hex_attrs(text);
    check_count(text);
    check_link(text);
    check_root_complex(text);
    check_switch(text, Bdf{0, 1, 0, 0});
    return 0;
}
