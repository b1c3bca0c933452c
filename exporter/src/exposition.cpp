/*
 * Builds the exposition text in memory. Each add() appends one sample line to its family's body,
 * and text() writes each body after its HELP and TYPE lines. Families are found by the address of
 * their Family object, so two Family objects with the same name would give two separate blocks.
 */
#include "exposition.hpp"

#include <cmath>

#include "number.hpp"

namespace tarvina {

// Only backslash, double quote and line feed are rewritten. Every other byte, non-ASCII ones
// included, passes through unchanged.
std::string escape_label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

std::string format_value(double value) {
    if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
    return smi::format_float(value);  // NaN is written NaN, as the format wants
}

// The body of `family`, created empty where the family first appears.
static std::string& body(Exposition& out, const Family& family) {
    // Linear scan by address. A family not yet present is appended, and that fixes its place in
    // the final text.
    for (auto& [f, text] : out.families)
        if (f == &family) return text;
    return out.families.emplace_back(&family, std::string()).second;
}

static void add_text(Exposition& out, const Family& family, Labels labels, std::string_view value) {
    std::string& line = body(out, family);
    line += family.name;
    // A sample without labels is written as the bare name, with no empty braces. Labels
    // bdf=0000:01:00.0 and core=3 with the value 1 give name{bdf="0000:01:00.0",core="3"} 1.
    if (labels.size() != 0) {
        char separator = '{';
        for (const auto& [name, label_value] : labels) {
            line += separator;
            line.append(name).append("=\"").append(escape_label_value(label_value)).append("\"");
            separator = ',';
        }
        line += '}';
    }
    line.append(" ").append(value).append("\n");
}

void add(Exposition& out, const Family& family, Labels labels, double value) {
    add_text(out, family, labels, format_value(value));
}

void add(Exposition& out, const Family& family, Labels labels, std::uint64_t value) {
    add_text(out, family, labels, std::to_string(value));
}

void add(Exposition& out, const Family& family, Labels labels, bool value) {
    add_text(out, family, labels, value ? "1" : "0");
}

std::string text(const Exposition& out) {
    std::string text;
    // Families come out in the order of their first sample, each with all its samples together.
    for (const auto& [family, samples] : out.families) {
        // Help texts are ours and hold no backslash or line feed to escape.
        text.append("# HELP ").append(family->name).append(" ").append(family->help).append("\n");
        text.append("# TYPE ").append(family->name).append(" ").append(family->type).append("\n");
        text += samples;
    }
    return text;
}

}  // namespace tarvina
