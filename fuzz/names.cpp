// PCI addresses, device-file names and the core sets built from them, and
// the names of management nodes.
#include <algorithm>
#include <set>

#include "arch/zelk.hpp"
#include "check.hpp"
#include "device/bdf.hpp"
#include "device/core_range.hpp"
#include "sysfs/zelk/pe_mgmt.hpp"
#include "text.hpp"

using namespace smi;
using namespace smi_fuzz;

static std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lowered;
}

static void check_bdf(std::string_view text) {
    const auto bdf = parse_bdf(text);
    if (!bdf) return CHECK(fails_with(bdf, "invalid BDF: " + quoted(text)));
    CHECK(bdf->device < 32 && bdf->function < 8);
    // The text form is the input in lower case, the domain written when it was left out.
    const std::string rendered = to_string(*bdf);
    CHECK(rendered == lower(text.size() == 7 ? "0000:" + std::string(text) : text));
    CHECK(parse_bdf(rendered) == *bdf);
}

static void check_core_range(std::string_view text) {
    const auto range = parse_core_range(text);
    if (!range) return CHECK(fails_with(range, "invalid device file name: " + quoted(text)));
    // Only ASCII digits ever yield a range.
    CHECK(text.starts_with("npu"));
    CHECK(std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || std::string_view("npue-").find(c) != std::string_view::npos;
    }));
    const std::string rendered = to_string(*range);
    CHECK(parse_core_range(rendered) == *range);

    const std::uint64_t count = core_count(*range);
    const auto list = cores(*range);
    CHECK(list.has_value() == (count <= MAX_LISTED_CORES));
    if (list && !list->empty())
        CHECK(list->size() == count && list->front() == range->start_core && list->back() == range->end_core);
    CoreSet set;
    add(set, *range);
    CHECK(size(set) == count);
    CHECK(contains(set, range->start_core) == (count > 0));
    CHECK(contains(set, range->end_core) == (count > 0));
}

// A management node's name is read by two matchers: the listing's, and the
// per-core readers' from the node's path. What the first takes, the second takes alike.
static void check_mgmt_name(std::string_view text) {
    const auto node = parse_mgmt_node_index(text);
    if (!node) return;
    const Path path = format_mgmt_path(*node);
    CHECK(parse_mgmt_node_index(path.substr(path.rfind('/') + 1)) == node);
    const auto context = pe_class_context("/sys/class/zelk_mgmt/" + std::string(text));
    CHECK(context && context->class_dir == "/sys/class/zelk_mgmt" && context->dev_node_index == *node);
}

static void check_pe_class_context(std::string_view text) {
    const Path path(text);
    const auto context = pe_class_context(path);
    if (!context) {
        const auto& error = context.error();
        if (error.kind == SmiError::Kind::Io)
            return CHECK(error.message == to_text_lossy(path) &&
                         error.source.text == "mgmt path has no parent directory");
        return CHECK(fails_with(context, "missing mgmt file name") ||
                     fails_with_prefix(context, "invalid mgmt name: '"));
    }
    CHECK(path.starts_with(context->class_dir));
    const auto again =
        pe_class_context(join(context->class_dir, "zelk!npu" + std::to_string(context->dev_node_index) + "mgmt"));
    CHECK(again && again->class_dir == context->class_dir && again->dev_node_index == context->dev_node_index);
}

// Ranges from the input's bytes, small enough to overlap and touch, some
// near the top of the 32-bit cores; the set must hold exactly their cores.
static void check_core_set(const std::uint8_t* data, std::size_t length) {
    auto core = [](std::uint8_t byte) -> std::uint32_t {
        return byte & 0x80 ? 0xffffffffu - (byte & 0x3f) : byte & 0x3f;
    };
    CoreSet set;
    std::set<std::uint32_t> expected;
    for (std::size_t at = 0; at + 1 < length && at < 32; at += 2) {
        const DeviceCoreRange range{0, core(data[at]), core(data[at + 1])};
        if (range.start_core <= range.end_core && range.end_core - range.start_core >= 64) return;  // too wide to list
        add(set, range);
        for (std::uint64_t c = range.start_core; c <= range.end_core; ++c) expected.insert(std::uint32_t(c));
    }
    CHECK(size(set) == expected.size());
    for (std::size_t i = 0; i < set.intervals.size(); ++i) {
        const auto& interval = set.intervals[i];
        CHECK(interval.first <= interval.last);
        // Sorted, and apart: touching intervals are one.
        if (i > 0) CHECK(std::uint64_t(set.intervals[i - 1].last) + 1 < interval.first);
    }
    for (const std::uint32_t c : expected) CHECK(contains(set, c));
    CHECK(cores(set) == std::vector<std::uint32_t>(expected.begin(), expected.end()));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_bdf(text);
    check_core_range(text);
    check_mgmt_name(text);
    check_pe_class_context(text);
    check_core_set(data, size);
    return 0;
}
