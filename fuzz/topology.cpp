// What topology reads: CPU masks, package numbers and the bridges named in a
// canonical path.
#include "check.hpp"
#include "pcie.hpp"
#include "text.hpp"
#include "topology.hpp"

using namespace smi;
using namespace smi_fuzz;

// A CPU named by a mask, written back as the kernel writes masks (groups of
// eight hex digits, the most significant first), is named again.
static void check_cpu_mask(std::string_view mask) {
    const auto cpu = lowest_cpu(mask);
    if (!cpu) return;
    std::size_t groups = 1;
    for (char c : mask) groups += c == ',';
    CHECK(*cpu < 32 * groups);
    char group[16];
    std::snprintf(group, sizeof group, "%08x", 1u << (*cpu % 32));
    std::string written = group;
    for (std::uint64_t i = 0; i < *cpu / 32; ++i) written += ",00000000";
    CHECK(lowest_cpu(written + "\n") == *cpu);
}

static void check_package(std::string_view text) {
    const auto package = parse_physical_package_id(text);
    const std::string trimmed = to_text_lossy(trim_white_space(text));
    if (!package) return CHECK(fails_with(package, "invalid physical_package_id: " + quoted(trimmed)));
    CHECK(parse_physical_package_id(std::to_string(*package) + "\n") == *package);
}

// The bridges of a path, written back as a path of their own, are found again.
static void check_bridges(std::string_view path, const Bdf& function) {
    const auto bridges = bridges_above(path, function);
    std::string written = "/sys/devices/pci0000:00";
    for (const Bdf& bridge : bridges) {
        CHECK(bridge != function);
        written += "/" + to_string(bridge);
    }
    CHECK(bridges_above(written + "/" + to_string(function), function) == bridges);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_cpu_mask(text);
    check_package(text);
    check_bridges(text, Bdf{0, 1, 0, 0});
    return 0;
}
