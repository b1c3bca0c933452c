// Text from files on its way to a terminal or a log line: whatever could
// drive the terminal or split the line is written as an escape.
#pragma once

#include <string>
#include <string_view>

namespace tarvina {

/// `text` with every control character (C0, DEL, C1) and every character
/// that reorders or separates lines on a terminal written as an escape
/// (\n, \t, \x1b, \u{202e}); a backslash is doubled, so the escaping is
/// unambiguous. Bytes that are not UTF-8 become U+FFFD.
std::string escape(std::string_view text);

}  // namespace tarvina
