/*
 * Locates the per-core nodes beside a management node and reads their cycle counters and memory
 * allocations. pe_class_context splits the management path into the class directory and the node
 * index, and pe_attr_path builds each core's attribute path from those two. The aggregate readers
 * list the accessible cores and read them one at a time, and the first failure ends the whole
 * result. A core whose status is not Occupied is not read from a file. Memory readings are then
 * grouped by fusion_groups, where a group's first core decides how many of the following cores it
 * takes in.
 */
#include "pe_mgmt.hpp"

#include <array>

#include "../../number.hpp"
#include "../../text.hpp"

namespace smi {

std::uint64_t pe_share(const MemoryDescription& memory) {
    // Every core gets the same whole number of bytes, and the remainder of the division is owned
    // by no core.
    return (memory.dram_bytes - memory.reserved_bytes) / memory.pe_count;
}

Result<std::uint64_t> parse_hex_u64(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    std::string_view digits = trimmed;
    // The size check keeps a lone "0" as a digit rather than treating it as a prefix.
    if (digits.size() > 1 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
    const auto value = parse_int<std::uint64_t>(digits, 16);
    if (!value) return std::unexpected(SmiError::parse("invalid hex u64: '" + std::string(trimmed) + "'"));
    return *value;
}

Result<PeClassContext> pe_class_context(const Path& mgmt_path) {
    // Trailing slashes are dropped, but a lone "/" is kept so that the check below can reject it.
    std::string_view path = mgmt_path;
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/")
        return std::unexpected(SmiError::io_error(mgmt_path, "mgmt path has no parent directory"));
    const std::string_view name = path.substr(slash + 1);
    if (!is_valid_utf8(name)) return std::unexpected(SmiError::parse("missing mgmt file name"));
    // For "/sys/class/zelk/zelk!npu3mgmt", name is "zelk!npu3mgmt" and the text between prefix and
    // suffix is "3"; requiring the name to be longer than prefix and suffix together keeps that
    // middle text non-empty.
    static constexpr std::string_view prefix = "zelk!npu", suffix = "mgmt";
    const auto index = name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)
                           ? parse_int<std::uint8_t>(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
                           : std::nullopt;
    if (!index) return std::unexpected(SmiError::parse("invalid mgmt name: '" + std::string(name) + "'"));
    // For the path above, the class directory is "/sys/class/zelk"; a name directly under the root
    // gives "/".
    return PeClassContext{Path(path.substr(0, slash == 0 ? 1 : slash)), *index};
}

// The values of `keys` in the "key: value" lines of a per-core attribute, in
// one pass: the key trimmed, the value as written, a later line replacing an
// earlier one; absent for a key on no line.
template <std::size_t N>
static std::array<std::optional<std::string_view>, N> values_of(std::string_view text,
                                                                const std::array<std::string_view, N>& keys) {
    std::array<std::optional<std::string_view>, N> values;
    for_each_line(text, [&](std::string_view line) {
        // Only ": " separates a key from its value, so a line "key:value" or one with no separator
        // is skipped; for_each_line has already removed any carriage return, and parse_hex_u64
        // trims the value later.
        const std::size_t separator = line.find(": ");
        if (separator == std::string_view::npos) return;
        const auto key = trim_white_space(line.substr(0, separator));
        for (std::size_t i = 0; i < N; ++i)
            if (key == keys[i]) values[i] = line.substr(separator + 2);
    });
    return values;
}

static Path pe_attr_path(const Path& class_dir, std::uint8_t node, std::uint32_t core, std::string_view attr) {
    const std::string node_text = std::to_string(node), core_text = std::to_string(core);
    Path path;
    // The 12 extra bytes cover the fixed pieces "/zelk!npu" (9), "pe" (2) and "/" (1).
    path.reserve(class_dir.size() + node_text.size() + core_text.size() + attr.size() + 12);
    path.append(class_dir).append("/zelk!npu").append(node_text);
    // Node 3, core 7 and "metrics" give class_dir followed by "/zelk!npu3pe7/metrics".
    path.append("pe").append(core_text).append("/").append(attr);
    return path;
}

Result<PePerformanceCounter> parse_metrics(std::string_view text) {
    const auto [cycles, tasks] = values_of(text, std::array<std::string_view, 2>{"CycleCount", "TaskCycleCount"});
    // Both keys must appear, and any other lines are ignored.
    if (!cycles || !tasks) return std::unexpected(SmiError::parse("performance counter has unexpected format"));
    PePerformanceCounter counter;
    counter.cycle_count = TRY(parse_hex_u64(*cycles));
    counter.task_execution_cycle = TRY(parse_hex_u64(*tasks));
    return counter;
}

Result<PePerformanceCounter> read_pe_performance_counter(const Path& class_dir, std::uint8_t node, std::uint32_t core,
                                                         bool occupied) {
    timespec timestamp;
    // The time is taken before any read and for every core, occupied or not, so every reading
    // carries a time even when no file is read.
    clock_gettime(CLOCK_MONOTONIC, &timestamp);
    PePerformanceCounter counter;
    // A core that is not occupied keeps the default-constructed counter and causes no file access.
    if (occupied) counter = TRY(parse_metrics(TRY(read_sysfs_attr(pe_attr_path(class_dir, node, core, "metrics")))));
    counter.timestamp = timestamp;
    return counter;
}

// The accessible cores ascending, or an error when they are too many to
// hold one reading each (a device file can name up to 2^32 cores).
static Result<std::vector<std::uint32_t>> listed_cores(const CoreSet& accessible) {
    auto list = cores(accessible);
    if (!list)
        return std::unexpected(
            SmiError::unexpected_value("too many accessible cores to read: " + std::to_string(size(accessible))));
    return std::move(*list);
}

static bool is_occupied(const CoreStatusMap& statuses, std::uint32_t core) {
    const auto status = statuses.find(core);
    // A core missing from the statuses counts as not occupied.
    return status != statuses.end() && status->second == CoreStatus::Occupied;
}

Result<std::map<std::uint32_t, PePerformanceCounter>> read_performance_counter(const Path& mgmt_path,
                                                                               const CoreSet& accessible,
                                                                               const CoreStatusMap& statuses) {
    const auto context = TRY(pe_class_context(mgmt_path));
    std::map<std::uint32_t, PePerformanceCounter> counters;
    // The first core whose read fails turns the whole result into that error; no partial map is
    // returned.
    for (const auto core : TRY(listed_cores(accessible)))
        counters.emplace_hint(counters.end(), core,
                              TRY(read_pe_performance_counter(context.class_dir, context.dev_node_index, core,
                                                              is_occupied(statuses, core))));
    return counters;
}

Result<MemoryInfo> parse_alloc_status(std::string_view text) {
    const auto texts = values_of(
        text, std::array<std::string_view, 4>{"dram_capacity", "shared_capacity", "dram_usage", "shared_usage"});
    // All four keys are required before any value is parsed.
    for (const auto& value : texts)
        if (!value) return std::unexpected(SmiError::parse("alloc_status has unexpected format"));
    std::uint64_t numbers[4];
    // texts follows the order of the keys, so numbers[0] to numbers[3] are dram_capacity,
    // shared_capacity, dram_usage and shared_usage.
    for (std::size_t i = 0; i < 4; ++i) numbers[i] = TRY(parse_hex_u64(*texts[i]));
    // The sums wrap as the counters' unsigned arithmetic does.
    return MemoryInfo{numbers[0] + numbers[1], numbers[2] + numbers[3]};
}

Result<MemoryInfo> read_pe_memory_info(const Path& class_dir, std::uint8_t node, std::uint32_t pe,
                                       std::optional<CoreStatus> status, const MemoryDescription& memory) {
    const MemoryInfo one_share{pe_share(memory), 0};
    // An Available status and a missing status both give one share without reading a file.
    if (status != CoreStatus::Occupied) return one_share;
    const auto info = TRY(parse_alloc_status(TRY(read_sysfs_attr(pe_attr_path(class_dir, node, pe, "alloc_status")))));
    // An occupied core that reports zero capacity also falls back to one share, with zero in use.
    return info.total_bytes == 0 ? one_share : info;
}

Result<std::map<DeviceCoreRange, MemoryInfo>> read_memory_usage(const Path& mgmt_path, const CoreSet& accessible,
                                                                const CoreStatusMap& statuses,
                                                                const MemoryDescription& memory) {
    const auto context = TRY(pe_class_context(mgmt_path));
    const auto pes = TRY(listed_cores(accessible));
    std::vector<MemoryInfo> infos;
    // infos stays index-aligned with pes, which fusion_groups relies on.
    infos.reserve(pes.size());
    for (const auto pe : pes) {
        const auto status = statuses.find(pe);
        infos.push_back(TRY(read_pe_memory_info(context.class_dir, context.dev_node_index, pe,
                                                status == statuses.end() ? std::nullopt
                                                                         : std::optional(status->second),
                                                memory)));
    }
    return fusion_groups(context.dev_node_index, pes, infos, pe_share(memory));
}

Result<std::map<DeviceCoreRange, MemoryInfo>> fusion_groups(std::uint8_t node, const std::vector<std::uint32_t>& pes,
                                                            const std::vector<MemoryInfo>& infos, std::uint64_t share) {
    // A group's first core owns the group's memory, a whole number of shares,
    // and takes in as many accessible cores as it has shares.
    std::map<DeviceCoreRange, MemoryInfo> groups;
    for (std::size_t i = 0; i < pes.size();) {
        // With a share of 4 GiB, a first core owning 8 GiB gives a group size of 2, while one
        // owning 3 GiB gives 0 and is raised to 1; only the first core's allocation counts, and
        // the readings of the cores it takes in are dropped.
        const std::uint64_t group_size = std::max<std::uint64_t>(infos[i].total_bytes / share, 1);
        // i is always below pes.size() inside the loop, so pes.size() - i is at least 1 and never
        // wraps.
        if (group_size > pes.size() - i)
            return std::unexpected(SmiError::unexpected_value("fusion group at PE " + std::to_string(pes[i]) +
                                                              " (size " + std::to_string(group_size) +
                                                              ") exceeds accessible cores"));
        // The range runs from the first to the last core taken in, by their indices, so with
        // accessible cores {0, 2} a group of 2 spans 0 to 2.
        const DeviceCoreRange range{node, pes[i], pes[i + group_size - 1]};
        groups.emplace_hint(groups.end(), range, infos[i]);
        i += group_size;
    }
    return groups;
}

}  // namespace smi
