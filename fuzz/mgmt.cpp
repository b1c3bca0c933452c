// The management node's attributes: pe_occupancy, dev, npu_clocks,
// npu_governor and throttle_reason, and the hardware monitor's power1_max.
// Each parsed value, written back as the driver writes it, parses to itself.
#include <cinttypes>

#include "check.hpp"
#include "sysfs/zelk/hwmon.hpp"
#include "sysfs/zelk/mgmt.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

// Either the error names the first line that is not 0 or 1, or there is one status per line,
// numbered from zero, and the rewritten text parses back to the same list.
static void check_core_status(std::string_view text) {
    const auto statuses = parse_core_status(text);
    const auto lines = split_lines(text);
    if (!statuses) {
        // The first line that is neither 0 nor 1 is named, with its number.
        for (std::size_t core = 0; core < lines.size(); ++core) {
            const auto status = trim_white_space(lines[core]);
            if (status == "0" || status == "1") continue;
            // CHECK is a void expression, so it can be returned; the loop stops at the first bad
            // line, which is the only one the error may name.
            return CHECK(fails_with(statuses, "invalid pe_occupancy status " + quoted(status) + " for core " +
                                                  std::to_string(core)));
        }
        // A failure when every line was 0 or 1 has no cause this harness accepts.
        return CHECK(false);
    }
    CHECK(statuses->size() == lines.size());
    std::string written;
    std::uint32_t core = 0;
    for (const auto& [index, status] : *statuses) {
        CHECK(index == core++);
        written += status == CoreStatus::Occupied ? "1\n" : "0\n";
    }
    if (!written.empty()) CHECK(parse_core_status(written) == *statuses);
}

// Any accepted dev text, rewritten as decimal "major:minor", must yield the same pair; padding the
// parser tolerates must not change the numbers.
static void check_major_minor(std::string_view text) {
    const auto numbers = parse_major_minor(text);
    if (!numbers)
        return CHECK(fails_with(numbers, "unexpected dev format: " + quoted(text)) ||
                     fails_with(numbers, "invalid major/minor in dev: " + quoted(text)));
    CHECK(parse_major_minor(std::to_string(numbers->first) + ":" + std::to_string(numbers->second)) == *numbers);
}

// The number comes from the input's first four bytes, so it varies independently of the text it is
// paired with.
static void check_frequencies(std::uint32_t number, std::string_view text) {
    const auto line = parse_frequency_line(number, text);
    if (!line)
        CHECK(fails_with(line, "invalid frequency " + quoted(text) + " for core " + std::to_string(number)));
    else
        CHECK(line->first == number &&
              parse_frequency_line(number, std::to_string(line->second * 1000000ull)) == *line);

    const auto table = parse_core_frequency(text);
    if (!table) return CHECK(fails_with_prefix(table, "invalid frequency '"));
    std::string written;
    std::uint32_t core = 0;
    for (const auto& [index, megahertz] : *table) {
        CHECK(index == core++);
        written += std::to_string(megahertz * 1000000ull) + "\n";
    }
    // One entry per line even on success, so no line is silently dropped.
    CHECK(table->size() == split_lines(text).size());
    if (!written.empty()) CHECK(parse_core_frequency(written) == *table);
}

static void check_governor(std::string_view text) {
    const auto profile = parse_governor_profile(text);
    const auto lines = split_lines(text);
    // The error quotes the first line trimmed, or '' when the text has no lines.
    const auto first = trim_white_space(lines.empty() ? std::string_view() : lines.front());
    if (!profile) return CHECK(fails_with(profile, "unknown governor profile: " + quoted(first)));
    const std::string_view word = *profile == GovernorProfile::Performance ? "performance" : "powersave";
    // The first line only has to end with the word, so text the parser accepts before it is
    // allowed.
    CHECK(first.ends_with(word));
    CHECK(parse_governor_profile(std::string(word) + "\n") == *profile);
}

static void check_throttle(std::string_view text) {
    const auto reasons = parse_throttle_reason(text);
    if (!reasons) return CHECK(fails_with_prefix(reasons, "throttle_reason hex value: "));
    // Every bit of the mask is one reason: the known ones in bit order, then
    // one Unknown per higher bit, lowest first.
    std::uint32_t mask = 0;
    // Starting at -1 lets the first reason's position, even bit 0, count as rising.
    int last_bit = -1;
    for (const auto& reason : *reasons) {
        const int kind = static_cast<int>(reason.kind);
        // Known kinds stand for bit 1 << kind, while Unknown carries its own bit, which must be
        // 0x200 or higher.
        const std::uint32_t bit = reason.kind == ThrottleReason::Kind::Unknown ? reason.bit : std::uint32_t(1) << kind;
        CHECK(bit != 0 && (bit & (bit - 1)) == 0 && (reason.kind != ThrottleReason::Kind::Unknown || bit >= 0x200));
        // The count of trailing zeros of a single bit is its position; positions that strictly
        // rise mean no bit repeats and the reasons run lowest first.
        const int position = __builtin_ctz(bit);
        CHECK(position > last_bit);
        last_bit = position;
        mask |= bit;
        CHECK(!to_string(reason).empty());
    }
    char written[16];
    // Sixteen bytes hold "0x", eight hex digits and the terminator; a mask of 0x201 is written as
    // "0x00000201".
    std::snprintf(written, sizeof written, "0x%08" PRIx32, mask);
    CHECK(parse_throttle_reason(written) == *reasons);
    CHECK(ThrottleReason::from_bits(mask) == *reasons);
}

static void check_power_limit(std::string_view text) {
    const auto milliwatts = parse_power_limit(text);
    if (!milliwatts) return CHECK(fails_with(milliwatts, "power1_max value: " + quoted(text)));
    // Written back times 1000, as the file holds it: 250000 milliwatts becomes "250000000".
    CHECK(parse_power_limit(std::to_string(*milliwatts * 1000ull)) == *milliwatts);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The readers hand over the file's text trimmed and never empty; the
    // parsers must bear any text all the same.
    const std::string_view text = as_text(data, size);
    // Every parser gets the same text independently, so a rejection by one does not stop the
    // others from being checked.
    check_core_status(text);
    check_major_minor(text);
    check_frequencies(read_le<std::uint32_t>(data, size, 0), text);
    check_governor(text);
    check_throttle(text);
    check_power_limit(text);
    return 0;
}
