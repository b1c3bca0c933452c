// What `scontrol show node` says of a node's state and drain reason.
#pragma once

#include <string>
#include <string_view>

namespace tarvina {

struct NodeState {
    std::string state;   // "IDLE+DRAIN"
    std::string reason;  // without the "[user@time]" Slurm adds; empty when none
    bool drained() const { return state.find("DRAIN") != std::string::npos; }
};

NodeState parse_node_state(std::string_view show_node);

}  // namespace tarvina
