// What every harness shares: the input as text, a check that stops the run
// when a property fails, and the test that an error is the one expected.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"

// Stops the run at the first violated property; libFuzzer then keeps the input.
#define CHECK(condition) \
    ((condition) ? void(0) : smi_fuzz::fail(#condition, __FILE__, __LINE__))

namespace smi_fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Whether `result` failed with the `Parse` error `message`, rendered as
/// "parse error: {message}".
template <class T>
bool fails_with(const smi::Result<T>& result, std::string_view message) {
    return !result && result.error().kind == smi::SmiError::Kind::Parse && result.error().message == message &&
           smi::to_string(result.error()) == "parse error: " + std::string(message);
}

/// Whether `result` failed with a `Parse` error whose message starts with `prefix`.
template <class T>
bool fails_with_prefix(const smi::Result<T>& result, std::string_view prefix) {
    return !result && result.error().kind == smi::SmiError::Kind::Parse && result.error().message.starts_with(prefix);
}

/// The same double: NaN matches any NaN, and zeros keep their sign.
inline bool same(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// "'" + text + "'", as the messages quote their input.
inline std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

/// The bytes of `data` from `at` read as a little-endian number, zero past the end.
template <class T>
T read_le(const std::uint8_t* data, std::size_t size, std::size_t at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && at + i < size; ++i) value |= T(data[at + i]) << (8 * i);
    return value;
}

}  // namespace smi_fuzz
