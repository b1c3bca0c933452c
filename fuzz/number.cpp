// The strict integer helpers at every width and radix, and the hexadecimal
// forms built on them.
#include <charconv>
#include <cinttypes>
#include <limits>

#include "check.hpp"
#include "number.hpp"
#include "sysfs.hpp"
#include "sysfs/zelk/pe_mgmt.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

template <class T>
static std::string render(T value, unsigned radix) {
    char text[72];
    const auto end = std::to_chars(text, text + sizeof text, value, int(radix)).ptr;
    return std::string(text, end);
}

// The digits without leading zeros, in lower case ("0" for zero).
static std::string significant(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    std::string text(first == std::string_view::npos ? "0" : digits.substr(first));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Judged against the grammar: a text of one optional sign and digits of the
// radix parses to the number those digits write, unless it lies beyond the
// type; any other text fails.
template <class T>
static void check_int(std::string_view text, unsigned radix) {
    const auto value = parse_int<T>(text, radix);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || (std::is_signed_v<T> && digits[0] == '-'))) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool grammatical = !digits.empty();
    for (char c : digits) grammatical = grammatical && digit_value(c) < radix;
    if (!grammatical) return CHECK(!value);

    const std::string written = significant(digits);
    if (value) {
        CHECK(render(*value, radix) == (negative && written != "0" ? "-" : "") + written);
        CHECK(parse_int<T>(render(*value, radix), radix) == *value);
        return;
    }
    // Rejected for its size alone: more digits than the limit, or as many and greater.
    const std::string bound = negative ? render(std::numeric_limits<T>::min(), radix).substr(1)
                                       : render(std::numeric_limits<T>::max(), radix);
    const std::string limit = significant(bound);
    CHECK(written.size() > limit.size() || (written.size() == limit.size() && written > limit));
}

template <class T>
static void check_every_radix(std::string_view text) {
    for (unsigned radix = 2; radix <= 16; ++radix) check_int<T>(text, radix);
}

static void check_strip_hex_prefix(std::string_view text) {
    const auto rest = strip_hex_prefix(text);
    CHECK(!rest.starts_with("0x") && text.ends_with(rest));
    std::string_view prefix = text.substr(0, text.size() - rest.size());
    while (prefix.starts_with("0x")) prefix.remove_prefix(2);
    CHECK(prefix.empty());
}

static void check_hex_u64(std::string_view text) {
    const auto value = parse_hex_u64(text);
    if (!value) return CHECK(fails_with(value, "invalid hex u64: " + quoted(trim_white_space(text))));
    char rendered[24];
    std::snprintf(rendered, sizeof rendered, "0x%" PRIx64, *value);
    CHECK(parse_hex_u64(rendered) == *value);
    // The kernel's 16-bit form reads the same texts where the value fits.
    const auto narrow = parse_sysfs_hex_u16(text);
    CHECK(narrow == (*value <= 0xffff ? std::optional<std::uint16_t>(*value) : std::nullopt));
}

static void check_sysfs_hex_u16(std::string_view text) {
    const auto value = parse_sysfs_hex_u16(text);
    if (!value) return;
    char rendered[8];
    std::snprintf(rendered, sizeof rendered, "0x%04x", unsigned(*value));
    CHECK(parse_sysfs_hex_u16(rendered) == *value);
    CHECK(parse_hex_u64(text) == *value);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_every_radix<std::uint8_t>(text);
    check_every_radix<std::uint16_t>(text);
    check_every_radix<std::uint32_t>(text);
    check_every_radix<std::uint64_t>(text);
    check_every_radix<std::int8_t>(text);
    check_every_radix<std::int16_t>(text);
    check_every_radix<std::int32_t>(text);
    check_every_radix<std::int64_t>(text);
    check_strip_hex_prefix(text);
    check_hex_u64(text);
    check_sysfs_hex_u16(text);
    return 0;
}
