// The lines of one GRES in a gres.conf, in the order in which slurmd
// numbers them (a job's `IDX`): the file's order, except that slurmd
// gathers the lines of each type where the type first appears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvina {

struct GresConfLine {
    std::string node_name;  // NodeName=, a hostlist; empty: every node
    std::string type;       // Type=; empty when none
    std::string file;       // File=, perhaps a range ("/dev/zelk/npu[0-3]"); empty when none
};

/// The lines of `text` whose Name is `name`, in slurmd's order. Keys are
/// case-blind, "#" begins a comment and a line that ends in "\" goes on in
/// the next.
std::vector<GresConfLine> gres_conf_lines(std::string_view text, std::string_view name);

}  // namespace tarvina
