/*
 * Runs scontrol under the Scontrol's deadline, adding its slurm_conf as SLURM_CONF. A nonzero exit
 * becomes an error carrying the first line scontrol wrote, taken from stderr, else stdout, else
 * the exit status. expand_hostlist builds on this.
 */
#include "scontrol.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "run_program.hpp"
#include "text.hpp"

namespace tarvina {

smi::Result<std::string> scontrol(const Scontrol& slurm, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"scontrol"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // With no slurm_conf, any SLURM_CONF inherited from this process's environment is passed on
    // unchanged.
    if (slurm.slurm_conf) env.push_back("SLURM_CONF=" + *slurm.slurm_conf);
    auto ran = TRY(run_program(argv, slurm.deadline, env));
    if (ran.status == 0) return std::move(ran.out);
    // scontrol says some failures ("Node x not found") on stdout.
    auto lines = smi::split_lines(smi::trim_white_space(ran.err));
    if (lines.empty()) lines = smi::split_lines(smi::trim_white_space(ran.out));
    // An exit of 1 with no output gives "scontrol show job 7: exit status 1".
    const auto why = lines.empty() ? fmt::format("exit status {}", ran.status) : std::string(lines.front());
    return std::unexpected(smi::SmiError::unexpected_value(fmt::format("scontrol {}: {}", fmt::join(args, " "), why)));
}

smi::Result<std::vector<std::string>> expand_hostlist(const Scontrol& slurm, std::string_view hostlist) {
    // A plain name is itself; only the others cost a run of scontrol.
    if (hostlist.find_first_of("[,") == std::string_view::npos) return std::vector<std::string>{std::string(hostlist)};
    const auto expanded = TRY(scontrol(slurm, {"show", "hostnames", std::string(hostlist)}));
    std::vector<std::string> names;
    // Splitting on any white space keeps scontrol's order of names.
    for (const auto word : smi::split_white_space(expanded)) names.emplace_back(word);
    return names;
}

}  // namespace tarvina
