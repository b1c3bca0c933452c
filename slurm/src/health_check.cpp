// tarvina-slurm-health-check: slurm.conf's HealthCheckProgram. When an
// accelerator is unhealthy (as `tarvina-smi health` tells) it drains the
// node with a reason that begins "tarvina:" and names the devices and why;
// when all are healthy again it resumes the node, but only from a drain of
// its own: a node an operator drained for anything else stays drained. A
// node with fewer accelerators than its Gres= in slurm.conf is unhealthy too.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_health.hpp"
#include "job_gres.hpp"
#include "node_state.hpp"
#include "program_arguments.hpp"
#include "scontrol.hpp"
#include "slurm_config.hpp"

namespace tarvina {

static constexpr std::string_view PREFIX = "tarvina:";

// Slurm keeps a reason whole, but a node's line must stay readable.
static constexpr std::size_t MAX_REASON = 512;

// A controller that takes longer than this to answer is not answering.
static constexpr double SCONTROL_TIMEOUT_S = 10;

static void print_error(std::string_view message) {
    std::fprintf(stderr, "tarvina-slurm-health-check: %.*s\n", int(message.size()), message.data());
}

// "tarvina: npu1 (0000:52:00.0): driver not bound; 0000:53:00.0: not enumerated",
// or empty when every device is healthy and the node has as many as
// slurm.conf gives it: an accelerator that fell off the bus is no PCI
// function at all.
static std::string drain_reason(const std::vector<DeviceHealth>& health, const NodeState& node) {
    std::vector<std::string> parts;
    if (const auto configured = gres_count(node.gres, "npu"); configured && *configured > health.size())
        parts.push_back(fmt::format("{} of {} npu not found", *configured - health.size(), *configured));
    for (const auto& h : health) {
        if (h.healthy()) continue;
        const auto bdf = smi::to_string(h.function.bdf);
        const auto who = h.name.empty() ? bdf : fmt::format("{} ({})", h.name, bdf);
        parts.push_back(fmt::format("{}: {}", who, fmt::join(h.reasons, ", ")));
    }
    if (parts.empty()) return "";
    auto reason = fmt::format("{} {}", PREFIX, fmt::join(parts, "; "));
    if (reason.size() > MAX_REASON) reason = reason.substr(0, MAX_REASON - 3) + "...";
    return reason;
}

static std::string this_node() {
    if (const char* name = std::getenv("SLURMD_NODENAME"); name && *name) return name;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string_view name(host);
    return std::string(name.substr(0, name.find('.')));  // Slurm's default node name is the short one
}

static int run(double timeout_s, std::string node) {
    if (node.empty()) node = this_node();
    Readers readers;
    const auto health = check_health(readers, deadline_in(timeout_s));
    if (!health) {
        // Nothing is known of the devices, so the node is left as it is.
        print_error(smi::to_string(health.error()));
        return 1;
    }
    const Scontrol slurm{.slurm_conf = find_slurm_conf(), .deadline = deadline_in(SCONTROL_TIMEOUT_S)};
    const auto shown = scontrol(slurm, {"show", "node", node});
    if (!shown) {
        print_error(smi::to_string(shown.error()));
        return 1;
    }
    const auto state = parse_node_state(*shown);
    const auto reason = drain_reason(*health, state);
    const bool ours = state.drained() && state.reason.starts_with(PREFIX);
    std::vector<std::string> update;
    if (!reason.empty() && (!state.drained() || (ours && state.reason != reason)))
        update = {"update", "NodeName=" + node, "State=DRAIN", "Reason=" + reason};
    else if (reason.empty() && ours)
        update = {"update", "NodeName=" + node, "State=RESUME"};
    if (update.empty()) return 0;
    if (const auto updated = scontrol(slurm, update); !updated) {
        print_error(smi::to_string(updated.error()));
        return 1;
    }
    std::printf("%s\n", reason.empty() ? fmt::format("resumed {}", node).c_str()
                                       : fmt::format("drained {}: {}", node, reason).c_str());
    return 0;
}

}  // namespace tarvina

int main(int argc, char** argv) {
    CLI::App app{
        "slurm.conf's HealthCheckProgram: drains this node with a reason that begins \"tarvina:\" while an "
        "accelerator is unhealthy, and resumes it, from such a drain only, once all are healthy",
        "tarvina-slurm-health-check"};
    double timeout_s = 5;
    std::string node;
    app.add_option("--timeout", timeout_s, "Seconds the devices' readings may take; one not in by then is unhealthy")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--node", node, "The node's name in slurm.conf [$SLURMD_NODENAME, else the short host name]");
    app.set_version_flag("--version", std::string("tarvina-slurm-health-check ") + TARVINA_SMI_VERSION);
    if (const auto stop = tarvina::parse_program_arguments(app, argc, argv)) return *stop;
    const int status = tarvina::run(timeout_s, node);
    // A reading stuck in the kernel would hold the exit; its answer no
    // longer matters.
    std::fflush(stdout);
    if (tarvina::readings_outstanding() > 0) std::_Exit(status);
    return status;
}
