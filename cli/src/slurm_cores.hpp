// The machine's cores as Slurm numbers them in gres.conf's `Cores=`. slurmd
// learns the layout through hwloc and counts cores in hwloc's logical
// order: packages in the order of their lowest CPU, then each package's
// dies, then each die's cores, each in the order of its lowest CPU. Only
// online CPUs count.
#pragma once

#include <cstdint>
#include <map>

#include "cpu_set.hpp"
#include "smi.hpp"

namespace tarvina {

struct SlurmCores {
    std::map<std::uint32_t, std::uint32_t> core_of_cpu;  // online CPU -> Slurm's core number
    std::uint32_t count = 0;
    /// Present CPUs that are offline: hwloc still orders packages by them,
    /// which the topology files of online CPUs cannot tell.
    CpuSet offline;
};

/// Reads the CPU topology under "/sys/devices/system/cpu".
smi::Result<SlurmCores> read_slurm_cores();

/// The Slurm core numbers of the online CPUs among `cpus`, ascending.
CpuSet slurm_cores_of(const SlurmCores& cores, const CpuSet& cpus);

}  // namespace tarvina
