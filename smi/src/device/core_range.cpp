#include "core_range.hpp"

#include <algorithm>

namespace smi {

// The ASCII digits at the front of `text`, taken off it, and their value,
// which stops growing past 2^32 so that any longer run reads as too large.
namespace {
struct Digits {
    std::size_t length = 0;
    std::uint64_t value = 0;
};
}  // namespace

static Digits take_digits(std::string_view& text) {
    Digits digits;
    while (digits.length < text.size() && text[digits.length] >= '0' && text[digits.length] <= '9') {
        if (digits.value <= UINT32_MAX) digits.value = digits.value * 10 + (text[digits.length] - '0');
        ++digits.length;
    }
    text.remove_prefix(digits.length);
    return digits;
}

// Every name of a large device-file directory passes through here, so it is
// read in one pass of plain byte comparisons. The device file's grammar is
// ^npu(\d+)(pe(\d+)(-(\d+))?)?$ with Unicode \d and $ the end of the text,
// but only ASCII digits convert: a run holding any other digit fails, and a
// run that stops at one is followed by neither "pe", "-" nor the end, so
// taking ASCII digits alone gives the same answers.
DevName read_dev_name(std::string_view name) {
    DevName read;
    if (!name.starts_with("npu")) return read;
    name.remove_prefix(3);
    const bool canonical_node = name.size() < 2 || name[0] != '0' || name[1] < '0' || name[1] > '9';
    const Digits node = take_digits(name);
    if (node.length == 0 || node.value > 255) return read;
    const auto index = static_cast<std::uint8_t>(node.value);
    if (name.empty()) {
        read.range = DeviceCoreRange{index, 0, 0};
        return read;
    }
    if (!name.starts_with("pe")) return read;
    name.remove_prefix(2);
    const bool plus = name.starts_with('+');  // a core file's number may carry one
    if (plus) name.remove_prefix(1);
    const Digits start = take_digits(name);
    if (start.length == 0 || start.value > UINT32_MAX) return read;
    const auto first = static_cast<std::uint32_t>(start.value);
    if (name.empty()) {
        if (canonical_node) read.core_file_node = index;
        if (!plus) read.range = DeviceCoreRange{index, first, first};
        return read;
    }
    if (plus || !name.starts_with('-')) return read;
    name.remove_prefix(1);
    const Digits end = take_digits(name);
    if (end.length == 0 || end.value > UINT32_MAX || !name.empty()) return read;
    read.range = DeviceCoreRange{index, first, static_cast<std::uint32_t>(end.value)};
    return read;
}

std::optional<DeviceCoreRange> match_core_range(std::string_view text) { return read_dev_name(text).range; }

Result<DeviceCoreRange> parse_core_range(std::string_view text) {
    if (auto range = match_core_range(text)) return *range;
    return std::unexpected(SmiError::parse("invalid device file name: '" + std::string(text) + "'"));
}

std::string to_string(const DeviceCoreRange& range) {
    std::string text = "npu";
    text.append(std::to_string(range.dev_node_index)).append("pe").append(std::to_string(range.start_core));
    if (range.end_core != range.start_core) text.append("-").append(std::to_string(range.end_core));
    return text;
}

std::uint64_t core_count(const DeviceCoreRange& range) {
    if (range.start_core > range.end_core) return 0;
    return std::uint64_t(range.end_core) - range.start_core + 1;
}

// Appends first to last; counted, so that 4294967295 does not wrap around.
static void append_cores(std::vector<std::uint32_t>& list, std::uint32_t first, std::uint32_t last) {
    for (std::uint64_t core = first; core <= last; ++core) list.push_back(static_cast<std::uint32_t>(core));
}

std::optional<std::vector<std::uint32_t>> cores(const DeviceCoreRange& range) {
    const std::uint64_t count = core_count(range);
    if (count > MAX_LISTED_CORES) return std::nullopt;
    std::vector<std::uint32_t> list;
    list.reserve(count);
    if (count > 0) append_cores(list, range.start_core, range.end_core);
    return list;
}

}  // namespace smi

namespace smi {

void add(CoreSet& set, const DeviceCoreRange& range) {
    if (range.start_core > range.end_core) return;
    std::uint32_t first = range.start_core, last = range.end_core;
    // The usual case, ranges added in order: the new one lies past the last
    // interval or joins it.
    if (set.intervals.empty() || std::uint64_t(set.intervals.back().last) + 1 < first) {
        set.intervals.push_back({first, last});
        return;
    }
    if (auto& back = set.intervals.back(); first >= back.first) {
        back.last = std::max(back.last, last);
        return;
    }
    // Merge with every interval that overlaps or touches the new one.
    std::vector<CoreSet::Interval> merged;
    merged.reserve(set.intervals.size() + 1);
    bool placed = false;
    for (const auto& interval : set.intervals) {
        if (std::uint64_t(interval.last) + 1 < first) {
            merged.push_back(interval);
        } else if (std::uint64_t(last) + 1 < interval.first) {
            if (!placed) merged.push_back({first, last}), placed = true;
            merged.push_back(interval);
        } else {
            first = std::min(first, interval.first);
            last = std::max(last, interval.last);
        }
    }
    if (!placed) merged.push_back({first, last});
    set.intervals = std::move(merged);
}

bool contains(const CoreSet& set, std::uint32_t core) {
    for (const auto& interval : set.intervals)
        if (core >= interval.first && core <= interval.last) return true;
    return false;
}

std::uint64_t size(const CoreSet& set) {
    std::uint64_t count = 0;
    for (const auto& interval : set.intervals) count += std::uint64_t(interval.last) - interval.first + 1;
    return count;
}

std::optional<std::vector<std::uint32_t>> cores(const CoreSet& set) {
    const std::uint64_t count = size(set);
    if (count > MAX_LISTED_CORES) return std::nullopt;
    std::vector<std::uint32_t> list;
    list.reserve(count);
    for (const auto& interval : set.intervals) append_cores(list, interval.first, interval.last);
    return list;
}

}  // namespace smi
