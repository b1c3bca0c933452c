// The per-core attributes "metrics" and "alloc_status", and the fusion
// groups worked out from the allocations.
#include <algorithm>
#include <cinttypes>

#include "check.hpp"
#include "sysfs/zelk/pe_mgmt.hpp"

using namespace smi;
using namespace smi_fuzz;

static std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

static void check_metrics(std::string_view text) {
    const auto counter = parse_metrics(text);
    if (!counter)
        return CHECK(fails_with(counter, "performance counter has unexpected format") ||
                     fails_with_prefix(counter, "invalid hex u64: '"));
    const auto again = parse_metrics("CycleCount: " + hex(counter->cycle_count) + "\nTaskCycleCount: " +
                                     hex(counter->task_execution_cycle) + "\n");
    CHECK(again && again->cycle_count == counter->cycle_count &&
          again->task_execution_cycle == counter->task_execution_cycle);
}

static void check_alloc_status(std::string_view text) {
    const auto info = parse_alloc_status(text);
    if (!info)
        return CHECK(fails_with(info, "alloc_status has unexpected format") ||
                     fails_with_prefix(info, "invalid hex u64: '"));
    CHECK(parse_alloc_status("dram_capacity: " + hex(info->total_bytes) + "\ndram_usage: " + hex(info->in_use_bytes) +
                             "\nshared_capacity: 0\nshared_usage: 0\n") == *info);
}

// Cores and their allocations from the input's bytes: the groups must cover
// the cores in order, each keyed by its first and last core and holding the
// first core's allocation, or name the group that runs past the last core.
static void check_fusion_groups(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t share = 1 + read_le<std::uint16_t>(data, size, 0);
    std::vector<std::uint32_t> pes;
    std::vector<MemoryInfo> infos;
    std::uint32_t pe = 0;
    for (std::size_t at = 2; at + 2 < size && pes.size() < 64; at += 3) {
        pe += data[at] & 3;  // gaps, as cores without a device file leave
        pes.push_back(pe++);
        infos.push_back({read_le<std::uint16_t>(data, size, at + 1) * (share / 4 + 1), 0});
    }
    const auto groups = fusion_groups(7, pes, infos, share);
    if (!groups) return CHECK(groups.error().kind == SmiError::Kind::UnexpectedValue &&
                              groups.error().message.starts_with("fusion group at PE ") &&
                              groups.error().message.ends_with(") exceeds accessible cores"));
    std::size_t i = 0;
    for (const auto& [range, info] : *groups) {
        CHECK(range.dev_node_index == 7 && i < pes.size() && range.start_core == pes[i] && info == infos[i]);
        // A group of as many cores as its first core's allocation has shares.
        const std::size_t first = i;
        while (i < pes.size() && pes[i] <= range.end_core) ++i;
        CHECK(pes[i - 1] == range.end_core && i - first == std::max<std::uint64_t>(info.total_bytes / share, 1));
    }
    CHECK(i == pes.size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_metrics(text);
    check_alloc_status(text);
    check_fusion_groups(data, size);
    return 0;
}
