/*
 * Reads, parses and writes the management node's attribute files in a given directory. Each reader
 * joins the attribute's name to the directory, reads the text through read_sysfs_attr, and passes
 * it to a parser that can also be called on text alone. A failed read returns its error before any
 * parsing. Per-core attributes hold one line per core, and the line's position is the core index,
 * so the maps fill in ascending order. Writers send the value followed by a line feed through
 * write_file.
 */
#include "mgmt.hpp"

#include "../../number.hpp"
#include "../../text.hpp"

namespace smi {

bool read_liveness(const Path& dir) {
    // An unreadable attribute leaves state empty, which reads as not live rather than as an error;
    // surrounding white space is ignored, so "0\n" counts as live.
    const auto state = read_sysfs_attr(join(dir, "device_state"));
    return state && trim_white_space(*state) == "0";
}

Result<CoreStatusMap> parse_core_status(std::string_view text) {
    CoreStatusMap statuses;
    std::uint32_t core = 0;
    // Lines come from for_each_line, so a trailing line feed adds no extra core and empty text
    // gives an empty map; a blank line in the middle trims to "" and fails.
    for (const auto line : split_lines(text)) {
        const auto status = trim_white_space(line);
        // Indices only grow, so each entry goes at the map's end; "0\n1\n" gives core 0 Available
        // and core 1 Occupied.
        if (status == "0")
            statuses.emplace_hint(statuses.end(), core, CoreStatus::Available);
        else if (status == "1")
            statuses.emplace_hint(statuses.end(), core, CoreStatus::Occupied);
        else
            return std::unexpected(SmiError::parse("invalid pe_occupancy status '" + std::string(status) +
                                                   "' for core " + std::to_string(core)));
        ++core;
    }
    return statuses;
}

Result<CoreStatusMap> read_core_status(const Path& dir) {
    return parse_core_status(TRY(read_sysfs_attr(join(dir, "pe_occupancy"))));
}

Result<std::pair<std::uint16_t, std::uint16_t>> parse_major_minor(std::string_view text) {
    // Two runs of decimal digits around one colon, and nothing else.
    const std::string_view major = text.substr(0, decimal_digit_run(text));
    // For "10:200", major is "10" and rest is ":200"; without a colon, minor takes the empty tail
    // and the check below rejects it.
    const std::string_view rest = text.substr(major.size());
    const std::string_view minor = rest.substr(rest.starts_with(':') ? 1 : rest.size());
    // The text is not trimmed here, so any character after the minor digits fails this check; the
    // run test also accepts non-ASCII decimal digits, leaving those to parse_int.
    if (major.empty() || !rest.starts_with(':') || minor.empty() || decimal_digit_run(minor) != minor.size())
        return std::unexpected(SmiError::parse("unexpected dev format: '" + std::string(text) + "'"));
    const auto major_number = parse_int<std::uint16_t>(major), minor_number = parse_int<std::uint16_t>(minor);
    if (!major_number || !minor_number)
        return std::unexpected(SmiError::parse("invalid major/minor in dev: '" + std::string(text) + "'"));
    return std::pair{*major_number, *minor_number};
}

Result<std::pair<std::uint16_t, std::uint16_t>> read_major_minor(const Path& dir) {
    return parse_major_minor(TRY(read_sysfs_attr(join(dir, "dev"))));
}

static Result<VersionInfo> read_version(const Path& path) {
    return VersionInfo::parse(TRY(read_sysfs_attr(path)));
}

Result<VersionInfo> read_firmware_version(const Path& dir) { return read_version(join(dir, "fw_version")); }

Result<VersionInfo> read_driver_version(const Path& dir) { return read_version(join(dir, "version")); }

Result<std::pair<std::uint32_t, std::uint32_t>> parse_frequency_line(std::uint32_t number, std::string_view line) {
    const auto hertz = parse_int<std::uint32_t>(trim_white_space(line));
    if (!hertz)
        return std::unexpected(SmiError::parse("invalid frequency '" + std::string(line) + "' for core " +
                                               std::to_string(number)));
    // Integer division rounds down: 1999999999 Hz becomes 1999 MHz.
    return std::pair{number, *hertz / 1000000};
}

Result<FrequencyTable> parse_core_frequency(std::string_view text) {
    FrequencyTable table;
    std::uint32_t number = 0;
    // The core number counts every line, and the first line that fails ends the whole table with
    // its error.
    for (const auto line : split_lines(text)) table.insert(table.end(), TRY(parse_frequency_line(number++, line)));
    return table;
}

Result<FrequencyTable> read_core_frequency(const Path& dir) {
    return parse_core_frequency(TRY(read_sysfs_attr(join(dir, "npu_clocks"))));
}

// The profile as the attribute spells it.
static std::string_view attribute_text(GovernorProfile profile) {
    return profile == GovernorProfile::Performance ? "performance" : "powersave";
}

Result<GovernorProfile> parse_governor_profile(std::string_view text) {
    const auto lines = split_lines(text);
    // Empty text yields no lines and therefore an empty first line, which matches no profile.
    const auto first = trim_white_space(lines.empty() ? std::string_view() : lines.front());
    for (const auto profile : {GovernorProfile::Performance, GovernorProfile::PowerSave})
        if (first.ends_with(attribute_text(profile))) return profile;
    return std::unexpected(SmiError::parse("unknown governor profile: '" + std::string(first) + "'"));
}

Result<GovernorProfile> read_governor_profile(const Path& dir) {
    return parse_governor_profile(TRY(read_sysfs_attr(join(dir, "npu_governor"))));
}

Result<void> write_governor_profile(const Path& dir, GovernorProfile profile) {
    return write_file(join(dir, "npu_governor"), std::string(attribute_text(profile)) + "\n");
}

Result<std::vector<ThrottleReason>> parse_throttle_reason(std::string_view text) {
    const auto words = split_white_space(text);
    // For "reason: 0x3" the word is "0x3"; text with no words, whether empty or only white space,
    // is passed to the parse whole.
    const std::string_view word = words.empty() ? text : words.back();
    const auto mask = parse_int<std::uint32_t>(strip_hex_prefix(word), 16);
    if (!mask) return std::unexpected(SmiError::parse("throttle_reason hex value: " + std::string(word)));
    return ThrottleReason::from_bits(*mask);
}

Result<std::vector<ThrottleReason>> read_throttle_reason(const Path& dir) {
    return parse_throttle_reason(TRY(read_sysfs_attr(join(dir, "throttle_reason"))));
}

Result<void> write_power_limit(const Path& dir, std::uint32_t milliwatts) {
    // The limit is written in decimal, so 15000 becomes "15000\n".
    return write_file(join(dir, "power_limit_mw"), std::to_string(milliwatts) + "\n");
}

}  // namespace smi
