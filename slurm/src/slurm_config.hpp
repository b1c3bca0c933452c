// Where this node's Slurm configuration is. Slurm's commands read
// $SLURM_CONF, or their built-in path; slurmd runs a HealthCheckProgram with
// almost no environment, so a slurmd started with another configuration
// (`-f FILE`, or SLURM_CONF in its own environment) is asked directly.
#pragma once

#include <optional>
#include <string>

namespace tarvina {

/// Debian's Slurm reads this when nothing names another.
inline constexpr std::string_view DEFAULT_SLURM_CONF = "/etc/slurm/slurm.conf";

/// The slurm.conf to read when it is not the default: $SLURM_CONF, else
/// the one of the slurmd that started this process.
std::optional<std::string> find_slurm_conf();

/// gres.conf, which Slurm reads beside slurm.conf.
std::string gres_conf_beside(const std::optional<std::string>& slurm_conf);

}  // namespace tarvina
