/*
 * Reads gres.conf text and keeps the lines that declare one GRES name, ordered as the header
 * describes. Each physical line loses its "#" comment and surrounding white space; lines ending in
 * "\" are joined with a space into one logical line. That line is then split into key=value words.
 * Finally a stable sort groups equal types where each first appears.
 */
#include "gres_conf.hpp"

#include <strings.h>

#include <algorithm>

#include "text.hpp"

namespace tarvina {

static bool same_key(std::string_view a, std::string_view b) {
    // Sizes are checked first, so strncasecmp compares only whole keys and "Names" never matches
    // "Name".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

static void add_line(std::string_view line, std::string_view name, std::vector<GresConfLine>& lines) {
    bool named = false;
    GresConfLine found;
    for (const auto word : smi::split_white_space(line)) {
        const auto equals = word.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = word.substr(0, equals);
        const auto value = word.substr(equals + 1);
        // Keys are case-blind but the Name value is compared exactly; a later Name= overrides an
        // earlier one.
        if (same_key(key, "Name")) named = value == name;
        else if (same_key(key, "NodeName")) found.node_name = value;
        else if (same_key(key, "Type")) found.type = value;
        else if (same_key(key, "File")) found.file = value;
    }
    if (named) lines.push_back(std::move(found));
}

std::vector<GresConfLine> gres_conf_lines(std::string_view text, std::string_view name) {
    std::vector<GresConfLine> lines;
    std::string joined;
    for (auto line : smi::split_lines(text)) {
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = smi::trim_white_space(line);
        const bool continued = line.ends_with('\\');
        if (continued) line.remove_suffix(1);
        // The space keeps the tail of one physical line from running into the head of the next.
        joined.append(line).append(" ");
        if (continued) continue;
        add_line(joined, name, lines);
        joined.clear();
    }
    // Flushes a last line that ended in "\"; otherwise joined is empty, holds no Name, and adds
    // nothing.
    add_line(joined, name, lines);
    std::vector<std::string> types;  // in the order they first appear
    for (const auto& line : lines)
        if (std::ranges::find(types, line.type) == types.end()) types.push_back(line.type);
    // Types first seen in the order a, b give keys 0 and 1, so lines typed a, b, a become a, a, b,
    // each type keeping its file order.
    std::ranges::stable_sort(lines, {}, [&](const GresConfLine& line) { return std::ranges::find(types, line.type) - types.begin(); });
    return lines;
}

}  // namespace tarvina
