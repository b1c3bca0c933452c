/*
 * Reads GRES text from scontrol output. node_allocations picks out each Nodes= line of a job's
 * detailed listing together with its GRES= word. split_gres cuts a GRES list into heads and
 * parenthesised details. gres_indices and gres_count go through split_gres and the name match in
 * named, then gather indices or add up counts. Both return nothing rather than a partial answer
 * when any matching entry cannot be read, but an empty list gives an empty answer.
 */
#include "job_gres.hpp"

#include <algorithm>

#include "cpu_set.hpp"
#include "number.hpp"
#include "text.hpp"

namespace tarvina {

std::vector<NodeAllocation> node_allocations(std::string_view show_job) {
    std::vector<NodeAllocation> allocations;
    for (const auto line : smi::split_lines(show_job)) {
        const auto words = smi::split_white_space(line);
        // Only lines whose first word starts with Nodes= become allocations, and the text after
        // "Nodes=" is kept as given.
        if (words.empty() || !words[0].starts_with("Nodes=")) continue;
        NodeAllocation allocation{.nodes = std::string(words[0].substr(6)), .gres = {}};
        // A line without a GRES= word leaves gres empty; if a line has several, the last one wins.
        for (const auto word : words)
            if (word.starts_with("GRES=")) allocation.gres = word.substr(5);
        allocations.push_back(std::move(allocation));
    }
    return allocations;
}

// Entries are separated by commas, and so may be the lists inside an
// entry's parentheses.
std::optional<std::vector<GresEntry>> split_gres(std::string_view gres) {
    std::vector<GresEntry> entries;
    for (std::size_t at = 0; at < gres.size();) {
        const auto open = gres.find('(', at);
        const auto comma = gres.find(',', at);
        // An entry has a detail only when its '(' comes before the next comma. In
        // "gpu:1(IDX:0),npu:zelk:2(IDX:0,2)", the second entry's '(' precedes the comma inside
        // "0,2", so that entry runs to its ')' and that comma is not taken as a separator.
        const bool has_detail = open != std::string_view::npos && (comma == std::string_view::npos || open < comma);
        const auto close = has_detail ? gres.find(')', open) : std::string_view::npos;
        // An unclosed parenthesis makes the whole list unreadable, not just its last entry.
        if (has_detail && close == std::string_view::npos) return std::nullopt;
        const auto entry_end = has_detail ? close + 1 : std::min(comma, gres.size());
        GresEntry entry{.head = gres.substr(at, (has_detail ? open : entry_end) - at), .detail = std::nullopt};
        if (has_detail) entry.detail = gres.substr(open + 1, close - open - 1);
        entries.push_back(entry);
        at = entry_end;
        // Skips one separator. Text after ')' that is not a comma becomes the start of the next
        // entry's head.
        if (at < gres.size() && gres[at] == ',') ++at;
    }
    return entries;
}

static bool named(const GresEntry& entry, std::string_view name) {
    // Matches the bare name or the name followed by ':'. "npu" matches "npu" and "npu:zelk:2" but
    // not "npus:1".
    return entry.head == name || (entry.head.starts_with(name) && entry.head.substr(name.size()).starts_with(':'));
}

std::optional<std::vector<std::uint32_t>> gres_indices(std::string_view gres, std::string_view name) {
    const auto entries = split_gres(gres);
    if (!entries) return std::nullopt;
    std::vector<std::uint32_t> indices;
    for (const auto& entry : *entries) {
        if (!named(entry, name)) continue;
        // A matching entry without an IDX: list fails the whole call rather than being skipped.
        if (!entry.detail || !entry.detail->starts_with("IDX:")) return std::nullopt;
        // Slurm lists indices as the kernel lists CPUs: "0-1,3".
        const auto listed = parse_cpu_list(entry.detail->substr(4));
        if (!listed) return std::nullopt;
        indices.insert(indices.end(), listed->begin(), listed->end());
    }
    std::ranges::sort(indices);  // entries of several types may interleave
    // An index listed under two types, such as 0 under npu:zelk and npu:zelk_plus, is kept once.
    const auto repeats = std::ranges::unique(indices);
    indices.erase(repeats.begin(), repeats.end());
    return indices;
}

std::optional<std::uint64_t> gres_count(std::string_view gres, std::string_view name) {
    const auto entries = split_gres(gres);
    if (!entries) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (!named(entry, name)) continue;
        // The count is what follows the last ':'. For "npu:zelk:3(S:0-1),npu:zelk_plus:1(S:1)"
        // that gives 3 and 1, a total of 4.
        const auto count = smi::parse_int<std::uint32_t>(entry.head.substr(entry.head.rfind(':') + 1));
        // A bare "npu" carries no count, so it is rejected rather than counted as one.
        if (entry.head == name || !count) return std::nullopt;
        total += *count;
    }
    return total;
}

}  // namespace tarvina
