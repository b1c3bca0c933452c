/*
 * Decides whether a client takes gzip, and compresses a whole scrape in one zlib call.
 * accepts_gzip walks the comma-separated codings and decides on the first gzip or x-gzip entry it
 * meets. gzip allocates deflateBound's worst case up front, so that a single deflate with Z_FINISH
 * can finish, and then trims the output to the bytes written.
 */
#include "gzip.hpp"

#include <algorithm>
#include <cctype>

#include <zlib.h>

namespace tarvina {

// Text that is only blanks gives an empty view.
static std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

static bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool accepts_gzip(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        const std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view coding = trim(item.substr(0, semicolon));
        // Any other coding, "*" included, is skipped.
        if (!equals_ignoring_case(coding, "gzip") && !equals_ignoring_case(coding, "x-gzip")) continue;
        if (semicolon == std::string_view::npos) return true;
        // "q=0", "q=0.0", "q=0.000" refuse it; any other weight takes it.
        const std::string_view weight = trim(item.substr(semicolon + 1));
        // A parameter that is not a q weight counts as taking gzip.
        if (!weight.starts_with("q=") && !weight.starts_with("Q=")) return true;
        // For example, q=0.5 and q=1 accept gzip.
        return weight.substr(2).find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

std::optional<std::string> gzip(std::string_view text) {
    z_stream stream{};
    // 15 window bits plus 16 writes the gzip wrapper instead of zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound is the most the whole input can compress to, so one call cannot run out of
    // output space.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    // Any status other than Z_STREAM_END means the stream did not finish in that one call.
    if (status != Z_STREAM_END) return std::nullopt;
    out.resize(stream.total_out);
    return out;
}

}  // namespace tarvina
