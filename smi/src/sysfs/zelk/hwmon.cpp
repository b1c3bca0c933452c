/*
 * Finds hardware-monitor sensor files by scanning a directory listing for a "{prefix}N_label"
 * entry whose trimmed text matches the wanted label. It then reads the sibling
 * "{prefix}N_{suffix}" file and divides by a scale into the reported unit. read_device_temperature
 * takes one listing and reuses it for both temperature sensors, while the power limit comes from a
 * fixed file instead of a label search.
 */
#include "hwmon.hpp"

#include "../../number.hpp"
#include "../../text.hpp"

namespace smi {

Result<Path> find_sensor_path(const Path& hwmon, std::string_view prefix, std::string_view label,
                              std::string_view suffix) {
    return find_sensor_path(hwmon, TRY(list_dir(hwmon)), prefix, label, suffix);
}

Result<Path> find_sensor_path(const Path& hwmon, const std::vector<DirEntry>& entries, std::string_view prefix,
                              std::string_view label, std::string_view suffix) {
    static constexpr std::string_view label_suffix = "_label";
    for (const auto& entry : entries) {
        const std::string name = to_text_lossy(entry.name);
        // The length check keeps the prefix and "_label" from overlapping; for temp2_label with
        // prefix temp, the index below is substr(4, 11 - 4 - 6) = "2", which gives temp2_input.
        if (!name.starts_with(prefix) || name.size() < prefix.size() + label_suffix.size() ||
            !name.ends_with(label_suffix))
            continue;
        const auto text = read_sysfs_attr(join(hwmon, entry.name));
        // Labels that cannot be read, or that differ, are skipped; the first match in listing
        // order wins.
        if (!text || *text != label) continue;
        const std::string_view index = std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - label_suffix.size());
        return join(hwmon, std::string(prefix).append(index).append("_").append(suffix));
    }
    // A missing label is reported as an Io error naming the directory.
    return std::unexpected(SmiError::io_error(
        hwmon, std::string(prefix).append(" sensor '").append(label).append("' not found")));
}

Result<double> read_sensor_value(const Path& path) {
    const auto value = parse_float(TRY(read_sysfs_attr(path)));
    if (!value) return std::unexpected(SmiError::parse("invalid sensor value: " + to_text_lossy(path)));
    return *value;
}

// A sensor's reading divided by `scale`, which turns it into the unit we report.
static Result<double> read_sensor(const Path& hwmon, const std::vector<DirEntry>& entries, std::string_view prefix,
                                  std::string_view label, std::string_view suffix, double scale) {
    // For a temperature reading of 45000 and a scale of 1000, the result is 45.0.
    return TRY(read_sensor_value(TRY(find_sensor_path(hwmon, entries, prefix, label, suffix)))) / scale;
}

Result<DeviceTemperature> read_device_temperature(const Path& hwmon) {
    // One listing finds both sensors. Millidegrees Celsius.
    const auto entries = TRY(list_dir(hwmon));
    const double soc_peak = TRY(read_sensor(hwmon, entries, "temp", "PEAK", "input", 1000.0));
    const double ambient = TRY(read_sensor(hwmon, entries, "temp", "AMBIENT", "input", 1000.0));
    return DeviceTemperature{soc_peak, ambient};
}

Result<double> read_power_consumption(const Path& hwmon) {
    // 25000000 microwatts becomes 25.0 watts.
    return read_sensor(hwmon, TRY(list_dir(hwmon)), "power", "RMS_TOTAL", "average", 1000000.0);  // microwatts
}

Result<std::uint32_t> read_power_limit(const Path& hwmon) {
    const auto text = TRY(read_sysfs_attr(join(hwmon, "power1_max")));
    // The bound below is 2^32 × 1000, so the largest accepted value, 4294967295999, divides to
    // 4294967295.
    const auto microwatts = parse_int<std::uint64_t>(trim_white_space(text));
    // The milliwatts must fit 32 bits.
    if (!microwatts || *microwatts >= 4294967296000)
        return std::unexpected(SmiError::parse("power1_max value: '" + text + "'"));
    // Integer division truncates, so 1500 microwatts reports as 1 milliwatt.
    return static_cast<std::uint32_t>(*microwatts / 1000);
}

}  // namespace smi
