// The device-file directory read from one listing: node indices, core
// counts, accessible cores and device files, against what each entry's name
// says on its own.
#include <dirent.h>

#include <algorithm>
#include <array>

#include "arch/zelk.hpp"
#include "check.hpp"
#include "number.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

// Entries from the input: names between "/" (which no name can hold), each
// a character device unless it starts with "!".
static std::vector<DirEntry> entries_of(std::string_view text) {
    std::vector<DirEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('/');
        std::string_view name = text.substr(0, end);
        const bool regular = name.starts_with('!');
        if (regular) name.remove_prefix(1);
        entries.push_back({std::string(name), static_cast<unsigned char>(regular ? DT_REG : DT_CHR)});
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return entries;
}

// A core file of `node`: the name begins with "npu{node}pe", is longer, and
// the rest is a 32-bit number with one optional "+". Its type plays no part.
static bool is_core_file(std::string_view name, std::uint8_t node) {
    static const auto prefixes = [] {
        std::array<std::string, 256> texts;
        for (unsigned i = 0; i < 256; ++i) texts[i] = "npu" + std::to_string(i) + "pe";
        return texts;
    }();
    const std::string& prefix = prefixes[node];
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           parse_int<std::uint32_t>(name.substr(prefix.size())).has_value();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::vector<DirEntry> entries = entries_of(as_text(data, length));
    const DevListing listing = make_dev_listing("/dev/zelk", entries);

    // What each entry says on its own: a device file's range, when it is a
    // character device whose name (as text) parses as one.
    std::vector<std::pair<DeviceCoreRange, std::string>> files;
    for (const auto& entry : entries)
        if (const auto range = parse_core_range(to_text_lossy(entry.name)); range && is_char_device(entry))
            files.emplace_back(*range, entry.name);

    const auto nodes = get_dev_node_indices(listing);
    std::set<std::uint8_t> expected_nodes;
    for (const auto& [range, name] : files) expected_nodes.insert(range.dev_node_index);
    CHECK(nodes == expected_nodes);

    const auto counts = get_core_counts(listing);
    for (unsigned node = 0; node < 256; ++node) {
        const auto expected = std::count_if(entries.begin(), entries.end(),
                                            [&](const DirEntry& entry) { return is_core_file(entry.name, node); });
        CHECK(counts[node] == std::uint32_t(expected));
    }

    for (const std::uint8_t node : nodes) {
        std::vector<std::pair<DeviceCoreRange, std::string>> own;
        for (const auto& file : files)
            if (file.first.dev_node_index == node) own.push_back(file);

        // The node's device files, sorted by range, each at its own path; a
        // listing of the node alone holds the same.
        const auto device_files = get_device_files(listing, node);
        CHECK(get_device_files(make_dev_listing("/dev/zelk", entries, node), node) == device_files);
        CHECK(device_files.size() == own.size());
        CHECK(std::is_sorted(device_files.begin(), device_files.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
        for (const auto& [range, name] : own)
            CHECK(std::find(device_files.begin(), device_files.end(), std::pair{range, join("/dev/zelk", name)}) !=
                  device_files.end());

        // The accessible cores are those the files cover, and only those.
        const auto cores = get_accessible_core_indices(listing, node);
        std::uint64_t covered = 0;
        for (const auto& [range, name] : own) {
            covered += core_count(range);
            if (core_count(range) > 0) CHECK(contains(cores, range.start_core) && contains(cores, range.end_core));
        }
        CHECK(size(cores) <= covered);
        for (const auto& interval : cores.intervals)
            for (const std::uint32_t end : {interval.first, interval.last})
                CHECK(std::any_of(own.begin(), own.end(), [&](const auto& file) {
                    return file.first.start_core <= end && end <= file.first.end_core;
                }));
    }
    return 0;
}
