// GRES as scontrol writes them: what `scontrol show job -d` says a job
// holds on each of its nodes,
//     Nodes=node[1-2] CPU_IDs=0-3 Mem=0 GRES=npu:zelk:2(IDX:0,2)
// and what a node has, Gres=npu:zelk:3(S:0-1),npu:zelk_plus:1(S:1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvina {

struct NodeAllocation {
    std::string nodes;  // a hostlist
    std::string gres;   // "gpu:1(IDX:0),npu:zelk:2(IDX:0,2)"; empty when none
};

/// The job's allocation lines, one per group of nodes that got the same.
std::vector<NodeAllocation> node_allocations(std::string_view show_job);

/// One entry of a GRES list: "npu:zelk:2" and what its parentheses hold.
struct GresEntry {
    std::string_view head;
    std::optional<std::string_view> detail;  // "IDX:0,2", "S:0-1"
};

/// The entries of a GRES list; absent when it cannot be read.
std::optional<std::vector<GresEntry>> split_gres(std::string_view gres);

/// The indices of the GRES called `name` in an allocation's GRES=, in
/// ascending order; absent when they cannot be read.
std::optional<std::vector<std::uint32_t>> gres_indices(std::string_view gres, std::string_view name);

/// How many of the GRES called `name` a node's Gres= counts, over all
/// types; absent when that cannot be read.
std::optional<std::uint64_t> gres_count(std::string_view gres, std::string_view name);

}  // namespace tarvina
