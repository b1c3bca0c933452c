#include "job_gres.hpp"

#include <algorithm>

#include "cpu_set.hpp"
#include "text.hpp"

namespace tarvina {

std::vector<NodeAllocation> node_allocations(std::string_view show_job) {
    std::vector<NodeAllocation> allocations;
    for (const auto line : smi::split_lines(show_job)) {
        const auto words = smi::split_white_space(line);
        if (words.empty() || !words[0].starts_with("Nodes=")) continue;
        NodeAllocation allocation{.nodes = std::string(words[0].substr(6)), .gres = {}};
        for (const auto word : words)
            if (word.starts_with("GRES=")) allocation.gres = word.substr(5);
        allocations.push_back(std::move(allocation));
    }
    return allocations;
}

std::optional<std::vector<std::uint32_t>> gres_indices(std::string_view gres, std::string_view name) {
    std::vector<std::uint32_t> indices;
    // Entries are separated by commas, and so are the indices inside an
    // entry's parentheses.
    for (std::size_t at = 0; at < gres.size();) {
        const auto open = gres.find('(', at);
        const auto comma = gres.find(',', at);
        const bool has_indices = open != std::string_view::npos && (comma == std::string_view::npos || open < comma);
        const auto close = has_indices ? gres.find(')', open) : std::string_view::npos;
        if (has_indices && close == std::string_view::npos) return std::nullopt;
        const auto entry_end = has_indices ? close + 1 : std::min(comma, gres.size());
        const auto head = gres.substr(at, (has_indices ? open : entry_end) - at);
        if (head == name || head.starts_with(std::string(name) + ":")) {
            if (!has_indices) return std::nullopt;
            const auto inside = gres.substr(open + 1, close - open - 1);
            if (!inside.starts_with("IDX:")) return std::nullopt;
            // Slurm lists indices as the kernel lists CPUs: "0-1,3".
            const auto listed = parse_cpu_list(inside.substr(4));
            if (!listed) return std::nullopt;
            indices.insert(indices.end(), listed->begin(), listed->end());
        }
        at = entry_end;
        if (at < gres.size() && gres[at] == ',') ++at;
    }
    std::ranges::sort(indices);  // entries of several types may interleave
    const auto repeats = std::ranges::unique(indices);
    indices.erase(repeats.begin(), repeats.end());
    return indices;
}

}  // namespace tarvina
