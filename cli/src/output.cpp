/*
 * Implements the output helpers: errors become one escaped line on stderr with the matching exit
 * status, tables are laid out by terminal display width computed with wcwidth, and JSON documents
 * start with schema_version and are dumped with invalid UTF-8 replaced. Table cells and error
 * messages go through escape before they are measured or printed, so every width is that of the
 * escaped text.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cwchar>

#include <fmt/format.h>

#include "text.hpp"

namespace tarvina {

ExitStatus exit_status(const smi::SmiError& error) {
    // Every kind other than the two listed gives status 1.
    switch (error.kind) {
    case smi::SmiError::Kind::DeviceNotFound: return EXIT_NOT_FOUND;
    case smi::SmiError::Kind::DeviceNotAvailable: return EXIT_NOT_AVAILABLE;
    default: return EXIT_FAILURE_OTHER;
    }
}

void print_error(std::string_view message) {
    // The whole line is built first so that a single write() to the file descriptor carries it,
    // bypassing stdio's stderr stream.
    const std::string line = fmt::format("tarvina-smi: {}\n", escape(message));
    // Nothing more can be done when stderr itself fails.
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

ExitStatus report(const smi::SmiError& error) {
    print_error(smi::to_string(error));
    return exit_status(error);
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = smi::decode_utf8(text, at);
        // wcwidth knows wide and combining characters under a UTF-8 locale
        // (main selects one); it answers -1 for what it cannot place.
        const int w = wcwidth(wchar_t(decoded.code_point));
        // A -1 answer counts as one column so such text still takes up room; "e" followed by a
        // combining acute accent gives 1 + 0 = 1.
        width += w < 0 ? 1 : std::size_t(w);
        at += decoded.length;
    }
    return width;
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t have = display_width(text);
    // Never truncates: text already at or beyond `width` comes back unchanged.
    if (have < width) out.append(width - have, ' ');
    return out;
}

std::string align_columns(const std::vector<std::vector<std::string>>& rows, std::vector<std::size_t>* kept) {
    std::vector<std::vector<std::string>> escaped;
    // Starting from the kept widths makes earlier batches' widths a floor, so a column only ever
    // widens.
    std::vector<std::size_t> widths = kept ? *kept : std::vector<std::size_t>{};
    for (const auto& row : rows) {
        auto& cells = escaped.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            cells.push_back(escape(row[i]));
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], display_width(cells.back()));
        }
    }
    std::string out;
    for (const auto& cells : escaped) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i)
            line += i + 1 == cells.size() ? cells[i] : pad(cells[i], widths[i]) + "  ";
        out += line + "\n";
    }
    if (kept) *kept = std::move(widths);
    return out;
}

Json json_document() {
    return Json{{"schema_version", SCHEMA_VERSION}};
}

bool write_out(std::string_view text) {
    // The flush is checked as well, so that a write refused by a closed pipe is reported here and
    // not lost at exit.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

std::string json_text(const Json& document, bool one_line) {
    // Texts from the library are valid UTF-8; anything else is replaced, never thrown.
    return document.dump(one_line ? -1 : 2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool print_json(const Json& document, bool one_line) {
    return write_out(json_text(document, one_line));
}

}  // namespace tarvina
