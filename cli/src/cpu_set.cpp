/*
 * Converts the kernel's two spellings of a CPU set into ascending vectors of CPU numbers, and
 * turns a set back into list text. parse_cpu_mask splits groups from the right and expands their
 * bits. parse_cpu_list expands each range, then sorts and removes repeats. format_cpu_list folds
 * runs of consecutive CPUs into ranges. Both parsers reject anything that reaches MAX_CPUS, which
 * bounds how large a set can grow.
 */
#include "cpu_set.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "number.hpp"
#include "text.hpp"

namespace tarvina {

// Far above the largest CPU number a kernel can be built for, and low
// enough that a hostile file cannot make a set exhaust memory.
static constexpr std::uint32_t MAX_CPUS = 1 << 16;

std::optional<CpuSet> parse_cpu_mask(std::string_view mask) {
    std::vector<std::uint32_t> groups;  // least significant first
    // Groups are taken from the right, so "00000000,00ff0000" yields 0x00ff0000 first (CPUs 16-23)
    // and then 0.
    for (auto rest = smi::trim_white_space(mask);;) {
        const auto comma = rest.rfind(',');
        const auto group = smi::parse_int<std::uint32_t>(comma == rest.npos ? rest : rest.substr(comma + 1), 16);
        // With MAX_CPUS at 65536 this allows at most 2048 groups; a mask with 2049 groups is
        // rejected before it is expanded.
        if (!group || 32 * (groups.size() + 1) > MAX_CPUS) return std::nullopt;
        groups.push_back(*group);
        if (comma == rest.npos) break;
        rest = rest.substr(0, comma);
    }
    CpuSet cpus;
    // Group g and bit b give CPU 32g+b, in ascending order without repeats, so the result needs no
    // sort.
    for (std::uint32_t g = 0; g < groups.size(); ++g)
        for (std::uint32_t bit = 0; bit < 32; ++bit)
            if (groups[g] >> bit & 1) cpus.push_back(32 * g + bit);
    return cpus;
}

std::optional<CpuSet> parse_cpu_list(std::string_view list) {
    CpuSet cpus;
    list = smi::trim_white_space(list);
    if (list.empty()) return cpus;  // the kernel's spelling of no CPU
    for (std::size_t start = 0; start <= list.size();) {
        auto end = list.find(',', start);
        if (end == list.npos) end = list.size();
        const auto item = list.substr(start, end - start);
        const auto dash = item.find('-');
        const auto first = smi::parse_int<std::uint32_t>(item.substr(0, dash));
        const auto last = dash == item.npos ? first : smi::parse_int<std::uint32_t>(item.substr(dash + 1));
        // A reversed range such as "5-3" is rejected, and keeping last below 65536 means the
        // increment below cannot wrap the uint32.
        if (!first || !last || *first > *last || *last >= MAX_CPUS) return std::nullopt;
        for (std::uint32_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
        start = end + 1;
    }
    // Items may overlap or come out of order, as in "8,0-3,2", so sorting and unique restore the
    // ascending, no-repeat rule of CpuSet.
    std::ranges::sort(cpus);
    const auto repeats = std::ranges::unique(cpus);
    cpus.erase(repeats.begin(), repeats.end());
    return cpus;
}

std::string format_cpu_list(const CpuSet& cpus) {
    std::string text;
    // Relies on cpus being ascending; the set {16..23, 40} gives "16-23,40".
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
        if (!text.empty()) text += ',';
        text += i == last ? fmt::format("{}", cpus[i]) : fmt::format("{}-{}", cpus[i], cpus[last]);
        i = last + 1;
    }
    return text;
}

}  // namespace tarvina
