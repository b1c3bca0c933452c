/*
 * Pulls State=, Gres= and Reason= out of scontrol show node text, line by line. A field never seen
 * stays empty, and a later occurrence overwrites an earlier one.
 */
#include "node_state.hpp"

#include "text.hpp"

namespace tarvina {

NodeState parse_node_state(std::string_view show_node) {
    NodeState node;
    for (const auto line : smi::split_lines(show_node)) {
        const auto trimmed = smi::trim_white_space(line);
        // The reason is free text, spaces and all, on a line of its own.
        if (trimmed.starts_with("Reason=")) {
            auto reason = trimmed.substr(7);
            // Drops only a trailing " [...]" stamp, so "Bad fan [x]" becomes "Bad fan", while a
            // reason not ending in ']' is kept whole.
            if (const auto stamp = reason.rfind(" ["); stamp != std::string_view::npos && reason.ends_with(']'))
                reason = reason.substr(0, stamp);
            node.reason = reason;
            continue;
        }
        for (const auto word : smi::split_white_space(trimmed)) {
            if (word.starts_with("State=")) node.state = word.substr(6);
            else if (word.starts_with("Gres=")) node.gres = word.substr(5);
        }
    }
    return node;
}

}  // namespace tarvina
