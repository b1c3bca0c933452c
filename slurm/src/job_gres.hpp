// What `scontrol show job -d` says a job holds on each of its nodes:
//     Nodes=node[1-2] CPU_IDs=0-3 Mem=0 GRES=npu:zelk:2(IDX:0,2)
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

/// The indices of the GRES called `name` in an allocation's GRES=, in
/// ascending order; absent when they cannot be read.
std::optional<std::vector<std::uint32_t>> gres_indices(std::string_view gres, std::string_view name);

}  // namespace tarvina
