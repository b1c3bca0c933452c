// The settings the command changes: a device's power limit and governor,
// and whether an accelerator function has its driver bound.
#include <fmt/format.h>

#include "drain.hpp"
#include "output.hpp"
#include "views.hpp"

namespace tarvina {

// Reports what was done, or the failure.
static int done(const Result<void>& result, const std::string& what) {
    if (!result) return report(result.error());
    return write_out(escape(what) + "\n") ? EXIT_OK : EXIT_FAILURE_OTHER;
}

static std::string device_label(const Selected& selected) {
    return fmt::format("{} ({} {})", selected.device.device_name, selected.index, smi::to_string(selected.device.bdf));
}

int run_set_power_limit(const std::string& name, std::uint32_t milliwatts) {
    const auto selected = select_device(name);
    if (!selected) return report(selected.error());
    return done(smi::set_power_limit(selected->device, milliwatts),
                fmt::format("{}: power limit set to {} mW", device_label(*selected), milliwatts));
}

int run_set_governor(const std::string& name, smi::GovernorProfile profile) {
    const auto selected = select_device(name);
    if (!selected) return report(selected.error());
    return done(smi::set_governor_profile(selected->device, profile),
                fmt::format("{}: governor set to {}", device_label(*selected), to_string(profile)));
}

// The accelerator function at `text`; a malformed address is a usage error.
static Result<smi::PciDevice> pci_function(const std::string& text) {
    const auto bdf = smi::parse_bdf(text);
    if (!bdf) return std::unexpected(bdf.error());
    return smi::get_pci_device(*bdf);
}

static int switch_function(const std::string& text, bool on) {
    const auto function = pci_function(text);
    if (!function) {
        const int status = report(function.error());
        return function.error().kind == smi::SmiError::Kind::Parse ? EXIT_USAGE : status;
    }
    const auto bdf = smi::to_string(function->bdf);
    return on ? done(smi::enable(*function), bdf + ": enabled") : done(smi::disable(*function), bdf + ": disabled");
}

int run_enable(const std::string& bdf) {
    return switch_function(bdf, true);
}

int run_disable(const std::string& bdf) {
    return switch_function(bdf, false);
}

}  // namespace tarvina
