// The sampling layer: every reading of every accelerator, gathered into one
// plain record per device. Each field holds its value or the error that
// stopped it, so one unreadable field or device never spoils the others;
// the views are renderers of these records.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "pcie.hpp"
#include "smi.hpp"
#include "topology.hpp"

namespace tarvina {

using smi::Result;

/// The memory of all the device's groups of fused cores together.
struct MemoryTotals {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
};

/// Whether the device answers: a device whose function lost its driver is
/// `Disabled`, one whose management node does not say alive `Unresponsive`.
enum class DeviceState { Alive, Unresponsive, Disabled };

struct DeviceSample {
    smi::Device device;
    std::size_t index = 0;  // the position in list_devices() order
    DeviceState state = DeviceState::Disabled;
    Result<smi::VersionInfo> firmware_version;
    Result<smi::VersionInfo> driver_version;
    Result<std::uint16_t> major;
    Result<std::uint16_t> minor;
    Result<std::vector<smi::DeviceFile>> device_files;
    Result<smi::CoreStatusMap> core_status;
    Result<smi::FrequencyTable> core_frequency_mhz;
    Result<smi::GovernorProfile> governor;
    Result<std::vector<smi::ThrottleReason>> throttle;
    Result<smi::DeviceTemperature> temperature;
    Result<double> power_watts;
    Result<std::uint32_t> power_limit_mw;
    Result<std::map<std::uint32_t, smi::PePerformanceCounter>> counters;
    Result<std::map<smi::DeviceCoreRange, smi::MemoryInfo>> memory;
    Result<smi::PcieInfo> pcie;
    /// The share of core cycles spent on tasks since an earlier sample, in
    /// percent, averaged over every accessible core (a free core counts as
    /// idle); an error until `measure_utilization` has had two readings.
    Result<double> utilization_percent;
};

struct MachineSample {
    timespec taken{};  // monotonic clock, when the sampling began
    std::vector<DeviceSample> devices;
    /// Accelerator functions without a bound driver that are not among
    /// `devices` (a function that lost its driver after its nodes were
    /// published is a device in the `Disabled` state instead).
    Result<std::vector<smi::PciDevice>> disabled;
    /// Every accelerator PCI function, when the request asked for them.
    Result<std::vector<smi::PciDevice>> functions;
};

/// What one listing of the machine found: the devices and the device-file
/// directory that every device's readings share.
struct Enumeration {
    Result<std::vector<smi::Device>> devices;
    smi::DevListing listing;
    Result<std::vector<smi::PciDevice>> disabled;
    Result<std::vector<smi::PciDevice>> functions;
};

/// The readings of one program still in flight, kept from one sampling to
/// the next (`watch`, the exporter's scrapes): a sampling that finds a
/// reading in flight waits for it and shares its result rather than start
/// another, and one that has outlived its timeout is reported timed out at
/// once. So a device stuck in the kernel holds one thread, however often
/// it is sampled.
struct Readers {
    std::mutex mutex;
    std::shared_ptr<Task<Enumeration>> enumeration;
    std::map<smi::Bdf, std::shared_ptr<Task<DeviceSample>>> devices;
};

struct SampleRequest {
    Deadline deadline;
    /// Above 0: each device's counters are read, then everything this long
    /// after, and its utilisation measured over the interval.
    double utilization_interval_s = 0;
    bool list_functions = false;  // also list every accelerator PCI function
    std::optional<smi::Bdf> only;  // read only this device
};

/// Reads every device (or the one asked for) concurrently on a bounded
/// number of threads, listing the device-file directory once for all.
/// A reading still running at the deadline is a timed-out error in the
/// record. Fails when the PCI function directory cannot be listed or the
/// listing itself does not finish in time.
Result<MachineSample> sample_machine(Readers& readers, const SampleRequest& request);

/// Reads every field of one device, its device files from `listing`, on
/// the calling thread.
DeviceSample sample_device(const smi::Device& device, std::size_t index, const smi::DevListing& listing);

using CounterMap = std::map<std::uint32_t, smi::PePerformanceCounter>;

/// The cycle counters of every device by address: the baseline of a
/// utilisation measurement.
using CounterSnapshot = std::map<smi::Bdf, Result<CounterMap>>;

/// The counters a sample holds, as the baseline of the next one.
CounterSnapshot counters_of(const MachineSample& sample);

/// Fills each device's utilisation from its counters and those the same
/// device (same address) had in `earlier`.
void measure_utilization(MachineSample& now, const CounterSnapshot& earlier);
void measure_utilization(DeviceSample& device, const CounterSnapshot& earlier);

/// The sum of the device's memory groups.
Result<MemoryTotals> memory_totals(const DeviceSample& sample);

/// "performance" or "powersave", the words the command also accepts.
std::string_view to_string(smi::GovernorProfile profile);

/// How one device relates to another, for the topology view.
struct PeerSample {
    Result<smi::LinkType> link_type;
    bool p2p_accessible = false;
};

struct TopologySample {
    std::vector<smi::Device> devices;
    std::vector<Result<std::optional<std::uint32_t>>> sockets;  // by device
    std::vector<Result<std::string>> local_cpus;                // the "local_cpus" mask, by device
    std::vector<std::vector<PeerSample>> peers;                 // [a][b]; the diagonal is unused
};

Result<TopologySample> sample_topology();

/// The monotonic clock now.
timespec monotonic_now();

/// `t` plus `seconds` (not negative).
timespec add_seconds(timespec t, double seconds);

/// Sleeps until `deadline` on the monotonic clock; false when a signal
/// handler cut the sleep short.
bool sleep_until(const timespec& deadline);

/// Sleeps `seconds`, whatever signals arrive meanwhile.
void wait_seconds(double seconds);

}  // namespace tarvina
