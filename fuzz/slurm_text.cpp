// What the Slurm programs and `slurm gres-conf` read: CPU lists and masks,
// gres.conf, and scontrol's answers about a job and a node.
#include <algorithm>
#include <set>

#include "check.hpp"
#include "cpu_set.hpp"
#include "gres_conf.hpp"
#include "job_gres.hpp"
#include "node_state.hpp"

using namespace tarvina;
using namespace smi_fuzz;

static bool ascending_and_bounded(const CpuSet& cpus) {
    return std::ranges::adjacent_find(cpus, std::greater_equal{}) == cpus.end() &&
           (cpus.empty() || cpus.back() < (1u << 16));
}

// A list read, then written, reads back as the same CPUs.
static void check_cpu_sets(std::string_view text) {
    if (const auto cpus = parse_cpu_list(text)) {
        CHECK(ascending_and_bounded(*cpus));
        CHECK(parse_cpu_list(format_cpu_list(*cpus)) == cpus);
    }
    if (const auto cpus = parse_cpu_mask(text)) CHECK(ascending_and_bounded(*cpus));
}

// The lines of each type come together, as slurmd keeps them.
static void check_gres_conf(std::string_view text) {
    const auto lines = gres_conf_lines(text, "npu");
    std::set<std::string> done;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && lines[i].type != lines[i - 1].type) done.insert(lines[i - 1].type);
        CHECK(!done.contains(lines[i].type));
    }
}

static void check_job(std::string_view text) {
    for (const auto& allocation : node_allocations(text)) {
        if (const auto indices = gres_indices(allocation.gres, "npu"))
            CHECK(std::ranges::adjacent_find(*indices, std::greater_equal{}) == indices->end());
    }
    const auto node = parse_node_state(text);
    CHECK(node.drained() == (node.state.find("DRAIN") != std::string::npos));
    // Every entry counted is one split_gres finds.
    if (gres_count(node.gres, "npu").value_or(0) > 0) CHECK(split_gres(node.gres).has_value());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_cpu_sets(text);
    check_gres_conf(text);
    check_job(text);
    return 0;
}
