#include "escape.hpp"

#include <cstdio>

#include "text.hpp"

namespace tarvina {

// Characters that move the cursor, switch the terminal's modes or reorder
// the text around them: line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates.
static bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char code[16];
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = smi::decode_utf8(text, at);
        const char32_t c = decoded.code_point;
        if (!decoded.valid) {
            out += "\uFFFD";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (needs_escape(c)) {
            std::snprintf(code, sizeof code, c < 0x100 ? "\\x%02x" : "\\u{%x}", unsigned(c));
            out += code;
        } else {
            out.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    return out;
}

}  // namespace tarvina
