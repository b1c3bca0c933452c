// The metrics of one scrape: every accelerator of the machine as sampled by
// the sampling layer, rendered as Prometheus families.
#pragma once

#include <string>
#include <vector>

#include "exposition.hpp"
#include "failure_log.hpp"
#include "sample.hpp"

namespace tarvina {

/// What one scrape read: the accelerator PCI functions and the sample of
/// the devices, each possibly failed.
struct Scrape {
    Result<std::vector<smi::PciDevice>> functions;
    Result<MachineSample> machine;
};

/// Reads the machine; what has not been read by the deadline is a
/// timed-out failure. `readers` keeps the readings still in flight from one
/// scrape to the next.
Scrape read_machine(Readers& readers, const Deadline& deadline);

/// Renders the devices' families into `out`, and adds each reading that
/// failed to `failures`.
void render_devices(Exposition& out, const Scrape& scrape, std::vector<Failure>& failures);

/// The sources a scrape read: "" for the machine, then each device's
/// address (the keys of the failure log).
std::vector<std::string> sources_read(const Scrape& scrape);

/// The exporter's own families: build information, the scrape's duration
/// and whether the accelerators could be listed.
void render_exporter(Exposition& out, const Scrape& scrape, double duration_s);

}  // namespace tarvina
