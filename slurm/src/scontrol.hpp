// Slurm's scontrol, for what the programs ask of the controller: a job's
// resources, a node's state, draining and resuming it, and expanding
// hostlists ("node[1-3]"), which only Slurm's own code expands exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "error.hpp"

namespace tarvina {

struct Scontrol {
    std::optional<std::string> slurm_conf;  // passed as SLURM_CONF; absent: scontrol's default
    Deadline deadline;                      // for every call
};

/// scontrol's output for `args`; fails with the first line of what it
/// wrote to stderr when it exits with a failure.
smi::Result<std::string> scontrol(const Scontrol& slurm, const std::vector<std::string>& args);

/// The names a hostlist expression stands for, in order.
smi::Result<std::vector<std::string>> expand_hostlist(const Scontrol& slurm, std::string_view hostlist);

}  // namespace tarvina
