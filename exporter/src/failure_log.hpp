// The exporter's log on stderr: a reading that fails is logged when it
// starts failing and when its message changes, and once more when it reads
// again, never on every scrape.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvina {

/// Writes "tarvina-exporter: " and `line` to stderr in one write, so that
/// lines of concurrent threads never interleave; `line` is written as it is.
void log_line(std::string_view line);

/// One reading that failed in a scrape.
struct Failure {
    std::string source;   // the device's PCI address, or "" for the machine
    std::string reading;  // e.g. "temperature"
    std::string message;  // the library's text
};

/// What the earlier scrapes found failing; shared by concurrent scrapes.
struct FailureLog {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> failing;  // (source, reading) -> message
};

/// Takes the failures of one scrape that read every source in `sources` and
/// logs each that is new or whose message changed, and each earlier failure
/// of those sources that is gone. Earlier failures of sources not read
/// this time are forgotten without a word: their device is gone.
void log_failures(FailureLog& log, const std::vector<std::string>& sources, const std::vector<Failure>& failures);

}  // namespace tarvina
