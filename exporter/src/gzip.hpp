// gzip for the scrape's text, when the client says it takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvina {

/// Whether an Accept-Encoding header value admits gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);

/// `text` compressed in the gzip format; nothing when zlib fails.
std::optional<std::string> gzip(std::string_view text);

}  // namespace tarvina
