// What `scontrol show node` says of a node's state, drain reason and GRES.
#pragma once

#include <string>
#include <string_view>

namespace tarvina {

struct NodeState {
    std::string state;   // "IDLE+DRAIN"
    std::string reason;  // without the "[user@time]" Slurm adds; empty when none
    std::string gres;    // "npu:zelk:2(S:0-1)"; empty when none
    bool drained() const { return state.find("DRAIN") != std::string::npos; }
};

NodeState parse_node_state(std::string_view show_node);

}  // namespace tarvina
