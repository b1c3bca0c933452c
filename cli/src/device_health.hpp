// Device health, defined once for every program that asks: the command's
// `health`, and the cluster engines' checks. A function is healthy when its
// driver is bound, the library enumerates it, it reports itself alive, its
// device files are all there and every reading of it came back in time.
// Heat and throttling are not unhealthy (alerts cover them), and nothing
// latches: a device that recovers is healthy at the next check.
#pragma once

#include <string>
#include <vector>

#include "sample.hpp"

namespace tarvina {

struct DeviceHealth {
    smi::PciDevice function;
    std::string name;  // "npu0"; empty when not enumerated
    std::string uuid;  // empty when not enumerated
    std::vector<std::string> reasons;  // why it is unhealthy; empty when healthy

    bool healthy() const { return reasons.empty(); }
};

/// The health of every accelerator PCI function, in PCI address order, from
/// one sampling under `deadline`. Fails only when the functions cannot be
/// listed (or not in time).
Result<std::vector<DeviceHealth>> check_health(Readers& readers, const Deadline& deadline);

/// The health of the functions a sampling found; the sampling must have
/// listed the functions.
Result<std::vector<DeviceHealth>> health_of(const MachineSample& sample);

}  // namespace tarvina
