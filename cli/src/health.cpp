// `health`: a line per accelerator PCI function, healthy or why not; the
// exit status says whether all are.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_health.hpp"
#include "output.hpp"
#include "views.hpp"

namespace tarvina {

// Empty names and uuids become JSON null, and "healthy" is true exactly when reasons is empty.
static Json health_json(const std::vector<DeviceHealth>& health) {
    Json doc = json_document();
    doc["devices"] = Json::array();
    for (const auto& h : health) {
        doc["devices"].push_back({{"bdf", smi::to_string(h.function.bdf)},
                                  {"name", h.name.empty() ? Json(nullptr) : Json(h.name)},
                                  {"uuid", h.uuid.empty() ? Json(nullptr) : Json(h.uuid)},
                                  {"healthy", h.healthy()},
                                  {"reasons", h.reasons}});
    }
    return doc;
}

static std::string health_text(const std::vector<DeviceHealth>& health) {
    // This message still ends with EXIT_OK, because all_of over no functions is true.
    if (health.empty()) return "No accelerators found.\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& h : health) {
        // A function that was not enumerated shows "-" as its name; its reasons are joined with ";
        // ".
        rows.push_back({smi::to_string(h.function.bdf), h.name.empty() ? "-" : h.name,
                        h.healthy() ? "healthy" : fmt::format("unhealthy: {}", fmt::join(h.reasons, "; "))});
    }
    return align_columns(rows);
}

int run_health(const ViewOptions& options) {
    Readers readers;
    const auto health = check_health(readers, deadline_in(options.timeout_s));
    if (!health) return report(health.error());
    const bool written = options.json ? print_json(health_json(*health)) : write_out(health_text(*health));
    // A failed write takes precedence over the health status.
    if (!written) return EXIT_FAILURE_OTHER;
    // Healthy only when every function has no reasons.
    return std::ranges::all_of(*health, &DeviceHealth::healthy) ? EXIT_OK : EXIT_UNHEALTHY;
}

}  // namespace tarvina
