// The command's views and actions, each run by main with its parsed
// arguments; each returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sample.hpp"

namespace tarvina {

struct ViewOptions {
    bool json = false;
    double utilization_interval_s = 0.2;  // between the two counter readings
    double timeout_s = 5;  // readings not in by then are shown timed out
};

int run_table(const ViewOptions& options);
int run_info(const ViewOptions& options, const std::optional<std::string>& device);
int run_topo(const ViewOptions& options);
int run_watch(const ViewOptions& options, double interval_s, std::optional<std::uint64_t> count);
int run_processes(const ViewOptions& options);
int run_health(const ViewOptions& options);
/// Writes the CDI file of every accelerator to stdout, or to `output`.
int run_cdi_generate(const ViewOptions& options, const std::optional<std::string>& output);
/// Prints this node's gres.conf lines for Slurm, the GRES called `name`
/// (npu or gpu).
int run_slurm_gres_conf(const ViewOptions& options, std::string_view name);

int run_set_power_limit(const std::string& device, std::uint32_t milliwatts);
int run_set_governor(const std::string& device, smi::GovernorProfile profile);
int run_enable(const std::string& bdf);
int run_disable(const std::string& bdf);

/// Runs tarvina-exporter from the command's own directory with the
/// arguments after argv[1] ("exporter"); returns only when it cannot.
int run_exporter(int argc, char** argv);

/// The device that `name` denotes: its index in list_devices() order, its
/// name (npu0), its PCI address or its UUID. `DeviceNotFound` when none
/// matches, `DeviceNotAvailable` when the address is an accelerator
/// function without a bound driver.
struct Selected {
    smi::Device device;
    std::size_t index;
};
Result<Selected> select_device(std::string_view name);

}  // namespace tarvina
