// Floats in text: what the parser takes, and the decimal text every value
// renders to, which must read back as the same value.
#include <bit>
#include <cmath>
#include <cstdlib>

#include "check.hpp"
#include "number.hpp"

using namespace smi;
using namespace smi_fuzz;

// The same double, NaN matching any NaN; zeros keep their sign.
static bool same(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

static void check_rendering(double value) {
    const std::string text = format_float(value);
    CHECK(text.find_first_of("eE") == std::string::npos);
    const auto back = parse_float(text);
    CHECK(back && same(*back, value));
    // Whole values are written without a fraction.
    if (std::isfinite(value) && value == std::trunc(value)) CHECK(text.find('.') == std::string::npos);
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
