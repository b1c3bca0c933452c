// tarvina-slurm-task-prolog: slurm.conf's TaskProlog. Slurm tells a task
// nothing about which devices of a GRES other than gpu its job holds, so
// this asks the controller and prints, for slurmstepd to set in the task's
// environment,
//     export TARVINA_VISIBLE_DEVICES=npu0,npu2
// the names of the accelerators the job holds on this node, in the order
// of gres.conf. A job that holds none gets nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gres_conf.hpp"
#include "job_gres.hpp"
#include "program_arguments.hpp"
#include "scontrol.hpp"
#include "slurm_config.hpp"
#include "sysfs.hpp"

namespace tarvina {

static constexpr std::string_view VARIABLE = "TARVINA_VISIBLE_DEVICES";

static std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// This node's accelerator files in gres.conf, each file range expanded:
// the file of the GRES with index i is the i-th.
static smi::Result<std::vector<std::string>> node_files(const Scontrol& slurm, const std::string& node) {
    const auto path = gres_conf_beside(slurm.slurm_conf);
    const auto text = TRY(smi::read_file(path));
    std::vector<std::string> files;
    for (const auto& line : gres_conf_lines(text, "npu")) {
        if (!line.node_name.empty()) {
            const auto nodes = TRY(expand_hostlist(slurm, line.node_name));
            if (std::ranges::find(nodes, node) == nodes.end()) continue;
        }
        if (line.file.empty())
            return std::unexpected(smi::SmiError::unexpected_value(path + ": a line of Name=npu without File="));
        for (auto& file : TRY(expand_hostlist(slurm, line.file))) files.push_back(std::move(file));
    }
    return files;
}

// The names of the accelerators the job holds on `node`; empty for none.
static smi::Result<std::vector<std::string>> visible_devices(const Scontrol& slurm, const std::string& job,
                                                             const std::string& node) {
    const auto shown = TRY(scontrol(slurm, {"show", "job", "-d", job}));
    for (const auto& allocation : node_allocations(shown)) {
        const auto nodes = TRY(expand_hostlist(slurm, allocation.nodes));
        if (std::ranges::find(nodes, node) == nodes.end()) continue;
        const auto indices = gres_indices(allocation.gres, "npu");
        if (!indices)
            return std::unexpected(smi::SmiError::parse(fmt::format("job {}: unreadable GRES={}", job, allocation.gres)));
        if (indices->empty()) return std::vector<std::string>{};
        const auto files = TRY(node_files(slurm, node));
        std::vector<std::string> names;
        for (const auto index : *indices) {
            if (index >= files.size())
                return std::unexpected(smi::SmiError::unexpected_value(fmt::format(
                    "job {} holds npu {} on {}, and gres.conf lists {} there", job, index, node, files.size())));
            names.push_back(files[index].substr(files[index].rfind('/') + 1));
        }
        return names;
    }
    return std::vector<std::string>{};
}

static int run(double timeout_s) {
    const auto job = env_or_empty("SLURM_JOB_ID");
    const auto node = env_or_empty("SLURMD_NODENAME");
    if (job.empty() || node.empty()) {
        std::fprintf(stderr, "tarvina-slurm-task-prolog: SLURM_JOB_ID and SLURMD_NODENAME are not set: "
                             "slurmstepd runs this as TaskProlog\n");
        return 2;
    }
    const Scontrol slurm{.slurm_conf = find_slurm_conf(), .deadline = deadline_in(timeout_s)};
    const auto names = visible_devices(slurm, job, node);
    if (!names) {
        // Slurm logs the task prolog's stderr on the node; the "print" line
        // shows the user why, in the task's own output.
        const auto message = "tarvina-slurm-task-prolog: " + smi::to_string(names.error());
        std::fprintf(stderr, "%s\n", message.c_str());
        std::printf("print %s\n", message.c_str());
        return 1;
    }
    std::string out;
    if (!names->empty()) out = fmt::format("export {}={}\n", VARIABLE, fmt::join(*names, ","));
    // A value inherited from the shell that submitted the job names devices
    // the job does not hold.
    else if (std::getenv(std::string(VARIABLE).c_str())) out = fmt::format("unset {}\n", VARIABLE);
    return std::fputs(out.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}

}  // namespace tarvina

int main(int argc, char** argv) {
    CLI::App app{
        "slurm.conf's TaskProlog: prints \"export TARVINA_VISIBLE_DEVICES=npu0,...\" with the accelerators "
        "the job holds on this node (asked of scontrol, named by gres.conf's File= lines)",
        "tarvina-slurm-task-prolog"};
    double timeout_s = 10;
    app.add_option("--timeout", timeout_s, "Seconds to wait for the controller's answers")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    app.set_version_flag("--version", std::string("tarvina-slurm-task-prolog ") + TARVINA_SMI_VERSION);
    if (const auto stop = tarvina::parse_program_arguments(app, argc, argv)) return *stop;
    return tarvina::run(timeout_s);
}
