// `watch`: a line per device per interval, until the count is reached or a
// signal asks to stop. Each reading is due at a fixed multiple of the
// interval after the start, so the rhythm does not drift however long a
// reading takes; a reading that overruns its slot skips the slots it missed.
#include <csignal>
#include <cmath>

#include <fmt/format.h>

#include "cells.hpp"
#include "views.hpp"

namespace tarvina {

static volatile std::sig_atomic_t stop_requested = 0;

static void request_stop(int) {
    stop_requested = 1;
}

// Without SA_RESTART, so the signal also ends the sleep.
static void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

static double seconds_between(const timespec& from, const timespec& to) {
    return double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) / 1e9;
}

// The identity cells a line shows: index, name and PCI address.
static constexpr std::size_t LINE_IDENTITY[] = {0, 1, 3};

// The lines of one reading, aligned with the heading that the first
// reading prints and with every line before.
static std::string watch_text(const MachineSample& sample, double elapsed_s, std::vector<std::size_t>& widths) {
    std::vector<std::vector<std::string>> rows;
    const auto add = [&](const DeviceSample& device, bool heading) {
        auto& row = rows.emplace_back(std::vector<std::string>{heading ? "Seconds" : fmt::format("{:.3f}", elapsed_s)});
        const auto identity = identity_cells(device);
        for (std::size_t i : LINE_IDENTITY) row.push_back(heading ? std::string(identity[i].label) : identity[i].text);
        for (const auto& cell : telemetry_cells(device)) row.push_back(heading ? std::string(cell.label) : cell.text);
    };
    if (widths.empty()) add(DeviceSample{}, true);
    for (const auto& device : sample.devices) add(device, false);
    if (sample.devices.empty()) rows.push_back({fmt::format("{:.3f}", elapsed_s), "no accelerators"});
    return align_columns(rows, &widths);
}

static bool print_watch_json(const MachineSample& sample, double elapsed_s) {
    for (const auto& device : sample.devices) {
        Json doc = json_document();
        doc["elapsed_seconds"] = elapsed_s;
        doc.update(cells_json(identity_cells(device)));
        doc.update(cells_json(telemetry_cells(device)));
        if (!print_json(doc, true)) return false;
    }
    return true;
}

int run_watch(const ViewOptions& options, double interval_s, std::optional<std::uint64_t> count) {
    install_stop_handlers();
    const timespec start = monotonic_now();
    // Kept from reading to reading: a device whose reading is stuck is not
    // read again until it returns.
    Readers readers;
    const auto first = sample_machine(readers, {.deadline = deadline_in(options.timeout_s)});
    if (!first) return report(first.error());
    auto baseline = counters_of(*first);
    std::vector<std::size_t> widths;  // of the text's columns, kept from line to line
    std::uint64_t slot = 0;  // readings are due at start + slot * interval
    for (std::uint64_t printed = 0; !count || printed < *count; ++printed) {
        ++slot;
        // Slots that passed while reading are skipped, not made up in a burst.
        const double behind = seconds_between(start, monotonic_now()) / interval_s;
        if (behind > double(slot)) slot = std::uint64_t(std::ceil(behind));
        const timespec due = add_seconds(start, double(slot) * interval_s);
        while (!stop_requested && !sleep_until(due)) {
        }
        if (stop_requested) break;
        auto sample = sample_machine(readers, {.deadline = deadline_in(options.timeout_s)});
        if (!sample) return report(sample.error());
        measure_utilization(*sample, baseline);
        const double elapsed = seconds_between(start, sample->taken);
        const bool written = options.json ? print_watch_json(*sample, elapsed) : write_out(watch_text(*sample, elapsed, widths));
        if (!written) return EXIT_FAILURE_OTHER;
        baseline = counters_of(*sample);
    }
    return EXIT_OK;
}

}  // namespace tarvina
