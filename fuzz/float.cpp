// Floats in text: what the parser takes, and the decimal text every value
// renders to, which must read back as the same value.
#include <bit>
#include <cmath>
#include <cstdlib>

#include "check.hpp"
#include "number.hpp"

using namespace smi;
using namespace smi_fuzz;

// No fewer digits read back as the value: of the two numbers with one
// significant digit less that enclose it, neither is it.
static void check_shortest(double value, const std::string& text) {
    if (!std::isfinite(value) || value == 0) return;
    std::string digits;
    long point = 0;  // the value is 0.{digits} times ten to this
    bool fraction = false;
    for (char c : text) {
        if (c == '.') fraction = true;
        if (c < '0' || c > '9') continue;
        digits += c;
        if (!fraction) ++point;
    }
    const std::size_t lead = digits.find_first_not_of('0');
    digits.erase(0, lead);
    point -= long(lead);
    while (digits.ends_with('0')) digits.pop_back();
    if (digits.size() < 2) return;
    for (const bool up : {false, true}) {
        std::string shorter = digits.substr(0, digits.size() - 1);
        long shorter_point = point;
        for (std::size_t at = shorter.size(); up && at-- > 0;) {
            if (shorter[at] != '9') {
                ++shorter[at];
                break;
            }
            shorter[at] = '0';
            if (at == 0) shorter.insert(0, "1"), ++shorter_point;
        }
        const std::string candidate = "0." + shorter + "e" + std::to_string(shorter_point);
        CHECK(std::strtod(candidate.c_str(), nullptr) != std::fabs(value));
    }
}

static void check_rendering(double value) {
    const std::string text = format_float(value);
    CHECK(text.find_first_of("eE") == std::string::npos);
    const auto back = parse_float(text);
    CHECK(back && same(*back, value));
    // Whole values are written without a fraction.
    if (std::isfinite(value) && value == std::trunc(value)) CHECK(text.find('.') == std::string::npos);
    check_shortest(value, text);
}

static void check_parse(std::string_view text) {
    const auto value = parse_float(text);
    if (!value) return;
    // The C library's correctly rounded conversion reads every accepted text
    // whole and to the same value, out-of-range ones included.
    const std::string copy(text);
    char* end = nullptr;
    const double expected = std::strtod(copy.c_str(), &end);
    CHECK(end == copy.c_str() + copy.size());
    CHECK(same(*value, expected));
    check_rendering(*value);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_parse(as_text(data, size));
    check_rendering(std::bit_cast<double>(read_le<std::uint64_t>(data, size, 0)));
    return 0;
}
