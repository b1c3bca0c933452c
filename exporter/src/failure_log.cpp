/*
 * Logs only what changed since the scrape before. Under the log's mutex, it first reports
 * recoveries of sources read this time, then new or changed failures, and then the scrape's
 * failures replace the stored ones. The mutex is held while printing, so concurrent scrapes take
 * turns comparing against each other's results.
 */
#include "failure_log.hpp"

#include <algorithm>
#include <cstdio>

#include "escape.hpp"

namespace tarvina {

void log_line(std::string_view line) {
    const std::string whole = "tarvina-exporter: " + std::string(line) + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// Machine-wide readings have an empty source and are printed without a source prefix. The message
// is escaped; the other parts are not.
static void print(const std::string& source, const std::string& reading, std::string_view what) {
    log_line((source.empty() ? "" : source + ": ") + reading + ": " + escape(what));
}

void log_failures(FailureLog& log, const std::vector<std::string>& sources, const std::vector<Failure>& failures) {
    std::map<std::pair<std::string, std::string>, std::string> now;
    for (const auto& f : failures) now.emplace(std::pair(f.source, f.reading), f.message);

    const std::lock_guard lock(log.mutex);
    for (const auto& [key, message] : log.failing) {
        const bool read_now = std::ranges::find(sources, key.first) != sources.end();
        if (read_now && !now.contains(key)) print(key.first, key.second, "reads again");
    }
    for (const auto& [key, message] : now) {
        const auto before = log.failing.find(key);
        if (before == log.failing.end() || before->second != message) print(key.first, key.second, message);
    }
    log.failing = std::move(now);
}

}  // namespace tarvina
