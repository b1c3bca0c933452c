// What reaches the terminal: text from files with its control characters
// escaped, columns aligned by display width, JSON documents, and errors as
// one line on stderr with a documented exit status.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "escape.hpp"

#include "error.hpp"

namespace tarvina {

using Json = nlohmann::ordered_json;

/// The version of the JSON documents' layout, their "schema_version";
/// raised whenever a key changes meaning or goes away.
inline constexpr int SCHEMA_VERSION = 1;

/// The command's exit statuses.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_FAILURE_OTHER = 1,   // any other failure of the library or the system
    EXIT_USAGE = 2,           // bad arguments
    EXIT_NOT_FOUND = 3,       // no such device
    EXIT_NOT_AVAILABLE = 4,   // the device has no bound driver
    EXIT_UNHEALTHY = 5,       // `health`: some device is unhealthy
};

/// The status for a failure of the library.
ExitStatus exit_status(const smi::SmiError& error);

/// Prints the error's text as one line on stderr and returns its status.
ExitStatus report(const smi::SmiError& error);

/// Prints `message` as one line on stderr, prefixed with the program's name.
void print_error(std::string_view message);

/// The number of terminal columns `text` takes (wide characters count two,
/// combining marks none).
std::size_t display_width(std::string_view text);

/// `text` followed by blanks up to `width` columns.
std::string pad(std::string_view text, std::size_t width);

/// Rows of cells as columns aligned by display width, two blanks apart,
/// each line ending in a line feed. Cells are escaped. `widths`, when given,
/// holds the columns' widths so far and keeps them for the next rows, so
/// that rows printed in batches stay aligned.
std::string align_columns(const std::vector<std::vector<std::string>>& rows,
                          std::vector<std::size_t>* widths = nullptr);

/// A JSON document: an object whose first key is "schema_version".
Json json_document();

/// The document as text, indented, or on one line for a stream of
/// documents, ending in a line feed.
std::string json_text(const Json& document, bool one_line = false);

/// Writes `document` to stdout as json_text gives it; false when stdout
/// cannot take it.
bool print_json(const Json& document, bool one_line = false);

/// Writes `text` to stdout; false when stdout is closed or full.
bool write_out(std::string_view text);

}  // namespace tarvina
